// The 32-bit entry's side of memory encryption, run unchanged: the
// encryption-bit position for its page tables and the check that those
// tables map encrypted memory.
#include <functional>
#include <vector>

#include "code32_fixture.h"

namespace {

using namespace code32_testing;
using fake_cpu32::End;

TEST_F(Code32Test, CbitPositionNeedsTheSevLeafItsBitAndTheEnabledBit) {
    struct Case {
        const char* what;
        uint32_t max_ext, leaf_eax, leaf_ebx;
        uint64_t msr;
        uint32_t expect;
    };
    const Case cases[] = {
        {"highest extended leaf 0x8000001E", 0x8000001E, 0x2, 51, 0x1, 0},
        // Leaves below 0x80000000 are below 0x8000001F too, although they
        // would not be as signed numbers.
        {"highest extended leaf 0", 0, 0x2, 51, 0x1, 0},
        {"highest extended leaf 0x1F", 0x1F, 0x2, 51, 0x1, 0},
        {"highest extended leaf 0x7FFFFFFF", 0x7FFFFFFF, 0x2, 51, 0x1, 0},
        {"SEV bit clear", 0x80000021, 0x1, 51, 0x1, 0},
        {"MSR enabled bit clear", 0x80000021, 0x2, 51, 0x6, 0},
        {"only the MSR's high half set", 0x80000021, 0x2, 51, 1ull << 32, 0},
        {"SEV usable, highest extended leaf exactly 0x8000001F", 0x8000001F, 0x2, 51, 0x1, 51},
        {"SEV usable, position from EBX bits 0-5 only", 0x80000021, 0xFFFFFFFF, 0xFFFFFFEF, 0x7, 47},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fake_hw::cpuid_answers[{0x80000000, 0}] = {c.max_ext, 0, 0, 0};
        fake_hw::cpuid_answers[{0x8000001F, 0}] = {c.leaf_eax, c.leaf_ebx, 0, 0};
        fake_hw::msrs[MSR_SEV_STATUS] = c.msr;
        fake_cpu32::Outcome o = run(&sev_cbit_position, keeping());
        expect_returned_keeping(o);
        EXPECT_EQ(o.regs.eax, c.expect);
    }
}

// In an SEV-ES guest each CPUID raises #VC: the entry loads its exception
// table first, and the handler asks the hypervisor.
TEST_F(Code32Test, CbitPositionInAnSevEsGuestThroughTheVcHandler) {
    fake_hw::msrs[MSR_SEV_STATUS] = SEV_STATUS_ENABLED | SEV_STATUS_ES_ENABLED;
    expect_returned_keeping(run(&idt32_load_vc, keeping()));
    fake_cpu32::Options options;
    options.cpuid = fake_cpu32::Cpuid::vc;
    fake_cpu32::Outcome o = run(&sev_cbit_position, keeping(), options);
    expect_returned_keeping(o);
    EXPECT_EQ(o.regs.eax, CBIT);
    EXPECT_EQ(o.vc_deliveries, 2u);
    EXPECT_EQ(hv.msr_requests.size(), 8u);
    EXPECT_FALSE(hv.terminated);
}

// The check with the memory it reads modelled: once paging is on, the
// scratch reads through the new tables, which show the ciphertext when the
// scratch's mapping lacks the encryption bit; paging off again, it reads
// as stored.
class CbitCheck32 : public Code32Test {
protected:
    bool mapping_encrypted = true;
    std::function<uint64_t(uint64_t)> ciphertext = [](uint64_t v) { return ~v * 0x9E3779B97F4A7C15ull; };
    uint64_t stored = 0;
    bool paging = false;

