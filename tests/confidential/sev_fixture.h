// A fresh SEV-ES guest for each test: the simulated hypervisor answers
// VMGEXIT, the encryption bit is bit 51, the GHCB page lies in an identity
// map built in test memory, no GHCB page is in use yet and no SNP CPUID
// table is in force.
#pragma once
#include <gtest/gtest.h>

#include <functional>

#include "confidential/ghcb.h"
#include "confidential/sev.h"
#include "confidential/snp_cpuid.h"
#include "host/extractor_fixture.h"
#include "host/hw_fake.h"
#include "host/hw_fake_paging.h"
#include "host/sev_hypervisor.h"

namespace sev_testing {

constexpr u32 CBIT = 51;
constexpr u64 CBIT_MASK = 1ull << CBIT;

class SevTest : public testing_support::ExtractorTest {
protected:
    fake_hv::Hypervisor hv;
    u8* tables = nullptr;

    void SetUp() override;
    void TearDown() override;

    // Runs f, which must end the guest; the termination request the
    // hypervisor saw.
    fake_hv::Termination terminated_by(const std::function<void()>& f);
    // The page-table entry that maps the GHCB page (4 KiB or 2 MiB).
    u64 ghcb_mapping() const;
    // Whether the active identity map maps the address onto itself.
    bool identity_mapped(u64 address) const;
};

}  // namespace sev_testing
