// The PE entry and the main road against the fake firmware, around the real
// packed probe: what reaches the kernel, and every way of giving up.
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "efi_fixture.h"
#include "efi_stub/efi_call.h"
#include "efi_stub/entry.h"
#include "efi_stub/exit_boot.h"
#include "efi_stub/placement.h"
#include "efi_stub/protocols.h"
#include "efi_stub/tpm.h"
#include "extractor/main_road.h"
#include "host/boot_data.h"
#include "host/hw_fake.h"
#include "host/hw_fake_paging.h"
#include "payload/payload.h"

#include <tavik/efi_config_tables.h>

namespace {

using efi_testing::EfiTest;
using testing_support::EfiDescriptor;
using testing_support::FirmwareCall;
using testing_support::FirmwareExit;

constexpr u64 MiB = 1 << 20;

// Packs the probe ELF with the requested damage and hands the caller a heap object to delete. A
// refusal by the packer surfaces as a thrown runtime_error carrying its message, so a failed build
// cannot pass for a working payload.
payload::Built* build_probe(payload::Breakage breakage) {
    std::ifstream in(TAVIK_PROBE_ELF, std::ios::binary);
    std::vector<uint8_t> elf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto* b = new payload::Built;
    std::string err;
    if (!payload::build(elf, breakage, 3, b, &err)) throw std::runtime_error(err);
    return b;
}

// How a start ended.
struct Outcome {
    bool entered = false;     // jumped into the kernel
    // Meaningful, like bp below, only when entered is set; otherwise both keep their zero
    // defaults.
    u64 entry = 0;
    boot_params* bp = nullptr;
    bool exited = false;      // Exit back to the firmware
    u64 status = 0;           // as the firmware received it
    bool stopped = false;     // halted after boot services were gone
};

// Every test runs against a fresh fake firmware whose width is the parameter: true for 64-bit,
// false for 32-bit. The two packed payloads are shared by the whole suite, so tests must treat
// them as read-only. A test that needs several boots calls start() again between them.
class MainRoad : public EfiTest, public ::testing::WithParamInterface<bool> {
protected:
    static payload::Built* probe;
    static payload::Built* broken;

    // Packing happens once per suite rather than once per test. The broken twin differs in the
    // requested breakage alone, so what changes in a boot with it comes from the damage.
    static void SetUpTestSuite() {
        probe = build_probe(payload::Breakage::none);
        broken = build_probe(payload::Breakage::flip_frame_byte);
    }
    static void TearDownTestSuite() {
        delete probe;
        delete broken;
    }

    void SetUp() override {
        EfiTest::SetUp();
        use_payload(*probe);
        start(GetParam());
    }
    // Makes p the payload that the next boot unpacks. The setting is global, but SetUp puts the
    // intact probe back before each test, so a test may switch to the broken one without restoring
    // it.
    void use_payload(const payload::Built& p) {
        testing_support::current_payload = {p.packed.data(), p.packed_kernel_size, p.unpacked_kernel_size,
                                            p.kernel_bss_offset, p.kernel_mem_size, p.kernel_text_size};
    }
    bool efi64() const { return GetParam(); }
    // Turns a 64-bit status into what 32-bit firmware receives. The error flag is the top bit, so
    // the upper half is folded onto the lower: EFI_LOAD_ERROR, 0x8000000000000001, becomes
    // 0x00000001 | 0x80000000 = 0x80000001. On 64-bit firmware the status passes unchanged.
    u64 narrow(u64 status) const { return efi64() ? status : (u32(status) | u32(status >> 32)); }

