// The frame buffer handed to the kernel proper in screen_info: the
// Graphics Output Protocol, with the mode "video=efifb:..." asks for, else
// UGA's resolution.  Nothing here can fail the boot.
#pragma once
#include <tavik/boot_params.h>
#include <tavik/efi.h>

#include "efi_stub/protocols.h"

enum class efi_video_request : u32 { none = 0, mode = 1, resolution = 2, best = 3, list = 4 };

// The parsed "video=efifb:" option; each recognised item overwrites it.
struct efi_video_option_t {
    efi_video_request kind;
    u32 mode_or_width;   // mode: its number; resolution: the width
    u32 height;
    s32 format;          // -1 any, 0 red-green-blue, 1 blue-green-red
    u8 depth;            // bits per pixel, 0 any
};
extern efi_video_option_t efi_video_option;

constexpr u8 VIDEO_TYPE_EFI = 0x70;
constexpr u32 VIDEO_CAPABILITY_SKIP_QUIRKS = 1;
constexpr u32 VIDEO_CAPABILITY_64BIT_BASE = 2;
constexpr u64 EFI_MODE_LIST_WAIT_US = 10000000;

// text is what follows "efifb:".
void efi_scan_video_option(const char* text);

bool str_has_prefix(const char* s, const char* prefix);
// 32 for every format but the bit mask, whose depth spans its masks.
u8 gop_pixel_depth(s32 format, const u32 masks[4]);
void gop_mask_pos_size(u32 mask, u8* position, u8* size);

// The main road's graphics step: screen_info is zeroed first.
void efi_setup_graphics(screen_info& si);
efi_status_t efi_pick_graphics_mode(screen_info& si, const efi_guid_t& gop_guid, u64 handles_size);
void efi_setup_uga(screen_info& si);

// Waits for a key or the time; EFI_TIMEOUT when the time ran out first.
efi_status_t efi_wait_key_or_timeout(u64 microseconds, efi_input_key_t* key);
