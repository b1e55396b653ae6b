#include "host/hw_fake.h"

#include <map>

#include "extractor/hw.h"

namespace fake_hw {

std::vector<PortEvent> port_log;
std::function<uint8_t(uint16_t)> read8;
size_t pause_count;
size_t halt_count;

namespace {
struct Mapping {
    void* host;
    size_t len;
};
std::map<uint64_t, Mapping>& mappings() {
    static std::map<uint64_t, Mapping> m;
    return m;
}
}  // namespace

void map_phys(uint64_t phys, void* host, size_t len) { mappings()[phys] = {host, len}; }

void reset() {
    port_log.clear();
    read8 = nullptr;
    pause_count = 0;
    halt_count = 0;
    mappings().clear();
}

std::string bytes_written_to(uint16_t port) {
    std::string s;
    for (const auto& e : port_log)
        if (e.kind == 'w' && e.port == port) s += char(e.value);
    return s;
}

}  // namespace fake_hw

namespace hw {

u8 in8(u16 port) {
    u8 v = fake_hw::read8 ? fake_hw::read8(port) : 0xFF;
    fake_hw::port_log.push_back({'r', port, v});
    return v;
}

void out8(u8 value, u16 port) { fake_hw::port_log.push_back({'w', port, value}); }
void out16(u16 value, u16 port) { fake_hw::port_log.push_back({'W', port, value}); }
void pause() { fake_hw::pause_count++; }

void halt_forever() {
    fake_hw::halt_count++;
    throw fake_hw::Halted{};
}

void* phys_ptr(u64 addr) {
    auto& m = fake_hw::mappings();
    auto it = m.upper_bound(addr);
    if (it != m.begin()) {
        --it;
        if (addr - it->first < it->second.len)
            return static_cast<char*>(it->second.host) + (addr - it->first);
    }
    return reinterpret_cast<void*>(addr);
}

}  // namespace hw
