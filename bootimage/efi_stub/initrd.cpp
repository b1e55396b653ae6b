/*
 * Brings the initial RAM disk into pages and publishes its base and size in a configuration table.
 * efi_fetch_initrd asks a LoadFile2 instance first and turns to the files in the load options when
 * that ends in EFI_NOT_FOUND. Those files are appended one after another to a single allocation,
 * which file_loader carries from file to file. Both ways end in publish, which takes over the
 * pages and releases them if it fails.
 */
#include "efi_stub/initrd.h"

#include "efi_stub/efi_call.h"
#include "efi_stub/memory_map.h"
#include "efi_stub/messages.h"
#include "efi_stub/options.h"
#include "efi_stub/protocols.h"
#include "efi_stub/tpm.h"
#include "extractor/memory.h"
#include "extractor/text.h"

u64 efi_dpft_protocol;

namespace {

// The vendor-media device path on which a boot loader offers the initrd.
struct __attribute__((packed)) initrd_device_path {
    // The firmware walks this as raw bytes, so the nodes must follow each other without padding.
    efi_generic_dev_path vendor;
    efi_guid_t guid;
    efi_generic_dev_path end;
};
static_assert(sizeof(initrd_device_path) == 24);
// The first node's length of 20 is its 4-byte header plus the 16-byte GUID; the end node is a bare
// header of 4.
constexpr initrd_device_path initrd_media_device_path = {
    {EFI_DEV_MEDIA, EFI_DEV_MEDIA_VENDOR, 20}, TAVIK_EFI_INITRD_MEDIA_GUID, {EFI_DEV_END_PATH, EFI_DEV_END_ENTIRE, 4}};

// Has no closing NUL, so sizeof gives exactly the 14 bytes (7 units) to match.
constexpr u16 INITRD_OPTION[] = {'i', 'n', 'i', 't', 'r', 'd', '='};

efi_status_t failed(efi_status_t status) {
    efi_log_printf(EFI_ERROR "Failed to load initrd: 0x%lx\n", status);
    return status;
}

// ---- A loader's LoadFile2 ----

// The LoadFile2 instance on the initrd device path, and what of the path
// is left after the handle's own (the end node).
efi_status_t find_initrd_loader(u64* protocol, u64* rest) {
    *rest = reinterpret_cast<u64>(&initrd_media_device_path);
    u64 handle = 0;
    efi_status_t status = efi_bs_call(EFI_MEMBER(locate_device_path), efi_arg(&EFI_LOAD_FILE2_PROTOCOL_GUID),
                                      efi_arg(rest), efi_out(&handle));
    if (status != EFI_SUCCESS) return status;
    return efi_bs_call(EFI_MEMBER(handle_protocol), efi_arg(handle), efi_arg(&EFI_LOAD_FILE2_PROTOCOL_GUID),
                       efi_out(protocol));
}

efi_status_t load_file(u64 protocol, u64 path, u64* size, u64 buffer) {
    return efi_protocol_call<efi_load_file2_protocol_t>(protocol, EFI_MEMBER(load_file), efi_arg(path), efi_arg(0),
                                                        efi_arg(size), efi_arg(buffer));
}

// An empty initrd gets no pages (a request for none is no request) and no
// second call: there is nothing to read.
efi_status_t load_through(u64 protocol, u64 path, u64 hard_limit, u64* base, u64* size) {
    u64 wanted = 0;
    // With no buffer, only EFI_BUFFER_TOO_SMALL means that wanted holds the size. Turning other
    // answers into EFI_LOAD_ERROR keeps a loader's own EFI_NOT_FOUND from being taken by
    // efi_fetch_initrd for the absence of a loader.
    if (load_file(protocol, path, &wanted, 0) != EFI_BUFFER_TOO_SMALL) return EFI_LOAD_ERROR;
    *base = 0;
    *size = wanted;
    if (wanted == 0) return EFI_SUCCESS;
    efi_status_t status = efi_alloc_pages_under(wanted, base, hard_limit);
    if (status != EFI_SUCCESS) return status;
    // The size argument is written by the call too, so it gets a copy and *size keeps the probed
    // value.
    u64 got = wanted;
    if (load_file(protocol, path, &got, *base) != EFI_SUCCESS) {
        efi_release_pages(wanted, *base);
        return EFI_LOAD_ERROR;
    }
    return EFI_SUCCESS;
}

// Owns the pages from the call on: each failure path releases them, so the caller must not. Once
// the table is installed the firmware refers to the pool block, which therefore stays allocated.
// *table is set only after that.
efi_status_t publish(u64 base, u64 size, tavik_efi_initrd** table) {
    u64 at = 0;
    efi_status_t status = efi_bs_call(EFI_MEMBER(allocate_pool), efi_arg(EFI_LOADER_DATA),
                                      efi_arg(sizeof(tavik_efi_initrd)), efi_out(&at));
    if (status != EFI_SUCCESS) {
        efi_release_pages(size, base);
        return failed(status);
    }
    auto* t = hw::phys<tavik_efi_initrd>(at);
    t->base = base;
    t->size = size;
    status = efi_bs_call(EFI_MEMBER(install_configuration_table), efi_arg(&TAVIK_EFI_INITRD_MEDIA_GUID), efi_arg(at));
    if (status != EFI_SUCCESS) {
        efi_bs_call(EFI_MEMBER(free_pool), efi_arg(at));
        efi_release_pages(size, base);
        return failed(status);
    }
    if (table) *table = t;
    return EFI_SUCCESS;
}

// ---- Files named in the load options ----

struct file_loader {
    // soft_limit is tried first and hard_limit is the fallback; see alloc_below.
    u64 soft_limit, hard_limit;
    u64 chunk;
    u64 pages;        // the current allocation, 0 when none
    // Can lag behind total when a later file fits into the last page, but both round to the same
    // number of pages, so a release still covers the whole allocation.
    u64 pages_size;   // bytes it was allocated for
    u64 total;        // bytes loaded into it
};

void close(u64 file) { efi_protocol_call<efi_file_protocol_t>(file, EFI_MEMBER(close)); }

efi_status_t open_volume(u64 fs, u64* root) {
    efi_status_t status =
        efi_protocol_call<efi_simple_file_system_protocol_t>(fs, EFI_MEMBER(open_volume), efi_out(root));
    if (status != EFI_SUCCESS) efi_log_printf(EFI_ERROR "Failed to open volume\n");
    return status;
}

// The volume a text device path names; the file path node it ends in
// replaces the name.  EFI_UNSUPPORTED without the firmware's converter,
// EFI_NOT_FOUND when the path leads to no file system.
efi_status_t volume_of_text_path(u16* name, u64* root) {
    if (!efi_dpft_protocol &&
        efi_bs_call(EFI_MEMBER(locate_protocol), efi_arg(&EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID), efi_arg(0),
                    efi_out(&efi_dpft_protocol)) != EFI_SUCCESS) {
        // Zero marks the protocol as not found, so the next file name looks for it again.
        efi_dpft_protocol = 0;
        return EFI_UNSUPPORTED;
    }
    // The converter returns a path, not a status.
    u64 path = efi_status_for_firmware(efi_call(
        efi_table_read<efi_device_path_from_text_protocol_t>(efi_dpft_protocol,
                                                             EFI_MEMBER(convert_text_to_device_path)),
        efi_arg(name)));
    if (!path) return EFI_NOT_FOUND;
    u64 handle = 0, fs = 0;
    if (efi_bs_call(EFI_MEMBER(locate_device_path), efi_arg(&EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID), efi_arg(&path),
                    efi_out(&handle)) != EFI_SUCCESS ||
        efi_bs_call(EFI_MEMBER(handle_protocol), efi_arg(handle), efi_arg(&EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID),
                    efi_out(&fs)) != EFI_SUCCESS)
        return EFI_NOT_FOUND;

    // locate_device_path has moved path beyond the nodes that belong to the file system's handle,
    // so the node left over should name the file inside that volume.
    const auto* node = hw::phys<const efi_generic_dev_path>(path);
    if (node->type != EFI_DEV_MEDIA || node->sub_type != EFI_DEV_MEDIA_FILE_PATH) {
        efi_log_printf(EFI_WARNING "Unexpected device path node type: (%x, %x)\n", node->type, node->sub_type);
        return EFI_LOAD_ERROR;
    }
    // The node's text, cut to the name buffer, always ends in a NUL.
    u32 length = *reinterpret_cast<const u16_unaligned*>(&node->length);
    // The node's length includes its own header; a length shorter than that gives 0 bytes instead
    // of wrapping around.
    u32 bytes = length > sizeof *node ? length - sizeof *node : 0;
    if (bytes > EFI_FILE_NAME_UNITS * 2) bytes = EFI_FILE_NAME_UNITS * 2;
    memcpy(name, node + 1, bytes);
    // A length of 30 leaves 26 bytes, so the NUL goes to unit 13. A length of 600 is cut to 512
    // bytes, and the NUL then replaces the last unit, 255.
    name[bytes / 2 < EFI_FILE_NAME_UNITS - 1 ? bytes / 2 : EFI_FILE_NAME_UNITS - 1] = 0;
    return open_volume(fs, root);
}

efi_status_t volume_for(u64 loaded_image, u16* name, u64* root) {
    efi_status_t status = volume_of_text_path(name, root);
    // These two statuses mean the name is no usable device path, so it is taken as a file on the
    // boot volume. Success and the remaining failures are final, such as EFI_LOAD_ERROR for a
    // wrong node type.
    if (status != EFI_UNSUPPORTED && status != EFI_NOT_FOUND) return status;
    // The volume the image was loaded from.
    u64 device = efi_table_read<efi_loaded_image_t>(loaded_image, EFI_MEMBER(device_handle));
    u64 fs = 0;
    status = efi_bs_call(EFI_MEMBER(handle_protocol), efi_arg(device), efi_arg(&EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID),
                         efi_out(&fs));
    if (status != EFI_SUCCESS) {
        efi_log_printf(EFI_ERROR "Failed to handle fs_proto\n");
        return status;
    }
    return open_volume(fs, root);
}

// Only EFI_OUT_OF_RESOURCES under the soft limit leads to a second try under the hard one. When
// the soft limit is not the lower of the two, it is skipped.
efi_status_t alloc_below(file_loader& l, u64 size, u64* at) {
    if (l.soft_limit < l.hard_limit) {
        efi_status_t status = efi_alloc_pages_under(size, at, l.soft_limit);
        if (status != EFI_OUT_OF_RESOURCES) return status;
    }
    return efi_alloc_pages_under(size, at, l.hard_limit);
}

// Room for `more` bytes after those loaded: a new allocation only when the
// total crosses into another page; what was loaded moves along.
efi_status_t make_room(file_loader& l, u64 more) {
    // Keeps the sum from overflowing, with a page to spare for rounding it up to whole pages.
    if (more > ~0ull - EFI_PAGE_SIZE - l.total) return EFI_OUT_OF_RESOURCES;
    const u64 total = l.total + more;
    // With 5000 bytes loaded, 3000 more still fit the 2 pages held, while 4000 more need a third
    // and so a new allocation.
    if (efi_pages_for(total) <= efi_pages_for(l.total)) return EFI_SUCCESS;
    u64 fresh = 0;
    efi_status_t status = alloc_below(l, total, &fresh);
    // The old allocation is still in l, for efi_load_files_from_options to release.
    if (status != EFI_SUCCESS) return status;
    if (l.pages) {
        // The copy must come before the release, and both need the old l.pages, which is replaced
        // only afterwards.
        memcpy(hw::phys<void>(fresh), hw::phys<const void>(l.pages), l.total);
        efi_release_pages(l.pages_size, l.pages);
    }
    l.pages = fresh;
    l.pages_size = total;
    return EFI_SUCCESS;
}

// Reads size bytes, advancing by what each call returns.  A call that
// succeeds with nothing before the end would be asked again without end:
// the file counts as unreadable.
efi_status_t read_whole(file_loader& l, u64 file, u64 size) {
    for (u64 done = 0; done < size;) {
        // n goes in as the bytes wanted and comes back as the bytes read, so a short read just
        // advances done by less. A file of 2.5 MiB takes at least three calls at the default chunk
        // of 1 MiB; under efi_nochunk the first call asks for the whole file.
        u64 n = size - done < l.chunk ? size - done : l.chunk;
        efi_status_t status = efi_protocol_call<efi_file_protocol_t>(file, EFI_MEMBER(read), efi_arg(&n),
                                                                     efi_arg(l.pages + l.total + done));
        if (status == EFI_SUCCESS && n == 0) status = EFI_LOAD_ERROR;
        if (status != EFI_SUCCESS) return status;
        done += n;
    }
    return EFI_SUCCESS;
}

efi_status_t load_one(file_loader& l, u64 loaded_image, u16* name) {
    u64 root = 0;
    // Has to run before the slashes are changed: it hands the untouched name to the text converter
    // and may then overwrite it with the path from the file node.
    efi_status_t status = volume_for(loaded_image, name, &root);
    if (status != EFI_SUCCESS) return status;
    // The firmware's file systems separate directories with backslashes.
    for (u16* c = name; *c; c++)
        if (*c == '/') *c = '\\';

    u64 file = 0;
    status = efi_protocol_call<efi_file_protocol_t>(root, EFI_MEMBER(open), efi_out(&file), efi_arg(name),
                                                    efi_arg64(EFI_FILE_MODE_READ), efi_arg64(0));
    if (status != EFI_SUCCESS) {
        efi_log_printf(EFI_ERROR "Failed to open file: %ls\n", name);
        close(root);
        return status;
    }
    // Declared as u64 words so that the buffer is aligned for the 64-bit fields of
    // efi_file_info_t.
    u64 info[EFI_FILE_INFO_BUFFER / sizeof(u64)];
    u64 info_size = sizeof info;
    status = efi_protocol_call<efi_file_protocol_t>(file, EFI_MEMBER(get_info), efi_arg(&EFI_FILE_INFO_GUID),
                                                    efi_arg(&info_size), efi_arg(info));
    // Each later step sets its own message right after it has run, so when status is a failure
    // error describes the step that caused it.
    const char* error = "Failed to get file info\n";
    u64 size = 0;
    if (status == EFI_SUCCESS) {
        size = reinterpret_cast<const efi_file_info_t*>(info)->file_size;
        status = make_room(l, size);
        error = "Failed to allocate memory for files\n";
    }
    if (status == EFI_SUCCESS) {
        status = read_whole(l, file, size);
        error = "Failed to read file\n";
    }
    if (status != EFI_SUCCESS) efi_log_printf(EFI_ERROR "%s", error);
    close(file);
    close(root);
    // Advances only after a complete read: read_whole uses the old total as the file's offset, and
    // a file that failed partway is not counted.
    if (status == EFI_SUCCESS) l.total += size;
    return status;
}

}  // namespace

