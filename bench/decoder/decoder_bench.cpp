// Runs the full differential sweep of the decoder against Zydis (and objdump
// where Zydis refuses an encoding) in 64- and 32-bit mode and prints, per
// sweep, how many encodings were built, decoded by each oracle, agreed on,
// and fell into each deliberate-difference class, with the time taken.
// Exit status 1 on any unexplained mismatch.
#include <chrono>
#include <cstdio>

#include "confidential/inat.h"
#include "zydis_sweep.h"

using namespace decoder_testing;

int main() {
    inat_tables_install();
    struct Run {
        const char* name;
        SweepKind kind;
    } runs[] = {{"legacy", SweepKind::Legacy}, {"vex2", SweepKind::Vex2}, {"vex3", SweepKind::Vex3},
                {"evex", SweepKind::Evex}};
    uint64_t mismatches = 0, total = 0;
    auto start_all = std::chrono::steady_clock::now();
    for (bool x86_64 : {true, false}) {
        for (const Run& run : runs) {
            SweepOptions o;
            o.x86_64 = x86_64;
            o.full = true;
            o.truncation_stride = 1;
            auto start = std::chrono::steady_clock::now();
            SweepResult r = sweep(run.kind, o);
            double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            std::printf("%-6s %s-bit: %10llu encodings, %9llu decoded by Zydis, %9llu agree; of %8llu refused by "
                        "Zydis, %6llu decoded by objdump, %6llu agree; %llu mismatches, %.2f s\n",
                        run.name, x86_64 ? "64" : "32", (unsigned long long)r.encodings,
                        (unsigned long long)r.compared, (unsigned long long)r.agreed,
                        (unsigned long long)r.objdump_asked, (unsigned long long)r.objdump_decoded,
                        (unsigned long long)r.objdump_agreed, (unsigned long long)r.mismatch_count, s);
            for (const auto& [why, count] : r.filtered)
                std::printf("         deliberate difference \"%s\": %llu\n", why.c_str(), (unsigned long long)count);
            for (const auto& m : r.mismatches) std::printf("  MISMATCH %s\n", m.c_str());
            mismatches += r.mismatch_count;
            total += r.encodings;
        }
    }
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_all).count();
    std::printf("%llu encodings in %.1f s, %llu unexplained mismatches\n", (unsigned long long)total, s,
                (unsigned long long)mismatches);
    return mismatches ? 1 : 0;
}
