/*
 * Chooses random places for the kernel. efi_kaslr_seed mixes the firmware's random numbers with
 * the stub's own, derives the virtual offset from the upper half of the seed and returns the seed,
 * its lower half zeroed when physical randomisation is off. efi_alloc_random_placement counts the
 * aligned slots in a private copy of the memory map, picks one by number and allocates exactly
 * that address.
 */
#include "efi_stub/placement.h"

#include "efi_stub/efi_call.h"
#include "efi_stub/memory_map.h"
#include "efi_stub/messages.h"
#include "extractor/boot_random.h"
#include "extractor/efi_soft_reserve.h"
#include "extractor/memory.h"
#include "extractor/payload.h"
#include "extractor/text.h"

const char* efi_kaslr_override_option;

namespace {

// "American Megatrends" and its terminating zero as UTF-16.
constexpr u16 AMI_VENDOR[] = {'A', 'm', 'e', 'r', 'i', 'c', 'a', 'n', ' ', 'M',
                              'e', 'g', 'a', 't', 'r', 'e', 'n', 'd', 's', 0};
constexpr u32 AMI_KASLR_LAST_REVISION = 0x20000;   // UEFI 2.0

// The comparison includes the terminating zero, 20 units or 40 bytes, so a longer vendor name with
// the same beginning does not match.
bool old_ami_firmware() {
    if (efi_systab_read(EFI_MEMBER(hdr.revision)) > AMI_KASLR_LAST_REVISION) return false;
    u64 vendor = efi_systab_read(EFI_MEMBER(fw_vendor));
    return vendor && memcmp(hw::phys<const void>(vendor), AMI_VENDOR, sizeof AMI_VENDOR) == 0;
}

// Slots of align bytes for size bytes inside the descriptor, clipped to
// [lowest, highest]; first receives the first slot's address.
u64 slots_in(const efi_memory_desc_t& d, u64 size, u64 align, u64 lowest, u64 highest, u64* first) {
    // Drops empty descriptors and those whose end would wrap past 64 bits, which keeps the sum on
    // the next line valid.
    if (d.num_pages == 0 || d.num_pages > (~d.phys_addr >> 12)) return 0;
    u64 end = d.phys_addr + d.num_pages * EFI_PAGE_SIZE - 1;
    if (end > highest) end = highest;
    if (end < size) return 0;
    u64 start = d.phys_addr > lowest ? d.phys_addr : lowest;
    if (start > ~0ull - (align - 1)) return 0;
    *first = (start + align - 1) & ~(align - 1);
    // Highest aligned start that still leaves room for size. For memory from 0x100000 to 0x7FFFFF
    // with size, align and lowest all 0x200000, first is 0x200000 and last 0x600000, which makes 3
    // slots.
    u64 last = (end - size + 1) & ~(align - 1);
    if (last < *first) return 0;
    return (last - *first) / align + 1;
}

bool usable(const efi_memory_desc_t& d) {
    // Only free memory qualifies, since the slot is later claimed by address; memory that may be
    // unplugged is left out.
    if (d.type != EFI_CONVENTIONAL_MEMORY || (d.attribute & EFI_MEMORY_HOT_PLUGGABLE)) return false;
    return !((d.attribute & EFI_MEMORY_SP) && efi_honours_soft_reserve());
}

}  // namespace

efi_status_t efi_rng_read(u64 size, void* buffer) {
    u64 rng = 0;
    efi_status_t status =
        efi_bs_call(EFI_MEMBER(locate_protocol), efi_arg(&EFI_RNG_PROTOCOL_GUID), efi_arg(0), efi_out(&rng));
    if (status != EFI_SUCCESS) return status;
    return efi_protocol_call<efi_rng_protocol_t>(rng, EFI_MEMBER(get_rng), efi_arg(0), efi_arg(size), efi_arg(buffer));
}

