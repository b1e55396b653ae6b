// A 32-bit UEFI loader of our own for tests: it starts a boot image the way
// 32-bit firmware would start an image it cannot run natively, through the
// entry that the image's .compat record names.  No program here does that.
//
// Run from the firmware's shell:  loader32.efi [-low] [-handover] FILE [OPTIONS...]
// It reads FILE from its own volume, allocates the image's full memory size
// with the protected-mode start at 16 MiB (or higher; with -low below
// 16 MiB), copies the headers and sections and clears the rest, installs a
// loaded-image protocol with OPTIONS as the load options on a new handle,
// and calls the .compat entry with that handle and the system table.  With
// -handover it calls the boot protocol's 32-bit EFI handover entry instead
// (protected-mode start + handover_offset), with a boot_params page that
// holds the image's setup header and nothing else.  Should the image return,
// it prints the status and halts.
#include <tavik/efi.h>

namespace {

using u16ptr = const char16_t*;

// ---- Firmware records not in <tavik/efi.h> (32-bit layouts) ----
constexpr efi_guid_t SIMPLE_FILE_SYSTEM_GUID =
    efi_guid(0x964e5b22, 0x6459, 0x11d2, 0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b);
constexpr efi_guid_t FILE_INFO_GUID =
    efi_guid(0x09576e92, 0x6d3f, 0x11d2, 0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b);

struct __attribute__((packed)) simple_file_system {
    u64 revision;
    u32 open_volume;
};
struct __attribute__((packed)) file_protocol {
    u64 revision;
    u32 open, close, delete_file, read, write, get_position, set_position, get_info;
};
static_assert(__builtin_offsetof(file_protocol, get_info) == 0x24);
struct __attribute__((packed)) file_info {
    u64 size, file_size, physical_size;
    u8 times[48];
    u64 attribute;
    char16_t name[128];
};

constexpr u32 ALLOCATE_MAX_ADDRESS = 1, ALLOCATE_ADDRESS = 2;
constexpr u32 LOADER_CODE = 1, LOADER_DATA = 2;
constexpr u64 FILE_MODE_READ = 1;
constexpr u32 PAGE = 4096;
constexpr u32 MiB16 = 16 << 20;
constexpr u16 PE32PLUS = 0x20B, MACHINE_X64 = 0x8664, MACHINE_I386 = 0x14C;

efi_system_table_t<u32>* st;
efi_boot_services_t<u32>* bs;

// Firmware functions in the IA-32 UEFI convention, which is cdecl.
template <typename... A>
u32 call(u32 function, A... args) {
    return reinterpret_cast<u32 (*)(A...)>(function)(args...);
}

// ---- Console ----
void print(const char* text) {
    char16_t buf[128];
    u32 n = 0;
    auto flush = [&] {
        buf[n] = 0;
        call(reinterpret_cast<efi_simple_text_output_t<u32>*>(st->con_out)->output_string, st->con_out, buf);
        n = 0;
    };
    for (; *text; text++) {
        if (*text == '\n') buf[n++] = '\r';
        buf[n++] = char16_t(u8(*text));
        if (n >= 120) flush();
    }
    flush();
}

void print_hex(u64 v) {
    char s[19] = "0x";
    int digits = 1;
    while (digits < 16 && (v >> (4 * digits))) digits++;
    for (int i = 0; i < digits; i++) s[2 + i] = "0123456789abcdef"[(v >> (4 * (digits - 1 - i))) & 0xF];
    s[2 + digits] = 0;
    print(s);
}

[[noreturn]] void stop(const char* why, u64 value) {
    print("loader32: ");
    print(why);
    print(" ");
    print_hex(value);
    print("\n");
    for (;;) asm volatile("cli; hlt");
}

// ---- Bytes ----
u32 get32(const u8* p) { return p[0] | p[1] << 8 | p[2] << 16 | u32(p[3]) << 24; }
u16 get16(const u8* p) { return u16(p[0] | p[1] << 8); }

void copy(u8* to, const u8* from, u32 n) {
    for (u32 i = 0; i < n; i++) to[i] = from[i];
}
void clear(u8* to, u32 n) {
    for (u32 i = 0; i < n; i++) to[i] = 0;
}
bool same_bytes(const u8* a, const char* b, u32 n) {
    for (u32 i = 0; i < n; i++)
        if (a[i] != u8(b[i])) return false;
    return true;
}

// ---- The command line: words of UTF-16 ----
struct words {
    u16ptr at;
    u16ptr end;
    // The next word, or an empty one at the end.
    bool next(u16ptr* start, u32* len) {
        while (at < end && *at == ' ') at++;
        *start = at;
        while (at < end && *at && *at != ' ') at++;
        *len = u32(at - *start);
        return *len != 0;
    }
};

bool word_is(u16ptr w, u32 len, const char* text) {
    u32 i = 0;
    for (; i < len && text[i]; i++)
        if (w[i] != char16_t(text[i])) return false;
    return i == len && !text[i];
}

// ---- Reading the image file from our own volume ----
u8* read_file(u32 device, u16ptr name, u32 name_len, u32* size) {
    simple_file_system* fs = nullptr;
    u32 s = call(bs->handle_protocol, device, &SIMPLE_FILE_SYSTEM_GUID, &fs);
    if (s) stop("no file system on the loader's device:", s);
    file_protocol* root = nullptr;
    s = call(fs->open_volume, fs, &root);
    if (s) stop("cannot open the volume:", s);
    static char16_t path[128];
    if (name_len >= 127) stop("file name too long:", name_len);
    for (u32 i = 0; i < name_len; i++) path[i] = name[i];
    path[name_len] = 0;
    file_protocol* file = nullptr;
    s = call(root->open, root, &file, path, FILE_MODE_READ, u64(0));
    if (s) stop("cannot open the image file:", s);
    static file_info info;
    u32 info_size = sizeof info;
    s = call(file->get_info, file, &FILE_INFO_GUID, &info_size, &info);
    if (s) stop("cannot read the file's size:", s);
    u8* bytes = nullptr;
    u32 n = u32(info.file_size);
    s = call(bs->allocate_pool, LOADER_DATA, n, &bytes);
    if (s) stop("no memory for the file:", s);
    s = call(file->read, file, &n, bytes);
    if (s || n != info.file_size) stop("cannot read the image file:", s);
    call(file->close, file);
    call(root->close, root);
    *size = n;
    return bytes;
}

// ---- The image's layout ----
struct pe_image {
    u32 image_size, headers_size;
    u32 sections, section_table;
    u32 compat_entry;   // relative address, 0 when there is none
};

pe_image parse(const u8* f, u32 size) {
    if (size < 0x400 || get16(f) != 0x5A4D) stop("not a PE image, size", size);
    u32 pe = get32(f + 0x3C);
    if (pe > size - 0x108 || get32(f + pe) != 0x4550) stop("no PE header at", pe);
    if (get16(f + pe + 4) != MACHINE_X64 || get16(f + pe + 24) != PE32PLUS) stop("not a PE32+ x64 image at", pe);
    pe_image img{};
    const u8* opt = f + pe + 24;
    img.image_size = get32(opt + 56);
    img.headers_size = get32(opt + 60);
    img.sections = get16(f + pe + 6);
    img.section_table = pe + 24 + get16(f + pe + 20);
    if (img.section_table + 40 * img.sections > size || img.headers_size > img.image_size)
        stop("section table outside the file at", img.section_table);
    for (u32 i = 0; i < img.sections; i++) {
        const u8* sec = f + img.section_table + 40 * i;
        if (!same_bytes(sec, ".compat", 8)) continue;
        u32 at = get32(sec + 20), end = at + get32(sec + 16);
        if (end > size || end < at) stop(".compat outside the file at", at);
        // Records of (type, size, machine, entry); type 0 ends the list.
        while (at + 8 <= end && f[at] != 0 && f[at + 1] >= 8) {
            if (f[at] == 1 && get16(f + at + 2) == MACHINE_I386) img.compat_entry = get32(f + at + 4);
            at += f[at + 1];
        }
    }
    if (!img.compat_entry) stop("no 32-bit entry in .compat; sections:", img.sections);
    return img;
}

// Memory for the whole image, its protected-mode start (at pm_offset) at or
// above 16 MiB, or below it when asked.
u32 allocate(u32 image_size, u32 pm_offset, bool low) {
    const u32 pages = (image_size + PAGE - 1) / PAGE;
    u64 at;
    if (low) {
        at = MiB16 - 1;
        u32 s = call(bs->allocate_pages, ALLOCATE_MAX_ADDRESS, LOADER_CODE, pages, &at);
        if (s) stop("no memory below 16 MiB:", s);
        return u32(at);
    }
    for (u64 base = MiB16 - pm_offset; base + u64(pages) * PAGE <= 0x100000000ull; base += MiB16) {
        at = base;
        if (call(bs->allocate_pages, ALLOCATE_ADDRESS, LOADER_CODE, pages, &at) == 0) return u32(at);
    }
    stop("no room for the image above 16 MiB; pages", pages);
}

efi_loaded_image_t<u32> image_record;

}  // namespace