    // Runs one boot and records how it ended. The fakes end a boot by throwing, since neither a
    // jump to the kernel nor Exit comes back to its caller. If fn simply returned, all three flags
    // would stay false and the caller's assertion on one of them would fail.
    Outcome finish(const std::function<void()>& fn) {
        Outcome o;
        run([&] {
            try {
                fn();
            } catch (const fake_hw::KernelEntered& k) {
                o.entered = true;
                o.entry = k.entry;
                o.bp = static_cast<boot_params*>(k.bp);
            } catch (const FirmwareExit& e) {
                o.exited = true;
                o.status = e.status;
            } catch (const fake_hw::Halted&) {
                o.stopped = true;
            }
        });
        return o;
    }
    // Boots through the PE entry. The options have to be in the loaded image before the entry
    // runs, because the command line is built from them.
    Outcome start_image(const std::u16string& options) {
        fw->set_load_options_text(options);
        return finish([&] { efi_image_entry(fw->image_handle(), fw->systab()); });
    }
    // The kernel buffer: the one loader-code allocation.
    u64 kernel_buffer() const {
        // Recognises the kernel by memory type, since the boot record is loader data. Returns 0
        // when no such allocation stands, for instance after a failed unpacking has released it.
        for (const auto& [at, a] : fw->pages)
            if (a.type == EFI_LOADER_CODE) return at;
        return 0;
    }
    // Console text of a failure inside the main road: the failing step's own error first, then the
    // closing line of efi_stub_entry.
    std::string failed(const std::string& first) const {
        return "EFI stub: ERROR: " + first + "\r\nEFI stub: ERROR: efi_stub_entry() failed!\r\n";
    }
};
payload::Built* MainRoad::probe;
payload::Built* MainRoad::broken;

TEST_P(MainRoad, ThePeEntryReachesTheKernelWithTheRecordItBuilt) {
    Outcome o = start_image(u"console=ttyS0 nokaslr");
    ASSERT_TRUE(o.entered) << fw->console();
    const u64 buffer = kernel_buffer();
    // The entry point is an offset into the unpacked kernel, so the jump target moves with the
    // buffer.
    EXPECT_EQ(o.entry, buffer + probe->entry_offset);
    // Not randomised: the first 16 MiB slot of the map.
    EXPECT_EQ(buffer, fw->ram_base());
    // The firmware counts in 4 KiB pages, so this also demands that the allocation is exactly the
    // buffer size and not merely large enough.
    EXPECT_EQ(fw->pages.at(buffer).pages * 4096, kernel_buffer_size());

    const boot_params& bp = *o.bp;
    EXPECT_EQ(bp.hdr.root_flags, 1);
    EXPECT_EQ(bp.hdr.vid_mode, 0xFFFF);
    EXPECT_EQ(bp.hdr.type_of_loader, 0x21);
    EXPECT_EQ(bp.hdr.initrd_addr_max, 0x7FFFFFFFu);
    EXPECT_EQ(bp.hdr.version, 0);   // none of the image's own header values
    EXPECT_EQ(bp.hdr.loadflags & BOOT_LF_RANDOMIZED, 0);
    // The record splits the address: low 32 bits in the header, high 32 bits in the extension
    // field. The high half is widened before the shift, because shifting a 32-bit value by 32 is
    // undefined.
    const char* cmdline = reinterpret_cast<const char*>(bp.hdr.cmd_line_ptr | (u64(bp.ext_cmd_line_ptr) << 32));
    EXPECT_STREQ(cmdline, "console=ttyS0 nokaslr");
    EXPECT_EQ(bp.efi_info.efi_loader_signature, efi64() ? EFI64_LOADER_SIGNATURE : EFI32_LOADER_SIGNATURE);
    // The kernel is pointed into the installed configuration table itself, 0x28 bytes past its
    // start, so the table and efi_info have to describe the same map in memory.
    EXPECT_EQ(bp.efi_info.efi_memmap | (u64(bp.efi_info.efi_memmap_hi) << 32),
              fw->config_table(TAVIK_EFI_MEMMAP_TABLE_GUID) + 0x28);
    EXPECT_GT(bp.e820_entries, 0);

    // The kernel's first segment lies at the buffer as the ELF holds it.
    std::ifstream in(TAVIK_PROBE_ELF, std::ios::binary);
    std::vector<uint8_t> elf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Offsets of the ELF64 format: the program header table's position is at 0x20 of the file
    // header, and a program header keeps its file offset at 8 and its file size at 32. Only the
    // bytes present in the file are compared, so zero-filled memory behind them is not covered.
    u64 phoff, offset, filesz;
    std::memcpy(&phoff, &elf[0x20], 8);
    std::memcpy(&offset, &elf[phoff + 8], 8);
    std::memcpy(&filesz, &elf[phoff + 32], 8);
    EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(buffer), &elf[offset], filesz), 0);

    EXPECT_TRUE(fw->boot_services_exited());
    EXPECT_EQ(fw->calls_after_exit(), 0u);
    EXPECT_EQ(fw->console(), "");
    // 32-bit firmware cannot address memory from 4 GiB up, so each allocation has to end at or
    // below that line; ending exactly on it is allowed. The thunk counter shows that the calls
    // really took the 32-bit path.
    if (!efi64()) {
        for (const auto& [at, a] : fw->pages) EXPECT_LE(at + a.pages * 4096, 1ull << 32);
        EXPECT_GT(fake_hw::thunk_calls, 0u);
    }
}

TEST_P(MainRoad, OnAProcessorWithLa57TheTrampolineComesFirstAndTheSwitchLast) {
    start(GetParam(), 48, 96u << 20, true);
    // CPUID answers are keyed by leaf and subleaf and list eax, ebx, ecx, edx. Leaf 0 names 7 as
    // the highest leaf, without which leaf 7 would not count as present; bit 16 of its ecx
    // announces LA57.
    fake_hw::cpuid_answers[{0, 0}] = {7, 0, 0, 0};
    fake_hw::cpuid_answers[{7, 0}] = {0, 0, 1u << 16, 0};
    // With CR4 clear, five-level paging is supported but not active.
    fake_hw::cr4 = 0;
    Outcome o = start_image(u"console=ttyS0");
    ASSERT_TRUE(o.entered) << fw->console();
    auto allocations = fw->calls_to("AllocatePages");
    if (efi64()) {
        // The trampoline's two pages below 4 GiB, before the kernel's buffer.
        ASSERT_GE(allocations.size(), 2u);
        // Allocation 0 is the boot record, so the trampoline is the second request. Argument 2 is
        // the page count and the next check is on the address ceiling: the code that switches
        // paging levels has to run from memory reachable with 32-bit addresses.
        EXPECT_EQ(allocations[1].args[2], 2u);
        EXPECT_EQ(allocations[1].args[4], 0xFFFFFFFFu);
        EXPECT_EQ(fake_hw::efi_cpu_acts, (std::vector<std::string>{"cli", "lgdt", "trampoline"}));
    } else {
        // On 32-bit firmware the same processor leads to no trampoline: no request for two pages
        // and none of the recorded CPU steps.
        for (const auto& a : allocations) EXPECT_NE(a.args[2], 2u);
        EXPECT_TRUE(fake_hw::efi_cpu_acts.empty());
    }
}

