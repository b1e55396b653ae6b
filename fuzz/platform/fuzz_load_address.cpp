// The address choice on a hostile machine description: the e820 table or an
// EFI memory map, the setup_data chain and the command line all come from
// the input.  Whatever it is given, a chosen address must be 16 MiB-aligned,
// lie in one usable region below the limit and miss every avoided range.
#include <cstdint>
#include <cstring>
#include <vector>

#include "extractor/boot_heap.h"
#include "extractor/boot_params_ref.h"
#include "extractor/cpu_features.h"
#include "extractor/efi_tables.h"
#include "extractor/load_address.h"
#include "host/hw_fake.h"

namespace {
constexpr uint64_t ARENA = 0x7F000000;
constexpr size_t ARENA_SIZE = 0x10000;
constexpr uint64_t CMDLINE = ARENA + 0x8000;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t len) {
    if (len < 8) return 0;
    std::vector<uint8_t> arena(ARENA_SIZE, 0);
    fake_hw::reset();
    fake_hw::map_phys(ARENA, arena.data(), arena.size());
    boot_params bp{};
    boot_params_ref = &bp;
    cpu_features_probed = 0;
    boot_cpu_features = {};
    load_choice = {};
    boot_heap_state = {};
    boot_heap_setup();
    fake_hw::cpuid_answers[{0, 0}] = {1, 0, 0, 0};
    fake_hw::cpuid_answers[{1, 0}] = {0, 0, 1u << 30, 0};
    uint64_t rnd;
    std::memcpy(&rnd, data, 8);
    fake_hw::rdrand = [rnd](uint64_t* v) {
        *v = rnd;
        return true;
    };
    data += 8;
    len -= 8;

    // Layout of the rest: flags, then map bytes, setup_data bytes and the
    // command line, split at lengths given by the flags.
    if (len < 4) return 0;
    const bool efi = data[0] & 1;
    const size_t map_len = std::min<size_t>(data[1] * 20u, len - 4);
    const size_t sd_len = std::min<size_t>(data[2] * 8u, len - 4 - map_len);
    const uint32_t stride = 40 + (data[3] & 15);
    const uint8_t* map = data + 4;
    const uint8_t* sd = map + map_len;
    const uint8_t* line = sd + sd_len;
    const size_t line_len = std::min<size_t>(len - 4 - map_len - sd_len, 0x7000);

    std::vector<std::pair<uint64_t, uint64_t>> usable;
    if (efi) {
        std::memcpy(arena.data(), map, std::min<size_t>(map_len, 0x4000));
        bp.efi_info.efi_loader_signature = EFI64_LOADER_SIGNATURE;
        bp.efi_info.efi_memmap = ARENA;
        bp.efi_info.efi_memdesc_size = stride;
        bp.efi_info.efi_memmap_size = static_cast<uint32_t>(std::min<size_t>(map_len, 0x4000));
        for (size_t off = 0; off + sizeof(efi_memory_desc_t) <= bp.efi_info.efi_memmap_size; off += stride) {
            efi_memory_desc_t d;
            std::memcpy(&d, arena.data() + off, sizeof(d));
            if (d.type == 7 || d.type == 15) usable.push_back({u64(d.phys_addr), u64(d.num_pages) * 4096});
        }
    } else {
        size_t n = std::min<size_t>(map_len / 20, E820_MAX_ENTRIES_BOOT_PARAMS);
        std::memcpy(bp.e820_table, map, n * 20);
        bp.e820_entries = static_cast<uint8_t>(n);
        for (size_t i = 0; i < n; i++) {
            boot_e820_entry e = bp.e820_table[i];
            if (e.type == E820_TYPE_RAM) usable.push_back({u64(e.addr), u64(e.size)});
        }
    }

    // setup_data nodes at 0x4000 + 0x100 * k; next pointers from the input,
    // so chains may loop or run on.
    if (sd_len >= 8) {
        bp.hdr.setup_data = ARENA + 0x4000;
        for (size_t k = 0; k * 8 + 8 <= sd_len && k < 64; k++) {
            uint8_t* node = arena.data() + 0x4000 + 0x100 * k;
            uint8_t b[8];
            std::memcpy(b, sd + 8 * k, 8);
            uint64_t next = (b[0] & 0x80) ? 0 : ARENA + 0x4000 + 0x100 * (b[0] % 64);
            uint32_t type = (b[1] & 1) ? SETUP_KIND_INDIRECT : b[1];
            uint32_t slen = b[2];
            std::memcpy(node, &next, 8);
            std::memcpy(node + 8, &type, 4);
            std::memcpy(node + 12, &slen, 4);
            setup_indirect ind{b[3] & 1 ? SETUP_KIND_INDIRECT : 1u, 0, uint64_t(b[4]) << 24, uint64_t(b[5]) << 28};
            std::memcpy(node + 16, &ind, sizeof(ind));
        }
    }

    std::memcpy(arena.data() + 0x8000, line, line_len);
    bp.hdr.cmd_line_ptr = static_cast<uint32_t>(CMDLINE);

    const u64 before = 0x1000000, image = 0x6A00000;
    u64 output = before, virt = 0x1000000;
    pick_load_addresses(reinterpret_cast<const void*>(before), &output, image, &virt);

    if (virt % 0x1000000 || virt < 0x1000000 || virt + image > 0x40000000) {
        if (!(virt == 0x1000000)) __builtin_trap();
    }
    if (output != before) {
        if (output % 0x1000000 || output + image > load_choice.mem_limit || output < 0x1000000) __builtin_trap();
        bool inside = false;
        for (auto [s, z] : usable) {
            u64 end = s + z < s ? ~0ull : s + z;   // a region whose end wraps ends at the top
            inside = inside || (s <= output && output + image <= end);
        }
        if (!inside) __builtin_trap();
        for (const mem_range& a : load_choice.avoid_ranges)
            if (a.size && a.start < output + image && output < a.start + a.size && a.start + a.size > a.start)
                __builtin_trap();
    }
    if (boot_heap_state.heap_live_count != 0) __builtin_trap();
    fake_hw::reset();
    return 0;
}
