// The memory table made from a hostile final memory map: any stride, any
// count, any extension room.  Whatever the map, the conversion stays inside
// the map and the extension, and what it reports adds up: on success every
// byte of the converted descriptors is in the table or the extension.
#include <cstdint>
#include <cstring>
#include <vector>

#include <tavik/boot_params.h>

#include "efi_stub/memory_table.h"
#include "efi_stub/options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t len) {
    if (len < 3) return 0;
    const u32 stride = data[0] < 0x80 ? 48 : data[0] < 0xC0 ? 40 : data[0];
    const u32 extension_entries = data[1] % 64;
    efi_nosoftreserve = data[2] & 1;
    data += 3;
    len -= 3;

    std::vector<uint8_t> map(data, data + len);
    boot_params bp{};
    const u64 at = reinterpret_cast<u64>(map.data());
    bp.efi_info.efi_memmap = static_cast<u32>(at);
    bp.efi_info.efi_memmap_hi = static_cast<u32>(at >> 32);
    bp.efi_info.efi_memdesc_size = stride;
    bp.efi_info.efi_memmap_size = static_cast<u32>(len);
    const u64 extension_size = extension_entries ? sizeof(setup_data) + 20 * extension_entries : 0;
    std::vector<uint8_t> extension(extension_size);
    const u64 ext = extension_size ? reinterpret_cast<u64>(extension.data()) : 0;

    efi_status_t status = efi_convert_memory_map(&bp, ext, extension_size);
    if (bp.e820_entries > E820_MAX_ENTRIES_BOOT_PARAMS) __builtin_trap();
    if (status != EFI_SUCCESS) {
        if (status != EFI_BUFFER_TOO_SMALL || bp.e820_entries != E820_MAX_ENTRIES_BOOT_PARAMS) __builtin_trap();
        return 0;
    }

    // Bytes in, bytes out (modulo 2^64, as the conversion adds them).
    u64 in = 0, out = 0;
    for (size_t off = 0; stride >= sizeof(efi_memory_desc_t) && off + stride <= len; off += stride) {
        efi_memory_desc_t d;
        std::memcpy(&d, map.data() + off, sizeof d);
        if (d.type <= EFI_UNACCEPTED_MEMORY) in += d.num_pages * 4096;
    }
    for (u32 i = 0; i < bp.e820_entries; i++) out += bp.e820_table[i].size;
    if (bp.hdr.setup_data) {
        if (bp.hdr.setup_data != ext) __builtin_trap();
        const auto* sd = reinterpret_cast<const setup_data*>(extension.data());
        if (sd->type != SETUP_KIND_E820_EXTENSION || sd->len % 20 || sd->len + sizeof(setup_data) > extension_size)
            __builtin_trap();
        for (u32 i = 0; i < sd->len / 20; i++) {
            boot_e820_entry e;
            std::memcpy(&e, sd->data + 20 * i, sizeof e);
            out += e.size;
        }
    }
    if (in != out) __builtin_trap();
    return 0;
}
