// A UEFI application that starts the boot image (probe.efi on its own
// volume) inside firmware it has first given fakes of protocols OVMF lacks.
// Its command line: the fakes to install, separated by commas (apple, cc,
// uga), then the image's load options.  The shell hands over the program's
// own name first.
#include "fakes.h"
#include "firmware.h"

using namespace harness;

namespace {

constexpr efi_guid_t SIMPLE_FILE_SYSTEM_GUID =
    efi_guid(0x964e5b22, 0x6459, 0x11d2, 0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b);
constexpr u16 IMAGE_NAME[] = {'p', 'r', 'o', 'b', 'e', '.', 'e', 'f', 'i', 0};
constexpr u64 IMAGE_ROOM = 16ull << 20;

struct file_protocol {
    u64 revision;
    u64 open, close, remove, read;
};
struct simple_file_system_protocol {
    u64 revision;
    u64 open_volume;
};

bool word_is(const u16* w, u32 n, const char* name) {
    u32 i = 0;
    for (; i < n && name[i]; i++)
        if (w[i] != static_cast<u8>(name[i])) return false;
    return i == n && !name[i];
}

// Installs the fakes the list names; false on an unknown name.
bool install_fakes(const u16* list, u32 n) {
    for (u32 at = 0; at < n;) {
        u32 end = at;
        while (end < n && list[end] != ',') end++;
        if (word_is(list + at, end - at, "apple"))
            fake_apple();
        else if (word_is(list + at, end - at, "cc"))
            fake_cc_measurement();
        else if (word_is(list + at, end - at, "uga"))
            fake_uga();
        else
            return false;
        at = end + 1;
    }
    return true;
}

// Reads the image from the volume the harness came from; its size or 0.
u64 read_image(u64 device, u64 buffer) {
    simple_file_system_protocol* fs = nullptr;
    file_protocol* root = nullptr;
    file_protocol* file = nullptr;
    if (call(bs()->handle_protocol, device, &SIMPLE_FILE_SYSTEM_GUID, &fs) != EFI_SUCCESS ||
        call(fs->open_volume, fs, &root) != EFI_SUCCESS)
        return 0;
    u64 size = IMAGE_ROOM;
    const bool opened = call(root->open, root, &file, IMAGE_NAME, u64(1), u64(0)) == EFI_SUCCESS;
    const bool read = opened && call(file->read, file, &size, buffer) == EFI_SUCCESS;
    if (opened) call(file->close, file);
    call(root->close, root);
    return read ? size : 0;
}

efi_status_t fail(const char* why, efi_status_t status) {
    print("harness: ");
    print(why);
    print("\n");
    return status;
}

}  // namespace

extern "C" EFIAPI efi_status_t efi_main(u64 image, efi_system_table_64_t* system_table) {
    st = system_table;
    efi_loaded_image_t<u64>* self = nullptr;
    if (call(bs()->handle_protocol, image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &self) != EFI_SUCCESS)
        return fail("no loaded image", EFI_LOAD_ERROR);
    const u16* text = reinterpret_cast<const u16*>(self->load_options);
    const u32 n = self->load_options_size / 2;
    // Program name, fakes, then the options (as they are, to their end).
    u32 at = 0;
    while (at < n && text[at] != ' ') at++;
    while (at < n && text[at] == ' ') at++;
    const u32 list = at;
    while (at < n && text[at] != ' ' && text[at] != 0) at++;
    if (!install_fakes(text + list, at - list)) return fail("unknown fake", EFI_INVALID_PARAMETER);
    if (at < n) at++;
    u32 options_end = at;
    while (options_end < n && text[options_end] != 0) options_end++;

    const u64 buffer = allocate(IMAGE_ROOM);
    const u64 size = buffer ? read_image(self->device_handle, buffer) : 0;
    if (!size) return fail("cannot read probe.efi", EFI_LOAD_ERROR);
    u64 child = 0;
    efi_status_t status = call(bs()->load_image, u64(0), image, u64(0), buffer, size, &child);
    if (status != EFI_SUCCESS) return fail("LoadImage refused the image", status);
    efi_loaded_image_t<u64>* loaded = nullptr;
    if (call(bs()->handle_protocol, child, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &loaded) != EFI_SUCCESS)
        return fail("the image has no loaded-image protocol", EFI_LOAD_ERROR);
    loaded->load_options = reinterpret_cast<u64>(text + at);
    loaded->load_options_size = (options_end - at) * 2;
    print("harness: starting the image\n");
    status = call(bs()->start_image, child, static_cast<u64*>(nullptr), static_cast<u64*>(nullptr));
    return fail("the image returned", status);
}