u64 efi_kaslr_seed(boot_params* bp, u64* virt_offset) {
    u64 seed = 0;
    efi_rng_read(sizeof seed, &seed);   // without the protocol the seed rests on the routine below
    seed ^= boot_random_u64("EFI");

    u64 range = EFI_KASLR_WINDOW_END - image_payload().kernel_mem_size;
    // The upper half of the seed scales range: 0x80000000 there adds half of it. Clearing the
    // lower half further down therefore leaves the virtual offset as it is.
    u64 offset = kernel_phys_base + ((range * (seed >> 32)) >> 32);
    *virt_offset = offset & ~(EFI_KERNEL_ALIGNMENT - 1);

    if (old_ami_firmware()) {
        efi_log_printf(EFI_DEBUG "AMI firmware v2.0 or older detected - disabling physical KASLR\n");
        seed &= ~0xFFFFFFFFull;
    } else if (efi_kaslr_override_option) {
        efi_log_printf(EFI_INFO "%s detected on the kernel command line - disabling physical KASLR\n",
                       efi_kaslr_override_option);
        seed &= ~0xFFFFFFFFull;
    }
    bp->hdr.loadflags |= BOOT_LF_RANDOMIZED;
    return seed;
}

efi_status_t efi_alloc_random_placement(u64 size, u64 align, u64* address, u32 random, u32 type, u64 lowest,
                                        u64 highest) {
    efi_memmap_buffer* m;
    efi_status_t status = efi_fetch_memory_map(&m, false);
    if (status != EFI_SUCCESS) return status;

    // align must be a power of two, because slots_in rounds with masks.
    if (align < EFI_PAGE_SIZE) align = EFI_PAGE_SIZE;
    if (lowest == 0) lowest = align;   // address 0 is never chosen
    size = (size + EFI_PAGE_SIZE - 1) & ~(EFI_PAGE_SIZE - 1);

    // Each descriptor's slot count is kept in its virt_addr: the map is our
    // private copy.
    u64 total = 0, mirrored = 0, first = 0;
    // A stride shorter than a descriptor is no map (and 0 would never end).
    const u64 map_size = m->desc_size >= sizeof(efi_memory_desc_t) ? m->map_size : 0;
    for (u64 at = 0; at < map_size; at += m->desc_size) {
        efi_memory_desc_t* d = efi_memmap_desc(m, at);
        d->virt_addr = usable(*d) ? slots_in(*d, size, align, lowest, highest, &first) : 0;
        total += d->virt_addr;
        if (d->attribute & EFI_MEMORY_MORE_RELIABLE) mirrored += d->virt_addr;
    }
    // As soon as one slot lies in more reliable memory, the choice is confined to such memory, and
    // the second loop skips the other descriptors to match this total.
    if (mirrored > 0) total = mirrored;

    // Scales random to a slot number below total: with 3 slots, 0x80000000 gives 1, the second
    // slot.
    u64 target = (total * random) >> 32;
    status = EFI_OUT_OF_RESOURCES;
    for (u64 at = 0; total > 0 && at < map_size; at += m->desc_size) {
        efi_memory_desc_t* d = efi_memmap_desc(m, at);
        if (mirrored > 0 && !(d->attribute & EFI_MEMORY_MORE_RELIABLE)) continue;
        // Walks down to the descriptor holding the slot; one with 0 slots is passed over even when
        // target is 0.
        if (target >= d->virt_addr) {
            target -= d->virt_addr;
            continue;
        }
        // virt_addr kept only the count, and first belongs to the last usable descriptor counted,
        // so the first slot's address is worked out again.
        slots_in(*d, size, align, lowest, highest, &first);
        u64 chosen = first + target * align;
        status = efi_bs_call(EFI_MEMBER(allocate_pages), efi_arg(EFI_ALLOCATE_ADDRESS), efi_arg(type),
                             efi_arg(size / EFI_PAGE_SIZE), efi_arg(&chosen));
        if (status == EFI_SUCCESS) *address = chosen;
        break;   // one attempt: no other slot is tried
    }
    efi_bs_call(EFI_MEMBER(free_pool), efi_arg(m));
    return status;
}