// A start finds nothing of the one before it in the same process: not the
// trampoline of a start on a processor with LA57, whose pages went with that
// firmware, nor any other byte of the boot code's data.
TEST_P(MainRoad, AStartFindsNothingOfTheStartBefore) {
    start(GetParam(), 48, 96u << 20, true);
    fake_hw::cpuid_answers[{0, 0}] = {7, 0, 0, 0};
    fake_hw::cpuid_answers[{7, 0}] = {0, 0, 1u << 16, 0};
    Outcome o = start_image(u"console=ttyS0");
    ASSERT_TRUE(o.entered) << fw->console();
    // Guards the check after the reset: had the first boot changed nothing, an empty list of
    // changes afterwards would prove nothing.
    EXPECT_FALSE(testing_support::boot_code_data_changes().empty());
    efi_testing::reset_stub_state();
    EXPECT_EQ(testing_support::boot_code_data_changes(), std::vector<uintptr_t>{});

    start(GetParam());
    // The CPUID answers and the list of CPU steps belong to the fake hardware, not to the boot
    // code's data, so they are cleared by hand. Otherwise the second boot would still see LA57, or
    // the first boot's steps would be taken for its own.
    fake_hw::cpuid_answers.clear();
    fake_hw::efi_cpu_acts.clear();
    o = start_image(u"console=ttyS0");
    ASSERT_TRUE(o.entered) << fw->console();
    EXPECT_TRUE(fake_hw::efi_cpu_acts.empty());
}

TEST_P(MainRoad, RandomPlacementFollowsTheFirmwaresRandomness) {
    // Six draws among some fifteen slots: all alike once in a million runs.
    std::vector<u64> buffers;
    for (uint8_t r : {0x11, 0x33, 0x55, 0x77, 0x99, 0xEE}) {
        start(GetParam(), 48, 256u << 20);
        // The random source answers with eight equal bytes, so each round is repeatable and
        // differs from the others only in the value drawn.
        fw->offer_rng(std::vector<uint8_t>(8, r));
        Outcome o = start_image(u"console=ttyS0");
        ASSERT_TRUE(o.entered) << fw->console();
        EXPECT_TRUE(o.bp->hdr.loadflags & BOOT_LF_RANDOMIZED);
        const u64 buffer = kernel_buffer();
        EXPECT_EQ(buffer % (16 * MiB), 0u);
        EXPECT_GE(buffer, fw->ram_base());
        // The end is checked as well as the start: a slot may begin inside RAM and still be too
        // short for the whole kernel buffer.
        EXPECT_LE(buffer + kernel_buffer_size(), fw->ram_base() + fw->ram_size());
        buffers.push_back(buffer);
    }
    std::sort(buffers.begin(), buffers.end());
    // After sorting, the ends are the lowest and highest address, so their being different means
    // that at least two draws chose different slots.
    EXPECT_NE(buffers.front(), buffers.back());
}

// A world with 1 GiB above 4 GiB beside 256 MiB below: 32-bit firmware
// keeps the kernel below 4 GiB whatever the draw; 64-bit firmware, in the
// same world, also takes the memory above.
TEST_P(MainRoad, OnlyOn64BitFirmwareMayTheKernelLieAbove4GiB) {
    size_t above = 0;
    for (uint8_t r : {0x11, 0x33, 0x55, 0x77, 0x99, 0xEE}) {
        start(GetParam(), 48, 256u << 20, true);
        // The high memory has to be added after start(), which sets up a new firmware with its own
        // map.
        const u64 high = fw->add_memory_above_4g(1024u << 20);
        fw->offer_rng(std::vector<uint8_t>(8, r));
        Outcome o = start_image(u"console=ttyS0");
        ASSERT_TRUE(o.entered) << fw->console();
        const u64 buffer = kernel_buffer();
        if (buffer >= high) above++;
        if (!efi64()) EXPECT_LE(buffer + kernel_buffer_size(), 1ull << 32) << std::hex << buffer;
    }
    // One equality covers both widths: at least one of the six draws must land high on 64-bit
    // firmware, and none may on 32-bit firmware.
    EXPECT_EQ(above > 0, efi64()) << above;
}