extern "C" u32 efi_main(u32 handle, efi_system_table_t<u32>* systab) {
    st = systab;
    bs = reinterpret_cast<efi_boot_services_t<u32>*>(systab->boottime);
    efi_loaded_image_t<u32>* self = nullptr;
    u32 s = call(bs->handle_protocol, handle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &self);
    if (s) stop("no loaded-image protocol of its own:", s);

    words line{reinterpret_cast<u16ptr>(self->load_options),
               reinterpret_cast<u16ptr>(self->load_options + self->load_options_size)};
    u16ptr w;
    u32 len;
    line.next(&w, &len);   // the loader's own path
    bool low = false, handover = false;
    if (!line.next(&w, &len)) stop("usage: loader32.efi [-low] [-handover] FILE [OPTIONS...]; words", 1);
    for (;;) {
        if (word_is(w, len, "-low"))
            low = true;
        else if (word_is(w, len, "-handover"))
            handover = true;
        else
            break;
        line.next(&w, &len);
    }
    u32 file_size;
    const u8* file = read_file(self->device_handle, w, len, &file_size);
    while (line.at < line.end && *line.at == ' ') line.at++;
    u16ptr options = line.at;
    u32 options_units = 0;
    while (options + options_units < line.end && options[options_units]) options_units++;

    const pe_image img = parse(file, file_size);
    const u32 pm_offset = (u32(file[0x1F1]) + 1) * 512;
    const u32 base = allocate(img.image_size, pm_offset, low);
    u8* mem = reinterpret_cast<u8*>(base);
    clear(mem, img.image_size);
    copy(mem, file, img.headers_size);
    for (u32 i = 0; i < img.sections; i++) {
        const u8* sec = file + img.section_table + 40 * i;
        u32 vsize = get32(sec + 8), vaddr = get32(sec + 12), raw = get32(sec + 16), from = get32(sec + 20);
        u32 n = raw < vsize ? raw : vsize;
        if (vaddr > img.image_size || n > img.image_size - vaddr || from > file_size || n > file_size - from)
            stop("section outside the image:", i);
        copy(mem + vaddr, file + from, n);
    }

    // The options as the image's own, NUL-terminated.
    char16_t* opts = nullptr;
    s = call(bs->allocate_pool, LOADER_DATA, (options_units + 1) * 2, &opts);
    if (s) stop("no memory for the options:", s);
    for (u32 i = 0; i < options_units; i++) opts[i] = options[i];
    opts[options_units] = 0;
    image_record.revision = 0x1000;
    image_record.parent_handle = handle;
    image_record.system_table = reinterpret_cast<u32>(systab);
    image_record.device_handle = self->device_handle;
    image_record.load_options_size = (options_units + 1) * 2;
    image_record.load_options = reinterpret_cast<u32>(opts);
    image_record.image_base = base;
    image_record.image_size = img.image_size;
    image_record.image_code_type = LOADER_CODE;
    image_record.image_data_type = LOADER_DATA;
    u32 image_handle = 0;
    s = call(bs->install_protocol_interface, &image_handle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, 0u, &image_record);
    if (s) stop("cannot install the loaded-image protocol:", s);

    print("loader32: image at ");
    print_hex(base);
    u32 status;
    if (handover) {
        // The record as a loader of the boot protocol starts it: zero, with
        // the setup header (from 0x1F1 to the end its jump at 0x200 gives).
        const u32 header_end = 0x202 + file[0x201];
        u8* record = nullptr;
        s = call(bs->allocate_pool, LOADER_DATA, PAGE, &record);
        if (s) stop("no memory for boot_params:", s);
        clear(record, PAGE);
        copy(record + 0x1F1, file + 0x1F1, header_end - 0x1F1);
        const u32 entry = base + pm_offset + get32(file + 0x264);
        print(", entering it through the 32-bit handover entry at ");
        print_hex(entry);
        print("\n");
        status = call(entry, image_handle, reinterpret_cast<u32>(systab), reinterpret_cast<u32>(record));
    } else {
        print(", entering it through .compat at ");
        print_hex(base + img.compat_entry);
        print("\n");
        status = call(base + img.compat_entry, image_handle, reinterpret_cast<u32>(systab));
    }
    stop("the image returned", status);
}