efi_status_t efi_load_files_from_options(u64 loaded_image, const u16* option, u32 option_bytes, u64 soft_limit,
                                         u64 hard_limit, u64* base, u64* size) {
    if (!base || !size) return EFI_INVALID_PARAMETER;
    u64 options = efi_table_read<efi_loaded_image_t>(loaded_image, EFI_MEMBER(load_options));
    u32 bytes = static_cast<u32>(efi_table_read<efi_loaded_image_t>(loaded_image, EFI_MEMBER(load_options_size)));
    // Can change both the address and the length, so text and units are derived only afterwards.
    efi_unwrap_load_option(&options, &bytes);
    const u16* text = options ? hw::phys<const u16>(options) : nullptr;
    const u32 units = text ? bytes / 2 : 0;
    const u32 option_units = option_bytes / 2;

    file_loader l{soft_limit, hard_limit, efi_nochunk ? ~0ull : EFI_FILE_CHUNK, 0, 0, 0};
    efi_status_t status = EFI_SUCCESS;
    u32 at = 0;
    while (status == EFI_SUCCESS) {
        // A plain substring that at least one unit follows.
        u32 i = at;
        while (i + option_units < units && memcmp(text + i, option, option_bytes) != 0) i++;
        if (i + option_units >= units) break;

        // Leading separators are dropped: "initrd=/boot/rd.img" yields "boot/rd.img", which
        // load_one opens as "boot\rd.img" on the boot volume.
        u32 j = i + option_units;
        while (j < units && (text[j] == '/' || text[j] == '\\')) j++;
        u16 name[EFI_FILE_NAME_UNITS];
        u32 n = 0;
        while (j < units && n < EFI_FILE_NAME_UNITS - 1 && text[j] != 0 && text[j] != '\n' && text[j] != ' ')
            name[n++] = text[j++];
        name[n] = 0;
        // Normally steps over the unit that ended the name. A name cut at 255 units may have
        // stopped at an ordinary character, so the search resumes on that unit.
        at = n == EFI_FILE_NAME_UNITS - 1 ? j : j + 1;

        // An empty name ("initrd=" before the options' end or a blank)
        // names no file: the firmware would open the volume's root.
        if (n > 0) status = load_one(l, loaded_image, name);
    }
    // One failing file discards those loaded before it as well. If nothing was allocated yet,
    // pages_size is 0 and the release does nothing.
    if (status != EFI_SUCCESS) {
        efi_release_pages(l.pages_size, l.pages);
        return status;
    }
    *base = l.pages;
    *size = l.total;
    return l.total ? EFI_SUCCESS : EFI_NOT_READY;
}

