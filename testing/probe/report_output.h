// The probe's report goes out on COM1 line by line; these write its pieces.
#pragma once
#include <tavik/types.h>

namespace probe {

constexpr u16 COM1 = 0x3F8;

inline void outb(u8 v, u16 port) { asm volatile("outb %0, %1" : : "a"(v), "Nd"(port)); }
inline u8 inb(u16 port) {
    u8 v;
    asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}
inline void outl(u32 v, u16 port) { asm volatile("outl %0, %1" : : "a"(v), "Nd"(port)); }
inline u32 inl(u16 port) {
    u32 v;
    asm volatile("inl %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}

void put_char(char c);
void put(const char* s);
void put_hex(u64 v);                  // 0x and lowercase digits, no leading zeros
void put_hex_digits(u64 v, int digits);
void put_dec(u64 v);
void field(const char* name, u64 value);   // PROBE:name=0x...

}  // namespace probe
