// The decoder against Zydis over swept encodings, in 64- and 32-bit mode:
// every encoding Zydis decodes has the same layout, and every one it refuses
// but objdump decodes the same length, except in the classes where the
// decoder deliberately differs or objdump departs from the manuals (each
// has a hand test).
#include <gtest/gtest.h>

#include "confidential/inat.h"
#include "zydis_sweep.h"

namespace {

using namespace decoder_testing;

struct SweepCase {
    const char* name;
    SweepKind kind;
    bool x86_64;
};

void PrintTo(const SweepCase& c, std::ostream* os) { *os << c.name; }

class ZydisSweep : public ::testing::TestWithParam<SweepCase> {
protected:
    void SetUp() override { inat_tables_install(); }
};

TEST_P(ZydisSweep, LayoutsAgree) {
    const SweepCase& c = GetParam();
    SweepOptions o;
    o.x86_64 = c.x86_64;
    o.truncation_stride = 13;
    SweepResult r = sweep(c.kind, o);
    for (const auto& m : r.mismatches) ADD_FAILURE() << m;
    EXPECT_EQ(r.mismatch_count, 0u);
    // The sweep must reach encodings Zydis decodes, and encodings only
    // objdump decodes, or it proves nothing.
    EXPECT_GT(r.compared, r.encodings / 50);
    EXPECT_GT(r.objdump_decoded, 0u);
    std::string filtered;
    for (const auto& [why, count] : r.filtered) filtered += " " + why + "=" + std::to_string(count);
    std::printf("%s: %llu encodings, %llu decoded by Zydis, %llu agree; of %llu refused by Zydis, %llu decoded by "
                "objdump, %llu agree; deliberate differences:%s\n",
                c.name, (unsigned long long)r.encodings, (unsigned long long)r.compared, (unsigned long long)r.agreed,
                (unsigned long long)r.objdump_asked, (unsigned long long)r.objdump_decoded,
                (unsigned long long)r.objdump_agreed, filtered.c_str());
}

INSTANTIATE_TEST_SUITE_P(Decoder, ZydisSweep,
                         ::testing::Values(SweepCase{"legacy64", SweepKind::Legacy, true},
                                           SweepCase{"legacy32", SweepKind::Legacy, false},
                                           SweepCase{"vex2_64", SweepKind::Vex2, true},
                                           SweepCase{"vex2_32", SweepKind::Vex2, false},
                                           SweepCase{"vex3_64", SweepKind::Vex3, true},
                                           SweepCase{"vex3_32", SweepKind::Vex3, false},
                                           SweepCase{"evex64", SweepKind::Evex, true},
                                           SweepCase{"evex32", SweepKind::Evex, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
