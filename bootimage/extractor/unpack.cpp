#include "extractor/unpack.h"

#include "extractor/boot_heap.h"
#include "extractor/console.h"
#include "extractor/memory.h"
#include "extractor/zstd_api.h"

namespace {

constexpr u32 ELF_MAGIC = 0x464C457F;
constexpr u32 ELF_HEADER_SIZE = 64;
constexpr u32 ELF_PHDR_SIZE = 56;
constexpr u32 PT_LOAD = 1;
constexpr u64 ALIGN_2M_MASK = (1ull << 21) - 1;

struct elf64_header {
    u32 magic;
    u8 ident_rest[12];
    u16 e_type;
    u16 e_machine;
    u32 e_version;
    u64 e_entry;
    u64 e_phoff;
    u64 e_shoff;
    u32 e_flags;
    u16 e_ehsize;
    u16 e_phentsize;
    u16 e_phnum;
    u16 e_shentsize;
    u16 e_shnum;
    u16 e_shstrndx;
};
static_assert(sizeof(elf64_header) == ELF_HEADER_SIZE);
static_assert(offsetof(elf64_header, e_entry) == 0x18);
static_assert(offsetof(elf64_header, e_phoff) == 0x20);
static_assert(offsetof(elf64_header, e_phnum) == 0x38);

struct elf64_phdr {
    u32 p_type;
    u32 p_flags;
    u64 p_offset;
    u64 p_vaddr;
    u64 p_paddr;
    u64 p_filesz;
    u64 p_memsz;
    u64 p_align;
};
static_assert(sizeof(elf64_phdr) == ELF_PHDR_SIZE);

const char* const MSG_NOT_ELF = "Kernel is not a valid ELF file";
const char* const MSG_CORRUPT = "ZSTD-compressed data is corrupt";
const char* const MSG_DCTX = "Out of memory while allocating zstd_dctx";

u64 round_up_2m(u64 v) { return (v + ALIGN_2M_MASK) & ~ALIGN_2M_MASK; }

// [offset, offset + len) lies inside [0, limit), without overflow.
bool span_within(u64 offset, u64 len, u64 limit) {
    return offset <= limit && len <= limit - offset;
}

// Decompresses the frame into output; returns its length, or UNPACK_FAILED
// after the callback was told why.
u64 decompress(const packed_payload& p, u64 output, unpack_error_fn error) {
    u64 capacity = p.unpacked_kernel_size ? p.unpacked_kernel_size : ~0ull - output;
    void* block = heap_alloc(ZSTD_DCTX_SIZE);
    if (!block) {
        error(MSG_DCTX);
        return UNPACK_FAILED;
    }
    ZSTD_DCtx* dctx = ZSTD_initStaticDCtx(block, ZSTD_DCTX_SIZE);
    if (!dctx) {
        error(MSG_DCTX);
        heap_free(block);
        return UNPACK_FAILED;
    }
    size_t frame = ZSTD_findFrameCompressedSize(p.packed_kernel, p.packed_kernel_size);
    if (ZSTD_isError(frame)) {
        report_zstd_error(frame, error);
        heap_free(block);
        return UNPACK_FAILED;
    }
    size_t length = ZSTD_decompressDCtx(dctx, reinterpret_cast<void*>(output), capacity,
                                        p.packed_kernel, frame);
    heap_free(block);
    if (ZSTD_isError(length)) {
        report_zstd_error(length, error);
        return UNPACK_FAILED;
    }
    // A frame that unpacks to less than the build says would leave the ELF
    // stage reading stale bytes as the relocation list.
    if (p.unpacked_kernel_size && length != p.unpacked_kernel_size) {
        error(MSG_CORRUPT);
        return UNPACK_FAILED;
    }
    return length;
}

// The output buffer the callers guarantee.
u64 buffer_size(const packed_payload& p, u64 length) {
    u64 size = p.unpacked_kernel_size > p.kernel_mem_size ? p.unpacked_kernel_size : p.kernel_mem_size;
    return round_up_2m(size ? size : length);
}

void place_segments(const packed_payload& p, u64 output, u64 length, const elf64_header& eh) {
    u64 phdr_bytes = u64(eh.e_phnum) * ELF_PHDR_SIZE;
    if (!span_within(eh.e_phoff, phdr_bytes, length)) boot_error(MSG_NOT_ELF);
    auto* phdrs = static_cast<elf64_phdr*>(heap_alloc(static_cast<s32>(phdr_bytes)));
    if (!phdrs) boot_error("Failed to allocate space for phdrs");
    memcpy(phdrs, reinterpret_cast<const void*>(output + eh.e_phoff), phdr_bytes);

    const u64 buffer = buffer_size(p, length);
    // The kernel is entered at e_entry as a physical address: it must fall
    // inside bytes a segment placed, or the jump lands in garbage.
    bool entry_placed = false;
    for (u32 i = 0; i < eh.e_phnum; i++) {
        const elf64_phdr& ph = phdrs[i];
        if (ph.p_type != PT_LOAD) continue;
        if (ph.p_align & ALIGN_2M_MASK) boot_error("Alignment of LOAD segment isn't multiple of 2MB");
        if (!span_within(ph.p_offset, ph.p_filesz, length) || ph.p_paddr < kernel_phys_base ||
            !span_within(ph.p_paddr - kernel_phys_base, ph.p_filesz, buffer))
            boot_error(MSG_NOT_ELF);
        memmove(reinterpret_cast<void*>(output + (ph.p_paddr - kernel_phys_base)),
                reinterpret_cast<const void*>(output + ph.p_offset), ph.p_filesz);
        if (eh.e_entry >= ph.p_paddr && eh.e_entry - ph.p_paddr < ph.p_filesz) entry_placed = true;
    }
    heap_free(phdrs);
    if (!entry_placed) boot_error(MSG_NOT_ELF);
}

enum class reloc_run { bits32, inverse32, bits64 };

// Walks the three zero-terminated runs backwards from the last word of the
// unpacked content.  A list that lacks its zero words ends with the message
// of the run being read, never with a read below the output buffer.
void apply_relocations(const packed_payload& p, u64 output, u64 length, u64 delta) {
    const u64 map = output - kernel_virt_base;
    // Targets may reach the start of the zero-initialised area, and no
    // further than the last word of the buffer.
    const u64 last = buffer_size(p, length) - 8;
    const u64 low = output, high = output + (p.kernel_bss_offset < last ? p.kernel_bss_offset : last);
    u64 at = output + length - 4;
    const char* msg[] = {"32-bit relocation outside of kernel!\n",
                         "inverse 32-bit relocation outside of kernel!\n",
                         "64-bit relocation outside of kernel!\n"};
    for (int run = 0; run < 3; run++) {
        for (;;) {
            if (at < output) boot_error(msg[run]);
            s32 word = static_cast<s32>(*reinterpret_cast<const u32_unaligned*>(at));
            at -= 4;
            if (word == 0) break;
            u64 target = static_cast<u64>(static_cast<s64>(word)) + map;
            if (target < low || target > high) boot_error(msg[run]);
            switch (static_cast<reloc_run>(run)) {
            case reloc_run::bits32:
                *reinterpret_cast<u32_unaligned*>(target) += static_cast<u32>(delta);
                break;
            case reloc_run::inverse32:
                *reinterpret_cast<u32_unaligned*>(target) -= static_cast<u32>(delta);
                break;
            case reloc_run::bits64:
                *reinterpret_cast<u64_unaligned*>(target) += delta;
                break;
            }
        }
    }
}

}  // namespace

