// The random-seed table: the RNG's 32 bytes, the consumed "RandomSeed"
// variable and a loader's table, merged in that order; and the Secure Boot
// state from the firmware's variables.
#include <cstring>
#include <string>
#include <vector>

#include <tavik/efi_config_tables.h>

#include "efi_fixture.h"
#include "efi_stub/protocols.h"
#include "efi_stub/random_seed.h"
#include "efi_stub/secure_boot.h"

namespace {

using efi_testing::EfiDevices;

const std::u16string RANDOM_SEED = u"RandomSeed";

std::vector<uint8_t> filled(size_t n, uint8_t v) { return std::vector<uint8_t>(n, v); }

class RandomSeed : public EfiDevices {
protected:
    void publish() {
        run([] { efi_publish_random_seed(); });
    }
    // Returns the bytes the table claims through its size field, which may be fewer than the block
    // has room for. With no table installed the result is empty.
    std::vector<uint8_t> seed() const {
        const u64 t = fw->config_table(TAVIK_EFI_SEED_TABLE_GUID);
        if (!t) return {};
        const auto* s = reinterpret_cast<const tavik_efi_random_seed*>(t);
        return std::vector<uint8_t>(s->bits, s->bits + s->size);
    }
    // A loader's table of n bytes of v.
    u64 loader_table(uint32_t n, uint8_t v) {
        // The layout is a 32-bit size followed by the bytes. The block comes from the firmware's
        // pool, so a test can tell from fw->pool whether it was freed.
        const u64 at = fw->firmware_pool(4 + n);
        std::memcpy(reinterpret_cast<void*>(at), &n, 4);
        std::memset(reinterpret_cast<void*>(at + 4), v, n);
        fw->add_config_table(TAVIK_EFI_SEED_TABLE_GUID, at);
        return at;
    }
    static std::vector<uint8_t> join(std::initializer_list<std::vector<uint8_t>> parts) {
        std::vector<uint8_t> out;
        for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    }
};

// The 8-byte answer repeats to fill the 32 bytes asked for. The block adds 4 bytes for the size
// and lies in ACPI reclaim memory, which the kernel does not treat as free right after boot.
TEST_P(RandomSeed, TheRngAlone) {
    fw->offer_rng(filled(8, 0x5A));
    publish();
    EXPECT_EQ(seed(), filled(32, 0x5A));
    const u64 t = fw->config_table(TAVIK_EFI_SEED_TABLE_GUID);
    EXPECT_EQ(fw->pool.at(t).type, EFI_ACPI_RECLAIM_MEMORY);
    EXPECT_EQ(fw->pool.at(t).size, 4 + 32u);
    // The raw algorithm is asked for first.
    auto calls = fw->calls_to("GetRNG");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(efi_guid_equal(*reinterpret_cast<const efi_guid_t*>(calls[0].args[1]), EFI_RNG_ALGORITHM_RAW));
    EXPECT_EQ(calls[0].args[2], 32u);
    EXPECT_EQ(fw->console(), "");
}

TEST_P(RandomSeed, ARejectedRawAlgorithmFallsBackToTheDefault) {
    fw->offer_rng(filled(8, 0x5A));
    // EFI_UNSUPPORTED is the one error that leads to a second try, with a null algorithm that
    // stands for the firmware's default.
    fw->fail("GetRNG", EFI_UNSUPPORTED, 1);
    publish();
    EXPECT_EQ(seed(), filled(32, 0x5A));
    auto calls = fw->calls_to("GetRNG");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].args[1], 0u);

    // Any other error leaves the RNG's bytes uncounted: nothing else to use.
    restart();
    fw->offer_rng(filled(8, 0x5A));
    fw->fail("GetRNG", EFI_DEVICE_ERROR, 1);
    publish();
    EXPECT_EQ(fw->config_table(TAVIK_EFI_SEED_TABLE_GUID), 0u);
    EXPECT_EQ(fw->count("GetRNG"), 1u);
    EXPECT_EQ(fw->console(), "EFI stub: WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\r\n");
    EXPECT_TRUE(fw->pool.empty());
}

// The variable alone is enough for a table. It has to be gone afterwards, so that its bytes do not
// serve a second time.
TEST_P(RandomSeed, TheVariableIsConsumed) {
    fw->set_variable(RANDOM_SEED, TAVIK_EFI_SEED_TABLE_GUID, filled(64, 0x77));
    publish();
    EXPECT_EQ(seed(), filled(64, 0x77));
    EXPECT_EQ(fw->variable(RANDOM_SEED, TAVIK_EFI_SEED_TABLE_GUID), nullptr);
}

TEST_P(RandomSeed, AllThreeSourcesInOrderAndTheLoadersTableWipedAndFreed) {
    fw->offer_rng(filled(8, 0x11));
    fw->set_variable(RANDOM_SEED, TAVIK_EFI_SEED_TABLE_GUID, filled(16, 0x22));
    const u64 prev = loader_table(100, 0x33);
    publish();
    // 32 bytes from the RNG, 16 from the variable and 100 from the loader make a seed of 148
    // bytes.
    EXPECT_EQ(seed(), join({filled(32, 0x11), filled(16, 0x22), filled(100, 0x33)}));
    EXPECT_EQ(fw->pool.count(prev), 0u);
    // Wiped whole, its size too, before it went back.
    EXPECT_EQ(std::vector<uint8_t>(reinterpret_cast<uint8_t*>(prev), reinterpret_cast<uint8_t*>(prev) + 104),
              filled(104, 0));
}