    void SetUp() override {
        Code32Test::SetUp();
        mapping_encrypted = true;
        paging = false;
        sev_status = 1;   // the 32-bit entry's mark: SEV active
        cbit_check_scratch = 0x7777777777777777ull;
        // Two failures before the first value, one before the second; the
        // upper halves are not the 32-bit code's.
        int draw = 0;
        fake_hw::rdrand = [draw](uint64_t* v) mutable {
            const uint64_t values[] = {0, 0, 0xFFFFFFFF1234ABCDull, 0, 0xEEEEEEEE5678EF01ull};
            *v = values[draw];
            return values[draw++] != 0;
        };
    }
    fake_cpu32::Outcome check(unsigned halts_to_resume = 0) {
        fake_cpu32::Options options;
        options.halts_to_resume = halts_to_resume;
        options.on_cr0_write = [this](uint32_t cr0) {
            if (cr0 & 0x80000000u) {
                stored = cbit_check_scratch;
                if (!mapping_encrypted) cbit_check_scratch = ciphertext(stored);
                paging = true;
            } else if (paging) {
                cbit_check_scratch = stored;
                paging = false;
            }
        };
        return run(&cbit_check32, keeping(0xAAAA0000, 0xCCCC0000, 0xDDDD0000), options);
    }
};

TEST_F(CbitCheck32, NothingToCheckWithoutTheMark) {
    for (uint64_t status : {0ull, 1ull << 32}) {
        sev_status = status;
        fake_cpu32::Outcome o = check();
        expect_returned_keeping(o);
        EXPECT_TRUE(o.cr0_writes.empty());
        EXPECT_EQ(fake_hw::rdrand_count, 0u);
        EXPECT_EQ(cbit_check_scratch, 0x7777777777777777ull);
    }
}

TEST_F(CbitCheck32, TablesThatMapEncryptedMemoryPassAndPagingGoesOffAgain) {
    fake_cpu32::Outcome o = check();
    expect_returned_keeping(o);
    EXPECT_EQ(fake_hw::rdrand_count, 5u);   // each RDRAND retried until it succeeds
    // The two values, stored while paging was off, as the scratch's halves.
    EXPECT_EQ(cbit_check_scratch, 0x5678EF011234ABCDull);
    EXPECT_EQ(o.cr0_writes, (std::vector<uint32_t>{0x80000001, CR0_PE_ET}));
    EXPECT_EQ(fake_hw::cr0, CR0_PE_ET);
    EXPECT_TRUE(fake_hw::cr3_writes.empty());
    EXPECT_FALSE(hv.terminated);
}

// Any difference in either half halts for good, with paging left on and
// nothing said to the hypervisor.
TEST_F(CbitCheck32, ADifferenceInEitherHalfHaltsForGood) {
    struct Case {
        const char* what;
        std::function<uint64_t(uint64_t)> ciphertext;
    };
    const Case cases[] = {
        {"ciphertext", [](uint64_t v) { return ~v * 0x9E3779B97F4A7C15ull; }},
        {"ciphertext differing in the low half only", [](uint64_t v) { return v ^ 0x00000100ull; }},
        {"ciphertext differing in the high half only", [](uint64_t v) { return v ^ (1ull << 40); }},
        // Larger as well as smaller, in each half (neither drawn half is 0
        // or all ones, so nothing carries into the other half).
        {"low half read back larger", [](uint64_t v) { return v + 1; }},
        {"low half read back smaller", [](uint64_t v) { return v - 1; }},
        {"high half read back larger", [](uint64_t v) { return v + (1ull << 32); }},
        {"high half read back smaller", [](uint64_t v) { return v - (1ull << 32); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        mapping_encrypted = false;
        ciphertext = c.ciphertext;
        fake_cpu32::Outcome o = check(1);   // woken once, it halts again
        EXPECT_EQ(o.end, End::halted) << o.fault;
        EXPECT_EQ(o.halts, 2u);
        EXPECT_EQ(o.cr0_writes, std::vector<uint32_t>{0x80000001});
        EXPECT_EQ(fake_hw::rdrand_count, 5u);
        EXPECT_TRUE(hv.msr_requests.empty());
    }
}

}  // namespace