int report_zstd_error(size_t result, unpack_error_fn error) {
    const char* text;
    switch (ZSTD_getErrorCode(result)) {
    case ZSTD_error_memory_allocation:
        text = "ZSTD decompressor ran out of memory";
        break;
    case ZSTD_error_prefix_unknown:
        text = "Input is not in the ZSTD format (wrong magic bytes)";
        break;
    case ZSTD_error_corruption_detected:
    case ZSTD_error_checksum_wrong:
    case ZSTD_error_dstSize_tooSmall:
        text = MSG_CORRUPT;
        break;
    default:
        text = "ZSTD-compressed data is probably corrupt";
        break;
    }
    error(text);
    return -1;
}

u64 unpack_payload(const packed_payload& p, u64 output, u64 virt_addr, unpack_error_fn error) {
    if (boot_heap_state.heap_start == 0) boot_heap_setup();

    u64 length = decompress(p, output, error);
    if (length == UNPACK_FAILED) return UNPACK_FAILED;

    // Header and program headers are copied out first: placing the
    // segments may overwrite them.
    if (length < ELF_HEADER_SIZE) boot_error(MSG_NOT_ELF);
    elf64_header eh;
    memcpy(&eh, reinterpret_cast<const void*>(output), sizeof(eh));
    if (eh.magic != ELF_MAGIC) boot_error(MSG_NOT_ELF);
    place_segments(p, output, length, eh);

    u64 entry = eh.e_entry - kernel_phys_base;
    u64 delta = virt_addr - kernel_phys_base;
    if (delta == 0) return entry;
    apply_relocations(p, output, length, delta);
    return entry;
}

u64 unpack_kernel_image(u64 output, u64 virt_addr, unpack_error_fn error) {
    return unpack_payload(image_payload(), output, virt_addr, error);
}