TEST_P(MainRoad, OptionsThatTurnPhysicalRandomisationOff) {
    struct Case {
        const char16_t* options;
        const char* override_option;   // nullptr: physical randomisation stays on
        const char* console;
    };
    // In "xmem=1 mem=2G" the first "mem=" sits inside another word, so it is no match and the
    // search ends there, leaving the real option behind it unseen. The hugepages row shows that a
    // tab separates options as a space does. With "quiet" the override still works but its message
    // is held back.
    const Case cases[] = {
        {u"console=ttyS0 mem=1G", "mem=", "EFI stub: mem= detected on the kernel command line - disabling physical KASLR\r\n"},
        {u"quiet mem=1G", "mem=", ""},
        {u"memmap=1G$2G", "memmap=",
         "EFI stub: memmap= detected on the kernel command line - disabling physical KASLR\r\n"},
        {u"xmem=1 mem=2G", nullptr, ""},   // only the first occurrence counts
        {u"a\thugepages=4", "hugepages=",
         "EFI stub: hugepages= detected on the kernel command line - disabling physical KASLR\r\n"},
    };
    for (const auto& c : cases) {
        start(GetParam());
        // Randomness is on offer in every case, so a kernel in the first slot is the option's
        // doing and not the result of a missing random source.
        fw->offer_rng(std::vector<uint8_t>(8, 0xEE));
        Outcome o = start_image(c.options);
        ASSERT_TRUE(o.entered);
        // Narrowing each UTF-16 unit to a char is enough for the failure text, as the options are
        // plain ASCII.
        const std::string what(c.options, c.options + std::char_traits<char16_t>::length(c.options));
        if (c.override_option) {
            EXPECT_STREQ(efi_kaslr_override_option, c.override_option) << what;
            EXPECT_EQ(kernel_buffer(), fw->ram_base()) << what;   // the first slot
        } else {
            EXPECT_EQ(efi_kaslr_override_option, nullptr) << what;
        }
        EXPECT_EQ(fw->console(), c.console) << what;
        // These options affect the physical address alone. The randomised flag is still handed
        // over, unlike with nokaslr, where the PE entry test expects it clear.
        EXPECT_TRUE(o.bp->hdr.loadflags & BOOT_LF_RANDOMIZED);
    }
}

TEST_P(MainRoad, MemoryEncryptionRequest) {
    Outcome o = start_image(u"nokaslr mem_encrypt=on");
    ASSERT_TRUE(o.entered);
    EXPECT_TRUE(o.bp->hdr.xloadflags & BOOT_XLF_MEM_ENCRYPT);
    // A fresh boot record is needed here, so that a clear flag below comes from the "off" request.
    start(GetParam());
    o = start_image(u"nokaslr mem_encrypt=off");
    ASSERT_TRUE(o.entered);
    EXPECT_FALSE(o.bp->hdr.xloadflags & BOOT_XLF_MEM_ENCRYPT);
}

TEST_P(MainRoad, AWrongSignatureLeavesAtOnceWithoutATrace) {
    for (int byte = 0; byte < 8; byte++) {
        start(GetParam());
        // Flips one bit in one byte per round: byte 0 is changed by 0x20, byte 7 by 0x20 shifted
        // left 56. A check that looked only at the low 32 bits would pass rounds 4 to 7 and fail
        // this test.
        u64 signature = EFI_SYSTEM_TABLE_SIGNATURE ^ (u64(0x20) << (8 * byte));
        fw->set_signature(signature);
        Outcome o = start_image(u"x");
        ASSERT_TRUE(o.exited);
        EXPECT_EQ(o.status, narrow(EFI_INVALID_PARAMETER));
        // Exit has to be the sole firmware call, because a table with the wrong signature gives no
        // ground for using its other services, the console included.
        ASSERT_EQ(fw->calls.size(), 1u);
        EXPECT_EQ(fw->calls[0].name, "Exit");
        EXPECT_EQ(fw->console(), "");
    }
}

// Every failure before boot services are left: the message, the status
// handed to Exit, and what stays allocated (the record and the command line
// belong to the kernel proper and are kept, as is the kernel buffer once
// unpacked; the buffer of a failed unpacking is released).
TEST_P(MainRoad, EveryFailureBeforeTheExit) {
    struct Case {
        const char* what;
        // Applied after start(), on the new firmware, and before the entry runs.
        std::function<void(testing_support::FakeFirmware&)> arrange;
        efi_status_t status;
        std::string console;
        size_t pages_kept;   // record, kernel buffer
        size_t pool_kept;    // command line
    };
    // The last argument of fail picks the call that fails. AllocatePages 1 is the record and 2 the
    // kernel buffer; AllocatePool 1 is the command line and 2 the option scan; GetMemoryMap 3 is
    // the first request of the exit step, after two for the placement. The first three cases fail
    // before the main road begins, so its closing error line is missing. A failed map request is
    // reported as EFI_LOAD_ERROR, not with the firmware's own status.
    const Case cases[] = {
        {"no loaded image", [](auto& f) { f.offer_loaded_image(false); }, EFI_UNSUPPORTED,
         "EFI stub: ERROR: Failed to get handle for LOADED_IMAGE_PROTOCOL\r\n", 0, 0},
        {"no page for the record", [](auto& f) { f.fail("AllocatePages", EFI_OUT_OF_RESOURCES, 1); },
         EFI_OUT_OF_RESOURCES, "", 0, 0},
        {"no pool for the command line", [](auto& f) { f.fail("AllocatePool", EFI_OUT_OF_RESOURCES, 1); },
         EFI_OUT_OF_RESOURCES, "", 0, 0},
        {"no pool for the option scan", [](auto& f) { f.fail("AllocatePool", EFI_OUT_OF_RESOURCES, 2); },
         EFI_OUT_OF_RESOURCES, "EFI stub: ERROR: Failed to parse options\r\nEFI stub: ERROR: efi_stub_entry() failed!\r\n", 1,
         1},
        {"no map for the placement", [](auto& f) { f.fail("GetMemoryMap", EFI_SUCCESS, 1); }, EFI_LOAD_ERROR,
         "EFI stub: ERROR: Failed to decompress kernel\r\nEFI stub: ERROR: efi_stub_entry() failed!\r\n", 1, 1},
        {"the slot is refused", [](auto& f) { f.fail("AllocatePages", EFI_NOT_FOUND, 2); }, EFI_NOT_FOUND,
         "EFI stub: ERROR: Failed to decompress kernel\r\nEFI stub: ERROR: efi_stub_entry() failed!\r\n", 1, 1},
        {"the kernel cannot be made read-only",
         [](auto& f) {
             f.offer_memory_attribute(true);
             f.fail("SetMemoryAttributes", EFI_UNSUPPORTED);
         },
         EFI_UNSUPPORTED,
         "EFI stub: WARNING: Failed to set EFI_MEMORY_RO attribute\r\nEFI stub: ERROR: Failed to decompress "
         "kernel\r\nEFI stub: ERROR: efi_stub_entry() failed!\r\n",
         2, 1},
        {"no map for the exit", [](auto& f) { f.fail("GetMemoryMap", EFI_DEVICE_ERROR, 3); }, EFI_LOAD_ERROR,
         "EFI stub: ERROR: exit_boot() failed!\r\nEFI stub: ERROR: efi_stub_entry() failed!\r\n", 2, 1},
        {"no table for the final map", [](auto& f) { f.fail("InstallConfigurationTable", EFI_OUT_OF_RESOURCES); },
         EFI_OUT_OF_RESOURCES, "EFI stub: ERROR: exit_boot() failed!\r\nEFI stub: ERROR: efi_stub_entry() failed!\r\n",
         2, 1},
    };
    for (const auto& c : cases) {
        start(GetParam());
        c.arrange(*fw);
        // With nokaslr the placement draws no random number, so the counted calls do not depend on
        // it.
        Outcome o = start_image(u"nokaslr");
        ASSERT_TRUE(o.exited) << c.what;
        EXPECT_EQ(o.status, narrow(c.status)) << c.what;
        EXPECT_EQ(fw->console(), c.console) << c.what;
        EXPECT_EQ(fw->pages.size(), c.pages_kept) << c.what;
        EXPECT_EQ(fw->pool.size(), c.pool_kept) << c.what;
        EXPECT_FALSE(fw->boot_services_exited()) << c.what;
    }
}

