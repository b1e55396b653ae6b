// modhost: loads one module file the way the host kernel would, runs its
// initialisation, its unit-test suites and its exit routine, and prints a
// verdict per case and, where suites ran, a closing count.
#include <cstdio>
#include <cstdlib>

#include "io/read_file.h"
#include "host.h"

#ifndef TAVIK_MODHOST_CERT
// The build may define this to give --cert its default.
#define TAVIK_MODHOST_CERT ""
#endif
#ifndef TAVIK_MODHOST_RELEASE
#define TAVIK_MODHOST_RELEASE ""
#endif

namespace {

const char usage_text[] =
    "usage: modhost [--cert CERT.pem] [--release RELEASE] [--trace-locations] [--burst N]\n"
    "               MODULE.ko [name=value...]\n"
    "\n"
    "Verifies the module's signature against CERT.pem, checks its form, version\n"
    "magic and dependencies, places it below 2 GiB, resolves its imports against\n"
    "the host's services and the framework \"kunit\", relocates it, sets the\n"
    "parameters given as name=value, then runs its init routine, its unit-test\n"
    "suites and its exit routine.  A file that fails any check is refused and\n"
    "nothing of it runs.  The network devices a module registers are listed\n"
    "after its initialisation.\n"
    "\n"
    "  --cert CERT.pem     trusted module-signing certificate (default: the build's)\n"
    "  --release RELEASE   host release the vermagic must carry (default: the build's)\n"
    "  --trace-locations   print each location a check records in last_seen\n"
    "  --burst N           send N frames through each network device before exit\n"
    "                      and print its counters\n"
    "\n"
    "Exit status: 0 every case passed, 1 refused or a case failed, 2 usage error.\n";

// Returns the usage-error status, so main can return the call directly. Writes to stderr, whereas
// --help prints the same text to stdout and succeeds.
int usage(const char* why)
{
    std::fprintf(stderr, "modhost: %s\n", why);
    std::fputs(usage_text, stderr);
    return 2;
}

}  // namespace

// Parses the command line, reads and prepares the module, runs it and releases it. A refusal at
// preparation returns before any module code has run.
int main(int argc, char** argv)
{
    modhost::settings s;
    s.cert_path = TAVIK_MODHOST_CERT;
    s.release = TAVIK_MODHOST_RELEASE;
    std::string path;
    std::vector<std::string> args;
    // The known options are compared first, so they are recognised after the module path as well
    // as before it.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(usage_text, stdout);
            return 0;
        } else if (a == "--cert" || a == "--release") {
            if (i + 1 >= argc) return usage(("option " + a + " needs a value").c_str());
            (a == "--cert" ? s.cert_path : s.release) = argv[++i];
        } else if (a == "--trace-locations") {
            s.trace_locations = true;
        } else if (a == "--burst") {
            if (i + 1 >= argc) return usage("option --burst needs a frame count");
            s.burst = std::atoi(argv[++i]);
            // atoi gives 0 for text that is not a number, so this rejects words as well as zero
            // and negative counts.
            if (s.burst <= 0) return usage("--burst needs a positive frame count");
        } else if (path.empty() && !a.empty() && a[0] == '-') {
            // Only arguments before the module path are refused here. After it, an unrecognised
            // "-x" is kept as a parameter, and prepare refuses it for lacking '='.
            return usage(("unknown option " + a).c_str());
        } else if (path.empty()) {
            path = a;
        } else {
            args.push_back(a);
        }
    }
    if (path.empty()) return usage("no module file");
    // Checked after the whole command line is read, since --cert may come last. An empty path
    // counts as none, whether it came from the build or the option.
    if (s.cert_path.empty()) return usage("no trusted certificate (--cert)");

    std::vector<u8> file;
    std::string why;
    if (!tool_io::read_file(path, modfile::file_limit, &file, &why)) {
        std::fprintf(stderr, "modhost: %s: %s\n", path.c_str(), why.c_str());
        return 1;
    }
    modhost::loaded_module m;
    std::string error;
    // On refusal `m` was never filled in, so there is nothing to release on this path.
    if (!modhost::prepare(std::move(file), args, s, &m, &error)) {
        std::fprintf(stderr, "modhost: %s: refused: %s\n", path.c_str(), error.c_str());
        return 1;
    }
    const auto r = modhost::run(&m, s, stdout);
    // Needed whether or not init succeeded: `run` stops the module but leaves it placed. The
    // results in `r` stay usable afterwards.
    modhost::release(&m);
    if (r.suites) std::printf("%d passed, %d failed\n", r.passed, r.failed);
    // `failed` also counts leaks, misused services and a failed burst, so the status can be 1 even
    // when each suite case passed or no suite ran.
    return r.failed || r.init_failed ? 1 : 0;
}
