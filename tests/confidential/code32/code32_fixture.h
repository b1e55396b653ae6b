// A fresh SEV guest in its 32-bit entry for the tests of the entry's own
// confidential-guest code, which runs unchanged on the software processor
// (testing/host/cpu32.h): the simulated hypervisor answers VMGEXIT, CPUID
// reports SEV with the encryption bit at 51, paging is off and sev_status
// is 0.
#pragma once
#include <gtest/gtest.h>

#include "confidential/ghcb.h"
#include "confidential/sev.h"
#include "host/cpu32.h"
#include "host/extractor_fixture.h"
#include "host/hw_fake.h"
#include "host/hw_fake_paging.h"
#include "host/sev_hypervisor.h"

// The routines under test (bootimage/confidential/vc32.S, sev_cbit32.S):
// register interfaces, so only their addresses are taken here.
extern "C" {
void msr_cpuid_request32();
void idt32_set_gate();
void idt32_load_vc();
void sev_cbit_position();
void cbit_check32();
}

namespace code32_testing {

constexpr uint32_t CBIT = 51;
constexpr uint32_t CR0_PE_ET = 0x11;   // protection on, paging off
constexpr uint32_t DF = 1u << 10;

// Values in the registers a routine must leave alone.
constexpr uint32_t KEEP_EBX = 0xB0B0B0B0, KEEP_ESI = 0x51515151, KEEP_EDI = 0xD1D1D1D1, KEEP_EBP = 0xBBBBBBBB;

class Code32Test : public testing_support::ExtractorTest {
protected:
    fake_hv::Hypervisor hv;

    void SetUp() override {
        ExtractorTest::SetUp();
        hv.install();
        fake_hv::cpu_with_sev(CBIT);
        sev_status = 0;
        fake_hw::cr0 = CR0_PE_ET;
    }
    void TearDown() override {
        sev_status = 0;
        fake_cpu32::forget_memory();
    }

    static fake_cpu32::Registers keeping(uint32_t eax = 0, uint32_t ecx = 0, uint32_t edx = 0) {
        return {eax, KEEP_EBX, ecx, edx, KEEP_ESI, KEEP_EDI, KEEP_EBP, 0, 0};
    }
    static fake_cpu32::Outcome run(void (*routine)(), const fake_cpu32::Registers& in,
                                   const fake_cpu32::Options& options = {}) {
        return fake_cpu32::call(fake_cpu32::addr32(reinterpret_cast<const void*>(routine)), in, options);
    }
    // The routine returned with the caller's EBX, ESI, EDI, EBP and stack.
    static void expect_returned_keeping(const fake_cpu32::Outcome& o) {
        ASSERT_EQ(o.end, fake_cpu32::End::returned) << o.fault;
        EXPECT_EQ(o.regs.ebx, KEEP_EBX);
        EXPECT_EQ(o.regs.esi, KEEP_ESI);
        EXPECT_EQ(o.regs.edi, KEEP_EDI);
        EXPECT_EQ(o.regs.ebp, KEEP_EBP);
        EXPECT_EQ(o.regs.esp, fake_cpu32::initial_esp() + 4);
    }
};

}  // namespace code32_testing