TEST_P(MainRoad, ABrokenPayloadReleasesItsBufferAndGoesBack) {
    use_payload(*broken);
    Outcome o = start_image(u"nokaslr");
    ASSERT_TRUE(o.exited);
    EXPECT_EQ(o.status, narrow(EFI_LOAD_ERROR));
    EXPECT_EQ(fw->console(),
              "EFI stub: WARNING: Decompression failed: ZSTD-compressed data is corrupt\r\n" +
                  failed("Failed to decompress kernel"));
    // The record stays (the Part hands it over even here); the kernel
    // buffer went back.
    ASSERT_EQ(fw->pages.size(), 1u);
    EXPECT_EQ(fw->pages.begin()->second.type, EFI_LOADER_DATA);
    EXPECT_EQ(fw->pages.begin()->second.pages, 1u);
    auto frees = fw->calls_to("FreePages");
    ASSERT_EQ(frees.size(), 1u);
    // The buffer is already gone from the page list, so it is identified by address: without
    // randomisation it lay in the first slot, at the start of RAM.
    EXPECT_EQ(frees[0].args[0], fw->ram_base());
}

TEST_P(MainRoad, RefusedTwiceToLeaveTheMachineStops) {
    // A count of 0 makes every call fail. The first refusal is answered with one more attempt;
    // after the second the machine halts. Going back through Exit is no longer possible, since
    // once ExitBootServices has been called the firmware may already be partly shut down.
    fw->fail("ExitBootServices", EFI_INVALID_PARAMETER, 0);
    Outcome o = start_image(u"nokaslr");
    EXPECT_TRUE(o.stopped);
    EXPECT_EQ(fw->count("ExitBootServices"), 2u);
    EXPECT_EQ(fw->calls_after_exit(), 0u);
    EXPECT_EQ(fw->count("Exit"), 0u);
    EXPECT_EQ(fw->console(), "");
}

// After boot services are gone a memory table that outgrew its room keeps
// its first 128 entries, and the kernel still starts: the firmware map in
// efi_info is whole.
TEST_P(MainRoad, AMemoryTableThatOutgrowsItsRoomAfterTheExitStillBoots) {
    // Each range is 0x10 pages, or 0x10000 bytes, so the ranges touch: number 99 starts at
    // 0x730000 and ends at 0x740000. The types alternate because neighbours of one kind could be
    // merged, and the table would then stay short.
    for (size_t i = 0; i < 100; i++)
        fw->add_descriptor({i % 2 ? EFI_RESERVED_TYPE : EFI_CONVENTIONAL_MEMORY, 0x100000 + i * 0x10000, 0x10});
    // Counts map requests only: the name is tested first, so other firmware calls do not advance
    // it.
    int maps = 0;
    fw->before_call = [&](const FirmwareCall& c) {
        // The final map gains 40 ranges after the extension was sized: at
        // the fifth map request (placement and exit step read two each).
        if (c.name != "GetMemoryMap" || ++maps != 5) return;
        // Continues at 0x740000 without a gap. With these 40 the added ranges alone number 140,
        // more than the 128 entries the record holds.
        for (size_t i = 100; i < 140; i++)
            fw->add_descriptor({i % 2 ? EFI_RESERVED_TYPE : EFI_CONVENTIONAL_MEMORY, 0x100000 + i * 0x10000, 0x10});
    };
    Outcome o = start_image(u"nokaslr");
    ASSERT_TRUE(o.entered);
    EXPECT_EQ(o.bp->e820_entries, 128);
    // No extension node is handed over, so the ranges past entry 128 are missing from the memory
    // table and can be found only in the firmware map.
    EXPECT_EQ(o.bp->hdr.setup_data, 0u);
    // Each descriptor takes 48 bytes here, and the size has to cover every one of them, including
    // the 40 late ranges.
    EXPECT_EQ(o.bp->efi_info.efi_memmap_size, fw->memory_map().size() * 48);
}

