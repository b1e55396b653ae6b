// The boot image file: fixed offsets and values shared by the tool that
// builds it and the one that checks it.
#pragma once
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace image {

constexpr uint32_t SETUP_SIZE = 0x5000;        // boot sector + 39 setup sectors
constexpr uint32_t SETUP_SECTS = 39;
constexpr uint32_t PE_OFFSET = 0x40;
constexpr uint32_t OPT_HEADER = 0x58;
constexpr uint32_t SECTION_TABLE = 0xF8;
constexpr uint32_t HEADER_FILLER = 0x198;
constexpr uint32_t SETUP_HEADER = 0x1F1;
constexpr uint32_t COMPAT_RECORD = 0x4000;
constexpr uint32_t VERSION_STRING = 0x4500;      // up to the end of the setup area
constexpr uint32_t BOOT_PE_MAGIC = 0x818223CD;
constexpr uint32_t FILE_ALIGNMENT = 0x200;
constexpr uint32_t SECTION_ALIGNMENT = 0x1000;

// setup_header fields, as file offsets.
constexpr uint32_t HDR_SETUP_SECTS = 0x1F1, HDR_SYSSIZE = 0x1F4, HDR_BOOT_FLAG = 0x1FE, HDR_JUMP = 0x200,
                   HDR_MAGIC = 0x202, HDR_VERSION = 0x206, HDR_KERNEL_VERSION = 0x20E, HDR_LOADFLAGS = 0x211,
                   HDR_CODE32_START = 0x214, HDR_KERNEL_ALIGNMENT = 0x230, HDR_RELOCATABLE = 0x234,
                   HDR_MIN_ALIGNMENT = 0x235, HDR_XLOADFLAGS = 0x236, HDR_CMDLINE_SIZE = 0x238,
                   HDR_PAYLOAD_OFFSET = 0x248, HDR_PAYLOAD_LENGTH = 0x24C, HDR_PREF_ADDRESS = 0x258,
                   HDR_INIT_SIZE = 0x260, HDR_HANDOVER_OFFSET = 0x264, HDR_KERNEL_INFO_OFFSET = 0x268;

template <typename T>
T get(const std::vector<uint8_t>& f, size_t at) {
    T v;
    std::memcpy(&v, f.data() + at, sizeof v);
    return v;
}
template <typename T>
void put(std::vector<uint8_t>& f, size_t at, T v) {
    std::memcpy(f.data() + at, &v, sizeof v);
}

// The CRC-32 register (reflected 0xEDB88320, initial all-ones, no final
// inversion) over bytes.
inline uint32_t crc32_register(const uint8_t* p, size_t n, uint32_t crc = 0xFFFFFFFF) {
    for (size_t i = 0; i < n; i++) {
        crc ^= p[i];
        for (int k = 0; k < 8; k++) crc = (crc >> 1) ^ (0xEDB88320 & (0u - (crc & 1)));
    }
    return crc;
}

struct Section {
    const char* name;
    uint32_t vsize, vaddr, raw_size, raw_offset, characteristics;
};

}  // namespace image