// The limit is inclusive. At 513 bytes the old table is neither merged nor freed, but the new one
// still takes its place in the configuration table.
TEST_P(RandomSeed, ALoadersTableIsMergedUpTo512Bytes) {
    for (uint32_t n : {512u, 513u}) {
        restart();
        fw->offer_rng(filled(8, 0x11));
        const u64 prev = loader_table(n, 0x33);
        publish();
        const bool merged = n <= 512;
        EXPECT_EQ(seed(), merged ? join({filled(32, 0x11), filled(n, 0x33)}) : filled(32, 0x11)) << n;
        EXPECT_EQ(fw->pool.count(prev), merged ? 0u : 1u) << n;
        EXPECT_NE(fw->config_table(TAVIK_EFI_SEED_TABLE_GUID), prev) << n;
    }
}

// Bytes that stay readable in the variable do not count as seed. The block was sized for 48 bytes,
// yet the table reports just the RNG's 32.
TEST_P(RandomSeed, AVariableThatCannotBeDeletedIsNotUsed) {
    fw->offer_rng(filled(8, 0x11));
    fw->set_variable(RANDOM_SEED, TAVIK_EFI_SEED_TABLE_GUID, filled(16, 0x22));
    fw->fail("SetVariable", EFI_DEVICE_ERROR);
    publish();
    EXPECT_EQ(seed(), filled(32, 0x11));
    const u64 t = fw->config_table(TAVIK_EFI_SEED_TABLE_GUID);
    // The variable's room holds zeros, not its bytes.
    EXPECT_EQ(std::vector<uint8_t>(reinterpret_cast<uint8_t*>(t) + 4 + 32, reinterpret_cast<uint8_t*>(t) + 4 + 48),
              filled(16, 0));
}

// A variable that grew between the probe and the read: the read fails and
// only the room the probe sized is cleared.
TEST_P(RandomSeed, AVariableThatGrewIsNotUsed) {
    fw->offer_rng(filled(8, 0x11));
    fw->set_variable(RANDOM_SEED, TAVIK_EFI_SEED_TABLE_GUID, filled(16, 0x22));
    int reads = 0;
    fw->before_call = [&](const testing_support::FirmwareCall& c) {
        // The name is tested first, so reads counts GetVariable calls alone. The first call sizes
        // the variable at 16 bytes, and just before the second it is replaced by one of 4000,
        // which no longer fits.
        if (c.name == "GetVariable" && ++reads == 2)
            fw->set_variable(RANDOM_SEED, TAVIK_EFI_SEED_TABLE_GUID, filled(4000, 0x22));
    };
    publish();
    EXPECT_EQ(seed(), filled(32, 0x11));
    // A read that failed must not be followed by the delete, or the variable would be lost without
    // having been used.
    EXPECT_EQ(fw->count("SetVariable"), 0u);
    EXPECT_NE(fw->variable(RANDOM_SEED, TAVIK_EFI_SEED_TABLE_GUID), nullptr);
}

// A new table that is not installed is wiped before it goes back: no seed
// byte (nor the stale bytes of the firmware's pool) reaches freed memory.
TEST_P(RandomSeed, WhenNothingFreshComesTheLoadersTableStays) {
    struct Case {
        const char* what;
        std::function<void(testing_support::FakeFirmware&)> arrange;
        std::string console;
        size_t frees;   // the new table's
    };
    const std::string B = "EFI stub: WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\r\n";
    const std::string C = "EFI stub: WARNING: Retaining bootloader-supplied seed only";
    // The cases fail at different stages: while the variable is read, before any memory is held,
    // and after the table was filled. In the second there is no new block, so nothing is freed.
    const Case cases[] = {
        {"an unreadable variable",
         [](auto& f) {
             f.set_variable(RANDOM_SEED, TAVIK_EFI_SEED_TABLE_GUID, filled(16, 0x22));
             f.fail("GetVariable", EFI_DEVICE_ERROR, 2);
         },
         B + C, 1},
        {"no pool",
         [](auto& f) {
             f.offer_rng(filled(8, 1));
             f.fail("AllocatePool", EFI_OUT_OF_RESOURCES);
         },
         "EFI stub: WARNING: Failed to allocate memory for RNG seed.\r\n" + C, 0},
        {"the table is refused",
         [](auto& f) {
             f.offer_rng(filled(8, 1));
             f.fail("InstallConfigurationTable", EFI_OUT_OF_RESOURCES);
         },
         B + C, 1},
    };
    for (const auto& c : cases) {
        restart();
        const u64 prev = loader_table(600, 0x33);   // too big to merge, still the loader's
        c.arrange(*fw);
        // Counted after the loader's table exists, so an equal count at the end means the new
        // block went back and the loader's did not.
        const size_t pool_before = fw->pool.size();
        // What each block held when it went back.
        std::vector<std::vector<uint8_t>> freed;
        // The hook runs before the call, while the block is still in the pool and its size can be
        // looked up. Addresses unknown to the pool are ignored.
        fw->before_call = [&](const testing_support::FirmwareCall& call) {
            if (call.name != "FreePool" || !fw->pool.count(call.args[0])) return;
            const auto* p = reinterpret_cast<const uint8_t*>(call.args[0]);
            freed.emplace_back(p, p + fw->pool.at(call.args[0]).size);
        };
        publish();
        ASSERT_EQ(freed.size(), c.frees) << c.what;
        for (const auto& block : freed) EXPECT_EQ(block, filled(block.size(), 0)) << c.what;
        EXPECT_EQ(fw->console(), c.console) << c.what;
        EXPECT_EQ(fw->config_table(TAVIK_EFI_SEED_TABLE_GUID), prev) << c.what;
        EXPECT_EQ(fw->pool.size(), pool_before) << c.what;
        // Offset 4 is the first seed byte behind the size. It shows that the loader's table was
        // kept unwiped.
        EXPECT_EQ(reinterpret_cast<uint8_t*>(prev)[4], 0x33) << c.what;
    }
}