TEST_P(MainRoad, ThingsThatWarnButDoNotStopTheRoad) {
    // Two independent troubles in one boot: memory acceptance returns an error, and the DXE
    // services table carries a signature that does not match. The first is printed as an error,
    // yet the road goes on.
    fw->offer_memory_accept(EFI_DEVICE_ERROR);
    fw->offer_dxe_services({}, 0x1234);
    Outcome o = start_image(u"nokaslr");
    ASSERT_TRUE(o.entered);
    EXPECT_EQ(fw->console(), "EFI stub: WARNING: Ignoring DXE services table: invalid signature\r\n"
                             "EFI stub: ERROR: Memory acceptance protocol failed\r\n");
    // A table with the wrong signature must not be called through at all.
    EXPECT_EQ(fw->count("GetMemorySpaceDescriptor"), 0u);
    auto accepts = fw->calls_to("AcceptMemory");
    ASSERT_EQ(accepts.size(), 1u);
    EXPECT_EQ(accepts[0].args.size(), 1u);   // the instance alone
}

// A loader that enters through the handover road brings its own record:
// used unchanged, with its command line and its Secure Boot byte.
TEST_P(MainRoad, TheHandoverRoadUsesTheLoadersRecord) {
    // The record and its command line are placed in the fake firmware's memory rather than on the
    // host's heap, as a loader running on that firmware would leave them.
    const u64 record = fw->world().alloc(sizeof(boot_params), 4096);
    auto* bp = fw->world().at<boot_params>(record);
    const std::string cmdline = "console=ttyS0 nokaslr from-the-loader";
    const u64 line = fw->world().place(cmdline);
    bp->hdr.cmd_line_ptr = u32(line);
    bp->ext_cmd_line_ptr = u32(line >> 32);
    // Any value but 0 counts as already decided, so the firmware's state must not replace it.
    bp->secure_boot = 2;
    bp->hdr.type_of_loader = 0x72;
    Outcome o = finish([&] { efi_stub_entry(fw->image_handle(), fw->systab(), bp); });
    ASSERT_TRUE(o.entered) << fw->console();
    EXPECT_EQ(o.bp, bp);
    EXPECT_EQ(bp->secure_boot, 2);
    EXPECT_EQ(bp->hdr.type_of_loader, 0x72);
    // The loaded image is looked up by the PE entry, which this road skips; hence no handle is
    // recorded and HandleProtocol is not called.
    EXPECT_EQ(efi_loaded_image, 0u);
    EXPECT_EQ(kernel_buffer(), fw->ram_base());   // nokaslr was read from the loader's line
    EXPECT_EQ(fw->count("HandleProtocol"), 0u);
}

// The Secure Boot byte a loader set is handed on as it is, and the firmware's
// variables are not asked (here they would say "enabled"); only 0 is
// replaced by the firmware's state.
TEST_P(MainRoad, TheLoadersSecureBootByteIsKept) {
    // The byte the loader left, the byte the kernel must receive, and whether the Secure Boot
    // variables may be read in between.
    struct Case {
        u8 loader;
        u8 handed_on;
        bool asked;
    };
    const Case cases[] = {{0, 3, true}, {1, 1, false}, {2, 2, false}, {3, 3, false}};
    for (const auto& c : cases) {
        start(GetParam());
        // Secure Boot on and setup mode off means enabled, which the record expresses as 3. The
        // loader values 1 and 2 contradict that, so overwriting them would show.
        fw->set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE_GUID, {1});
        fw->set_variable(u"SetupMode", EFI_GLOBAL_VARIABLE_GUID, {0});
        const u64 record = fw->world().alloc(sizeof(boot_params), 4096);
        auto* bp = fw->world().at<boot_params>(record);
        const u64 line = fw->world().place(std::string("nokaslr"));
        bp->hdr.cmd_line_ptr = u32(line);
        bp->ext_cmd_line_ptr = u32(line >> 32);
        bp->secure_boot = c.loader;
        Outcome o = finish([&] { efi_stub_entry(fw->image_handle(), fw->systab(), bp); });
        ASSERT_TRUE(o.entered) << fw->console();
        EXPECT_EQ(bp->secure_boot, c.handed_on) << int(c.loader);
        // The variables read, by name (the seed's own variable is read either way).
        std::vector<std::u16string> read;
        for (const auto& call : fw->calls_to("GetVariable")) {
            const std::u16string name(reinterpret_cast<const char16_t*>(call.args[0]));
            if (name != u"RandomSeed") read.push_back(name);
        }
        // The reads are expected in this order. MokSBStateRT is asked for although it was never
        // set here, and its absence leaves the state at enabled.
        const std::vector<std::u16string> all = {u"SecureBoot", u"SetupMode", u"MokSBStateRT"};
        EXPECT_EQ(read, c.asked ? all : std::vector<std::u16string>{}) << int(c.loader);
        EXPECT_EQ(fw->console(), c.asked ? "EFI stub: UEFI Secure Boot is enabled.\r\n" : "") << int(c.loader);
    }
}

