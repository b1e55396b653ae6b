// Video mode selection: the mode numbers, the three cards (VGA, VESA, BIOS)
// with their mode lists, and the state the cards share with the selection.
#pragma once
#include <tavik/types.h>

struct setup_mode_info {
    u16 id;     // mode number
    u16 cols;   // characters, or pixels for graphics
    u16 rows;
    u16 depth;  // bits per pixel; 0 = text
};
static_assert(sizeof(setup_mode_info) == 8);

struct setup_video_card {
    const char* label;
    int (*activate)(const setup_mode_info* mode);
    int (*enumerate)();
    const setup_mode_info* mode_list;
    int mode_count;
    int scan_only;    // 1: listed only after the user asks for "scan"
    u16 raw_first;    // numbers the card tries even when not listed
    u16 raw_count;
};

constexpr int SETUP_VIDEO_CARDS = 3;
extern setup_video_card setup_video_cards[SETUP_VIDEO_CARDS];

constexpr u16 SETUP_VMODE_NORMAL = 0xFFFF;
constexpr u16 SETUP_VMODE_EXTENDED = 0xFFFE;
constexpr u16 SETUP_VMODE_ASK = 0xFFFD;
constexpr u16 SETUP_VMODE_CURRENT = 0x0F04;
constexpr u16 SETUP_VMODE_80X25 = 0x0F00;
constexpr u16 SETUP_VMODE_8PIXEL = 0x0F01;
constexpr u16 SETUP_VMODE_80X43 = 0x0F02;
constexpr u16 SETUP_VMODE_80X28 = 0x0F03;
constexpr u16 SETUP_VMODE_80X30 = 0x0F05;
constexpr u16 SETUP_VMODE_80X34 = 0x0F06;
constexpr u16 SETUP_VMODE_80X60 = 0x0F07;
constexpr u16 SETUP_VMODE_BIOS = 0x0100;
constexpr u16 SETUP_VMODE_VESA = 0x0200;
constexpr u16 SETUP_VMODE_RECALC = 0x8000;
constexpr u32 SETUP_VMODE_SCAN = 0x1CCB7;  // what the menu entry reads for "scan"

enum : int { SETUP_ADAPTER_CGA = 0, SETUP_ADAPTER_EGA = 1, SETUP_ADAPTER_VGA = 2 };

struct setup_video_state {
    int adapter;
    int force_cols, force_rows;
    int graphics_active;
    int restore_pending;
    u16 text_segment;
    bool cards_probed[2];
};
extern setup_video_state setup_video;

// The screen as it was before the mode changed.
struct setup_saved_screen_state {
    int cols, rows;
    int cursor_x, cursor_y;
    u16* cells;  // cols * rows cells on the heap, or null
};
extern setup_saved_screen_state setup_saved_screen;

// The VBE controller- and mode-information blocks.
extern u8 setup_vbe_controller_info[256];
extern u8 setup_vbe_mode_info[256];

// BIOS data area (segment 0).
constexpr u16 BDA_TEXT_COLUMNS = 0x44A;    // word
constexpr u16 BDA_TEXT_ROWS_M1 = 0x484;    // byte: rows - 1
constexpr u16 BDA_CHAR_HEIGHT = 0x485;     // word: scan lines per character

constexpr u8 INT_VIDEO = 0x10;

void setup_store_mode_params();
void setup_store_cursor();
void setup_probe_cards(int level);
int setup_set_mode(u16 mode);
bool setup_mode_known(u16 id);
void setup_vga_recompute_vertical();
u16 setup_mode_prompt();
void setup_mode_list_show();
u32 setup_mode_entry_read();

// Keyboard and clock.
bool setup_key_pending();
u8 setup_read_key();
void setup_drain_keys();
u8 setup_rtc_seconds();
u8 setup_wait_key();

// VGA register access.
u16 setup_vga_crtc_base();
u8 setup_vga_reg_read(u16 port, u8 index);
void setup_vga_reg_write(u8 value, u16 port, u8 index);

// The cards (video_vga.cpp, video_vesa.cpp, video_bios.cpp).
int setup_vga_enumerate();
int setup_vga_activate(const setup_mode_info* mode);
int setup_vesa_enumerate();
int setup_vesa_activate(const setup_mode_info* mode);
int setup_bios_enumerate();
int setup_bios_activate(const setup_mode_info* mode);
int setup_bios_video_mode_set(u8 n);
void setup_video_cards_init();