efi_status_t efi_fetch_initrd(u64 loaded_image, u64 soft_limit, u64 hard_limit, tavik_efi_initrd** table) {
    if (efi_noinitrd) return EFI_SUCCESS;

    u64 base = 0, size = 0, protocol = 0, path = 0;
    efi_status_t status = find_initrd_loader(&protocol, &path);
    if (status == EFI_SUCCESS) status = load_through(protocol, path, hard_limit, &base, &size);
    if (status == EFI_SUCCESS) {
        efi_log_printf(EFI_INFO "Loaded initrd from TAVIK_EFI_INITRD_MEDIA_GUID device path\n");
        // Measuring is optional: a failure only leaves out the message, and the initrd is
        // published all the same. An empty initrd is not measured, but its table is still
        // installed with size 0.
        if (size != 0 && efi_measure_event(base, size, TPM_TAGGED_EVENT_INITRD) == EFI_SUCCESS)
            efi_log_printf(EFI_INFO "Measured initrd data into PCR 9\n");
        return publish(base, size, table);
    }
    // Other failures are not covered up by trying the load options; they go back to
    // efi_stub_entry, which gives up the start.
    if (status != EFI_NOT_FOUND) return failed(status);

    // No loader offers the initrd: the files the load options name.
    if (!loaded_image) return EFI_SUCCESS;
    status = efi_load_files_from_options(loaded_image, INITRD_OPTION, sizeof INITRD_OPTION, soft_limit, hard_limit,
                                         &base, &size);
    // EFI_NOT_READY means the options gave no bytes, which is an ordinary start without an initrd.
    // EFI_UNSUPPORTED is treated alike, and *table keeps the caller's value.
    if (status == EFI_UNSUPPORTED || status == EFI_NOT_READY) return EFI_SUCCESS;
    if (status != EFI_SUCCESS) return failed(status);
    efi_log_printf(EFI_INFO "Loaded initrd from command line option\n");
    return publish(base, size, table);
}