TEST_P(MainRoad, TheMainRoadChecksTheSignatureToo) {
    fw->set_signature(0);
    boot_params bp{};
    // An empty record is enough: the signature is tested before any other firmware call, so Exit
    // is the only one seen.
    Outcome o = finish([&] { efi_stub_entry(fw->image_handle(), fw->systab(), &bp); });
    ASSERT_TRUE(o.exited);
    EXPECT_EQ(o.status, narrow(EFI_INVALID_PARAMETER));
    EXPECT_EQ(fw->calls.size(), 1u);
}

// What the hand-over steps found reaches the kernel, in the road's order:
// initrd, Secure Boot state, seed, event log, graphics, option ROMs.
TEST_P(MainRoad, TheHandOverStepsFillTheRecord) {
    testing_support::FakeDevices dev(*fw);
    testing_support::FakeEventLog log(*fw, true);
    dev.offer_tcg2(&log);
    std::vector<uint8_t> initrd(5000);
    for (size_t i = 0; i < initrd.size(); i++) initrd[i] = uint8_t(i * 3);
    dev.add_initrd_loader(initrd);
    fw->offer_rng(std::vector<uint8_t>(8, 0x42));
    fw->set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE_GUID, {1});
    dev.add_gop({{1024, 768, PIXEL_BGR_RESERVED_8BIT}}, 0, true, 0x80000000);
    std::vector<uint8_t> rom(1024, 0x5C);
    dev.add_pci({0x8086, 0x100e, 0x0200, 0x7, 0, 1, 2, 0, rom});
    // The initrd= option is present but the LoadFile2 device takes precedence; the bytes compared
    // below are the device's.
    Outcome o = start_image(u"nokaslr initrd=ignored");
    ASSERT_TRUE(o.entered) << fw->console();
    const boot_params& bp = *o.bp;

    const auto* table = reinterpret_cast<const tavik_efi_initrd*>(fw->config_table(TAVIK_EFI_INITRD_MEDIA_GUID));
    ASSERT_NE(table, nullptr);
    // The initrd is announced twice, in the record and in a configuration table, and both have to
    // name the same address and the true size of 5000 bytes.
    EXPECT_EQ(bp.hdr.ramdisk_image | (u64(bp.ext_ramdisk_image) << 32), table->base);
    EXPECT_EQ(bp.hdr.ramdisk_size | (u64(bp.ext_ramdisk_size) << 32), initrd.size());
    EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(table->base), initrd.data(), initrd.size()), 0);
    EXPECT_EQ(bp.secure_boot, 3);
    const auto* seed = reinterpret_cast<const tavik_efi_random_seed*>(fw->config_table(TAVIK_EFI_SEED_TABLE_GUID));
    ASSERT_NE(seed, nullptr);
    EXPECT_EQ(seed->size, 32u);
    EXPECT_EQ(bp.screen_info.lfb_width, 1024);
    EXPECT_EQ(bp.screen_info.lfb_base, 0x80000000u);
    ASSERT_NE(bp.hdr.setup_data, 0u);
    const auto* node = reinterpret_cast<const pci_setup_rom*>(bp.hdr.setup_data);
    EXPECT_EQ(node->data.type, SETUP_KIND_PCI_ROM);
    EXPECT_EQ(node->vendor, 0x8086);

    // The copied log ends with the two measurements: load options, then initrd.
    const auto* copy = reinterpret_cast<const tavik_efi_tpm_eventlog*>(fw->config_table(TAVIK_EFI_EVENT_LOG_TABLE_GUID));
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->size, log.size());
    ASSERT_EQ(dev.measurements.size(), 2u);
    EXPECT_EQ(dev.measurements[0].event[18], 0xED);
    EXPECT_EQ(dev.measurements[1].event[18], 0xEC);
    // The measurement covers the initrd at its final address, the very bytes the kernel will read.
    EXPECT_EQ(dev.measurements[1].data, table->base);

    // Reduces the call log to one name per step: repeated calls in a row collapse, so the two
    // LoadFile calls count once. A name that came back later would appear again and break the
    // comparison. QueryMode is collected too, so such a call would show up as an extra entry.
    std::vector<std::string> order;
    for (const auto& c : fw->calls)
        if (c.name == "LoadFile" || c.name == "GetVariable" || c.name == "GetRNG" || c.name == "Tcg2GetEventLog" ||
            c.name == "QueryMode" || c.name == "LocateHandle" || c.name == "GetLocation")
            if (order.empty() || order.back() != c.name) order.push_back(c.name);
    // (The Secure Boot variables and the seed's variable probe run together.)
    EXPECT_EQ(order, (std::vector<std::string>{"LoadFile", "GetVariable", "GetRNG", "Tcg2GetEventLog", "LocateHandle",
                                               "GetLocation"}));
    EXPECT_EQ(fw->console(), "EFI stub: Loaded initrd from TAVIK_EFI_INITRD_MEDIA_GUID device path\r\n"
                             "EFI stub: Measured initrd data into PCR 9\r\n"
                             "EFI stub: UEFI Secure Boot is enabled.\r\n");
}