// At 10 bytes the loader's table is small enough to merge, but without a fresh source there is
// nothing to merge it with. That is settled before any memory is allocated.
TEST_P(RandomSeed, NeitherRngNorVariableChangesNothing) {
    const u64 prev = loader_table(10, 0x33);
    publish();
    EXPECT_EQ(fw->config_table(TAVIK_EFI_SEED_TABLE_GUID), prev);
    EXPECT_EQ(fw->console(), "");
    EXPECT_EQ(fw->count("AllocatePool"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Widths, RandomSeed, ::testing::Bool(), efi_testing::width_name);

// ---- Secure Boot ----

class SecureBoot : public EfiDevices {};

TEST_P(SecureBoot, TheStateFromTheVariables) {
    const std::u16string SB = u"SecureBoot", SM = u"SetupMode", MOK = u"MokSBStateRT";
    struct Case {
        const char* what;
        std::vector<uint8_t> secure_boot;   // empty: no variable
        std::vector<uint8_t> setup_mode;
        std::vector<uint8_t> mok;
        uint32_t mok_attributes;
        efi_secureboot_mode want;
        std::string console;
    };
    const std::string enabled = "EFI stub: UEFI Secure Boot is enabled.\r\n";
    // A missing SetupMode counts as not being in setup mode. Attributes 6 are boot-service and
    // runtime access, and 7 adds non-volatile. A MokSBStateRT turns the state to disabled when it
    // is exactly 1 and volatile; otherwise it is ignored. A two-byte SecureBoot is not the single
    // byte expected, so the state is unknown.
    const Case cases[] = {
        {"no SecureBoot variable", {}, {}, {}, 0, efi_secureboot_mode_disabled, ""},
        {"off", {0}, {0}, {}, 0, efi_secureboot_mode_disabled, ""},
        {"setup mode", {1}, {1}, {}, 0, efi_secureboot_mode_disabled, ""},
        {"on", {1}, {0}, {}, 0, efi_secureboot_mode_enabled, enabled},
        {"on, no SetupMode", {1}, {}, {}, 0, efi_secureboot_mode_enabled, enabled},
        {"on, a volatile MokSBStateRT of 1", {1}, {0}, {1}, 6, efi_secureboot_mode_disabled, ""},
        {"on, a non-volatile MokSBStateRT of 1", {1}, {0}, {1}, 7, efi_secureboot_mode_enabled, enabled},
        {"on, a MokSBStateRT of 2", {1}, {0}, {2}, 6, efi_secureboot_mode_enabled, enabled},
        {"a two-byte SecureBoot", {1, 0}, {0}, {}, 0, efi_secureboot_mode_unknown,
         "EFI stub: ERROR: Could not determine UEFI Secure Boot status.\r\n"},
    };
    for (const auto& c : cases) {
        restart();
        if (!c.secure_boot.empty()) fw->set_variable(SB, EFI_GLOBAL_VARIABLE_GUID, c.secure_boot);
        if (!c.setup_mode.empty()) fw->set_variable(SM, EFI_GLOBAL_VARIABLE_GUID, c.setup_mode);
        if (!c.mok.empty()) fw->set_variable(MOK, MOK_VARIABLE_VENDOR_GUID, c.mok, c.mok_attributes);
        // The starting value is none of the expected results, so a state that was not assigned
        // would show up as a mismatch.
        efi_secureboot_mode got = efi_secureboot_mode_unset;
        run([&] { got = efi_read_secure_boot_state(); });
        EXPECT_EQ(got, c.want) << c.what;
        EXPECT_EQ(fw->console(), c.console) << c.what;
    }
}

INSTANTIATE_TEST_SUITE_P(Widths, SecureBoot, ::testing::Bool(), efi_testing::width_name);

}  // namespace
