// The module host run as a program on each module file: the exact output,
// with every location the checks record, against the suites' lists; the
// framework's failure reports from test builds that break one thing.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "run_command.h"

namespace {

const std::string host = TAVIK_MODHOST;
const std::string dir = TAVIK_MODULE_DIR;

std::vector<int> span(int from, int to)
{
    std::vector<int> v;
    for (int i = from; i <= to; ++i) v.push_back(i);
    return v;
}

std::vector<int> join(std::vector<int> a, const std::vector<int>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct case_lines {
    const char* name;
    std::vector<int> lines;
};

struct suite_run {
    const char* module;
    const char* suite;
    const char* file;
    std::vector<case_lines> cases;
};

// The cases in array order with the source lines their checks store in
// `last_seen`, in order.
const suite_run suites[] = {
    {"fwabicheck",
     "firewire-uapi-structure-layout",
     "drivers/firewire/fwabicheck",
     {{"structure_layout_event_response", join({19}, span(22, 26))},
      {"structure_layout_event_request3", join({32}, span(34, 45))},
      {"structure_layout_event_response2", join({51}, span(53, 59))},
      {"structure_layout_event_phy_packet2", join({65}, span(67, 72))}}},
    {"fwpackcheck",
     "firewire-ohci-serdes",
     "drivers/firewire/fwpackcheck",
     {{"test_self_id_count_register_deserialization", span(21, 23)},
      {"test_self_id_receive_buffer_deserialization", span(39, 40)},
      {"test_at_data_serdes", join(span(59, 63), {73})},
      {"test_it_data_serdes", join(span(90, 95), {104})}}},
    {"cdbcheck",
     "scsi_proto",
     "drivers/scsi/cdbcheck",
     {{"test_scsi_proto", join(span(15, 23), {29, 30, 32, 38, 39})}}},
};

std::string expected_output(const suite_run& s)
{
    std::string out = std::string("module ") + s.module + ": loaded\nsuite " + s.suite + "\n";
    for (const auto& c : s.cases) {
        for (int l : c.lines) out += std::string("    seen ") + s.file + ":" + std::to_string(l) + "\n";
        out += std::string("  PASS ") + c.name + "\n";
    }
    out += std::string("suite ") + s.suite + ": PASS\nmodule " + s.module + ": unloaded\n";
    out += std::to_string(s.cases.size()) + " passed, 0 failed\n";
    return out;
}

class SuiteRun : public testing::TestWithParam<suite_run> {};

TEST_P(SuiteRun, LocationsAndVerdictsAreExact)
{
    const auto& s = GetParam();
    const auto r = run(host + " --trace-locations " + dir + "/" + s.module + ".ko");
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(expected_output(s), r.out);
}

void PrintTo(const suite_run& s, std::ostream* os) { *os << s.module; }

INSTANTIATE_TEST_SUITE_P(SelfTests, SuiteRun, testing::ValuesIn(suites),
                         [](const testing::TestParamInfo<suite_run>& i) { return std::string(i.param.module); });

struct pow_row {
    const char* name;
    unsigned long long expected;
};
const pow_row rows[] = {
    {"Power of zero", 1},
    {"Power of one", 64},
    {"Base zero", 0},
    {"Base one", 1},
    {"Two squared", 4},
    {"Two cubed", 8},
    {"Five raised to the fifth power", 3125},
    {"Max base", ~0ull},
    {"Large result", 1ull << 63},
};

// `wrong` maps a row to the result a broken host gives, or 0 for none.
std::string raisecheck_output(const std::vector<std::pair<int, unsigned long long>>& wrong)
{
    std::string out = "module raisecheck: loaded\nsuite math-int_pow\n";
    bool any = false;
    for (int i = 0; i < 9; ++i) {
        out += "    seen lib/math/tests/raisecheck:36\n";
        bool bad = false;
        for (const auto& [row, got] : wrong) {
            if (row != i) continue;
            bad = any = true;
            char buf[512];
            std::snprintf(buf, sizeof buf,
                          "    expectation failed at lib/math/tests/raisecheck:36\n"
                          "      tc->expected_result == int_pow(tc->base, tc->exponent)\n"
                          "      tc->expected_result is %llu (0x%llx)\n"
                          "      int_pow(tc->base, tc->exponent) is %llu (0x%llx)\n",
                          rows[i].expected, rows[i].expected, got, got);
            out += buf;
        }
        out += std::string("    ") + (bad ? "FAIL" : "PASS") + " [" + rows[i].name + "]\n";
    }
    out += any ? "  FAIL int_pow_test\nsuite math-int_pow: FAIL\n" : "  PASS int_pow_test\nsuite math-int_pow: PASS\n";
    out += "module raisecheck: unloaded\n";
    out += any ? "0 passed, 1 failed\n" : "1 passed, 0 failed\n";
    return out;
}

TEST(RaiseCheck, NineRowsInTableOrder)
{
    const auto r = run(host + " --trace-locations " + dir + "/raisecheck.ko");
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(raisecheck_output({}), r.out);
}

// A host whose int_pow drops the last factor of odd exponents above 1: rows
// 5 (2^3), 6 (5^5) and 8 (2^63) fail with the full report, the rows after
// each failure still run.
TEST(RaiseCheck, BrokenIntPowIsReportedRowByRow)
{
    const auto r = run(std::string(TAVIK_MODHOST_BADPOW) + " --trace-locations " + dir + "/raisecheck.ko");
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(raisecheck_output({{5, 4}, {6, 625}, {8, 1ull << 62}}), r.out);
}

// fwpackcheck built with a transaction-label writer that drops the label's
// lowest bit: the AT round trip fails its memory comparison, and only that
// check; the other cases pass.  Its build names no dependency: the import of
// the framework's failure routine alone makes it depend on "kunit", so it
// loads and reports instead of being refused.
TEST(FwPackCheck, BrokenWriterFailsOnlyTheMemoryComparison)
{
    const auto r = run(host + " " + TAVIK_FIXTURE_DIR + "/broken/fwpackcheck.ko");
    EXPECT_EQ(1, r.status);
    const std::string want =
        "module fwpackcheck: loaded\n"
        "suite firewire-ohci-serdes\n"
        "  PASS test_self_id_count_register_deserialization\n"
        "  PASS test_self_id_receive_buffer_deserialization\n"
        "    expectation failed at drivers/firewire/fwpackcheck:73\n"
        "      quadlets == expected (12 bytes)\n"
        "      quadlets is 80 0a 02 00 ff ff c2 ff 00 00 00 e0\n"
        "      expected is 80 0e 02 00 ff ff c2 ff 00 00 00 e0\n"
        "                     ^^\n"  // under byte 1
        "  FAIL test_at_data_serdes\n"
        "  PASS test_it_data_serdes\n"
        "suite firewire-ohci-serdes: FAIL\n"
        "module fwpackcheck: unloaded\n"
        "3 passed, 1 failed\n";
    EXPECT_EQ(want, r.out);
}

// A directory, a device or an oversized file where a file belongs: one line
// naming the path and the reason, exit status 1.
TEST(BadPaths, OneLineRefusal)
{
    const std::string ko = dir + "/cdbcheck.ko";
    const std::string huge = std::string(TAVIK_FIXTURE_DIR) + "/huge.ko";
    std::fclose(std::fopen(huge.c_str(), "w"));
    ASSERT_EQ(0, truncate(huge.c_str(), (64 << 20) + 1));  // sparse
    const struct {
        std::string args;
        std::string line;
    } cases[] = {
        {dir, "modhost: " + dir + ": is a directory, not a file\n"},
        {"/dev/zero", "modhost: /dev/zero: is a device, not a file\n"},
        {huge, "modhost: " + huge + ": larger than the 0x4000000 bytes this tool reads\n"},
        {dir + "/absent.ko", "modhost: " + dir + "/absent.ko: cannot read: No such file or directory\n"},
        {"--cert " + dir + " " + ko, "modhost: " + ko + ": refused: trusted certificate " + dir + ": is a directory, not a file\n"},
        {"--cert /dev/zero " + ko, "modhost: " + ko + ": refused: trusted certificate /dev/zero: is a device, not a file\n"},
        {"--cert " + huge + " " + ko, "modhost: " + ko + ": refused: trusted certificate " + huge + ": larger than the 0x100000 bytes this tool reads\n"},
    };
    for (const auto& c : cases) {
        const auto r = run(host + " " + c.args);
        EXPECT_EQ(1, r.status) << c.args;
        EXPECT_EQ(c.line, r.out) << c.args;
    }
}

// The network module as `make run` shows it: its devices after
// initialisation, then the burst and the counters the device reports, which
// must equal what was sent; receive counters stay 0.
TEST(DummyRun, DevicesAndCountersAfterABurst)
{
    const auto r = run(host + " --burst 10 " + dir + "/dummy.ko numdummies=2");
    EXPECT_EQ(0, r.status) << r.out;
    // Ten frames of 60 + (i * 97) % 1455 bytes.
    unsigned long long bytes = 0;
    for (int i = 0; i < 10; ++i) bytes += 60 + (i * 97) % 1455;
    std::vector<std::string> lines;
    for (size_t p = 0, n; p < r.out.size(); p = n + 1) {
        n = r.out.find('\n', p);
        if (n == std::string::npos) n = r.out.size();
        lines.push_back(r.out.substr(p, n - p));
    }
    // The module has no suites: nothing to count after it is unloaded.
    ASSERT_EQ(6u, lines.size()) << r.out;
    EXPECT_EQ("module dummy: loaded", lines[0]);
    for (int d = 0; d < 2; ++d) {
        const std::string name = "dummy" + std::to_string(d);
        EXPECT_TRUE(lines[1 + d].starts_with("device " + name + ": kind dummy, flags 0x82, features 0x64fdd0069, mtu 1500 (limits 0-0), address "))
            << lines[1 + d];
        EXPECT_TRUE(lines[1 + d].ends_with(" (random), carrier on")) << lines[1 + d];
        const std::string counts = std::to_string(bytes);
        EXPECT_EQ(name + ": sent 10 frames, " + counts + " bytes; counters tx_packets 10 tx_bytes " + counts + " rx_packets 0 rx_bytes 0",
                  lines[3 + d]);
    }
    EXPECT_EQ("module dummy: unloaded", lines[5]);
}

TEST(ExportFix, ParametersInitAndExit)
{
    struct param_case {
        std::string args;
        int status;
        std::string want;
    };
    const param_case cases[] = {
        {"", 0, "module exportfix: loaded\nexportfix: init level=3 twice=6 bump=1\n"},
        {"level=7", 0, "exportfix: init level=7 twice=14 bump=1\n"},
        {"level=0x10", 0, "exportfix: init level=16 twice=32 bump=1\n"},
        {"level=-1", 1, "init returned -22"},
        {"level=seven", 1, "refused: parameter level: value \"seven\" refused (-22)"},
        {"level=99999999999", 1, "refused: parameter level: value \"99999999999\" refused (-34)"},
        {"depth=1", 1, "refused: module exportfix has no parameter depth"},
        {"level", 1, "refused: argument \"level\" is not name=value"},
    };
    for (const auto& c : cases) {
        const auto r = run(host + " " + TAVIK_FIXTURE_DIR + "/fixtures/exportfix.ko " + c.args);
        EXPECT_EQ(c.status, r.status) << c.args << "\n" << r.out;
        EXPECT_NE(std::string::npos, r.out.find(c.want)) << c.args << "\n" << r.out;
        // No suites, whether init ran or failed: no tally.
        EXPECT_EQ(std::string::npos, r.out.find(" passed, ")) << c.args << "\n" << r.out;
        const bool ran = r.out.find("exportfix: init") != std::string::npos;
        EXPECT_EQ(c.status == 0 || c.args == "level=-1", ran) << c.args << ": init runs only after every check";
        if (c.status == 0) {
            EXPECT_NE(std::string::npos, r.out.find("exportfix: exit bump=2\n")) << r.out;
        }
    }
}

}  // namespace