// An empty initrd from a loader's LoadFile2 leaves the loader's own fields;
// a failing one fails the boot with the step's status.
TEST_P(MainRoad, InitrdOutcomesOnTheRoad) {
    testing_support::FakeDevices dev(*fw);
    dev.add_initrd_loader({});
    const u64 record = fw->world().alloc(sizeof(boot_params), 4096);
    auto* bp = fw->world().at<boot_params>(record);
    const u64 line = fw->world().place(std::string("nokaslr"));
    bp->hdr.cmd_line_ptr = u32(line);
    bp->ext_cmd_line_ptr = u32(line >> 32);
    // Stands for an initrd the loader has already put in memory itself; an empty answer from
    // LoadFile2 must not wipe it out.
    bp->hdr.ramdisk_image = 0x1234000;
    bp->hdr.ramdisk_size = 0x5000;
    Outcome o = finish([&] { efi_stub_entry(fw->image_handle(), fw->systab(), bp); });
    ASSERT_TRUE(o.entered) << fw->console();
    EXPECT_EQ(bp->hdr.ramdisk_image, 0x1234000u);
    EXPECT_EQ(bp->hdr.ramdisk_size, 0x5000u);
    // The table is installed even for an empty initrd, so its presence alone does not mean that
    // there is data.
    EXPECT_NE(fw->config_table(TAVIK_EFI_INITRD_MEDIA_GUID), 0u);

    start(GetParam());
    testing_support::FakeDevices failing(*fw);
    failing.add_initrd_loader(std::vector<uint8_t>(100, 1));
    // The first LoadFile call asks for the size and the second fetches the data, so this fails the
    // transfer after a buffer has been sized. The device error is turned into EFI_LOAD_ERROR. The
    // console shows the 64-bit form on both widths, while Exit receives the narrowed one.
    fw->fail("LoadFile", EFI_DEVICE_ERROR, 2);
    o = start_image(u"nokaslr");
    ASSERT_TRUE(o.exited);
    EXPECT_EQ(o.status, narrow(EFI_LOAD_ERROR));
    EXPECT_EQ(fw->console(), "EFI stub: ERROR: Failed to load initrd: 0x8000000000000001\r\n"
                             "EFI stub: ERROR: efi_stub_entry() failed!\r\n");
}

TEST_P(MainRoad, ApplePropertiesFollowTheOptionRoms) {
    testing_support::FakeDevices dev(*fw);
    fw->set_vendor(u"Apple");
    dev.add_pci({0x8086, 0x100e, 0x0200, 0x7, 0, 1, 2, 0, std::vector<uint8_t>(64, 1)});
    dev.offer_apple_properties(0x10000, {40});
    Outcome o = start_image(u"nokaslr");
    ASSERT_TRUE(o.entered) << fw->console();
    // Setup data is a linked list of physical addresses starting in the header. Each step appends
    // its nodes, so the order of the list shows the order of the steps, and an overwritten head
    // would lose the ROM.
    const auto* first = reinterpret_cast<const setup_data*>(o.bp->hdr.setup_data);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->type, SETUP_KIND_PCI_ROM);
    const auto* second = reinterpret_cast<const setup_data*>(first->next);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->type, SETUP_KIND_APPLE_PROPERTIES);
    EXPECT_EQ(second->len, 40u);
}

TEST_P(MainRoad, DisableEarlyPciDmaStopsBridgesBeforeTheLastMap) {
    testing_support::FakeDevices dev(*fw);
    const u64 bridge = dev.add_pci({0x1b36, 0x000c, 0x0604, 0x7, 0, 0, 4, 0});
    Outcome o = start_image(u"nokaslr efi=disable_early_pci_dma");
    ASSERT_TRUE(o.entered) << fw->console();
    // The word at offset 4 of PCI configuration space is the command register. Clearing bit 2, bus
    // mastering, turns 0x7 into 0x3 and leaves I/O and memory decoding on.
    EXPECT_EQ(dev.config_word(bridge, 4), 0x3);
    // Keeps the last index of each kind, so even the latest PCI write has to come before the final
    // memory map. The register check above has already shown that a write took place.
    size_t write = 0, last_map = 0;
    for (size_t i = 0; i < fw->calls.size(); i++) {
        if (fw->calls[i].name == "PciWrite") write = i;
        if (fw->calls[i].name == "GetMemoryMap") last_map = i;
    }
    EXPECT_LT(write, last_map);

    start(GetParam());
    testing_support::FakeDevices again(*fw);
    const u64 kept = again.add_pci({0x1b36, 0x000c, 0x0604, 0x7, 0, 0, 4, 0});
    // Within the comma-separated list the later word wins, so the bridge keeps bus mastering and
    // its command register stays at 0x7.
    o = start_image(u"nokaslr efi=disable_early_pci_dma,no_disable_early_pci_dma");
    ASSERT_TRUE(o.entered);
    EXPECT_EQ(again.config_word(kept, 4), 0x7);
}

// Runs each test twice, once per firmware width, and names the runs by width.
INSTANTIATE_TEST_SUITE_P(Widths, MainRoad, ::testing::Bool(), efi_testing::width_name);

}  // namespace
