// Port I/O of modules.  A user process has no I/O permission, so each IN
// or OUT of a module faults; the fault handler decodes the instruction,
// hands the access to the device model mapped at that port, puts a read's
// value in the register and steps over the instruction.
#include <signal.h>
#include <ucontext.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "host.h"
#include "net_host.h"

namespace modhost {
namespace {

struct port_range {
    u16 base;
    u16 size;
    port_handler handler;
};

std::mutex ranges_lock;
std::vector<port_range> ranges;

// One port instruction: direction, width, and where the port number is.
struct port_insn {
    bool write;
    unsigned width;
    int imm_port;  // -1: the port is in DX
    unsigned length;
};

bool decode(const u8* p, port_insn* out)
{
    unsigned len = 0;
    bool operand16 = false;
    if (p[0] == 0x66) {
        operand16 = true;
        len = 1;
    }
    const u8 op = p[len];
    const unsigned wide = operand16 ? 2 : 4;
    switch (op) {
    case 0xE4: *out = {false, 1, p[len + 1], len + 2}; return true;
    case 0xE5: *out = {false, wide, p[len + 1], len + 2}; return true;
    case 0xE6: *out = {true, 1, p[len + 1], len + 2}; return true;
    case 0xE7: *out = {true, wide, p[len + 1], len + 2}; return true;
    case 0xEC: *out = {false, 1, -1, len + 1}; return true;
    case 0xED: *out = {false, wide, -1, len + 1}; return true;
    case 0xEE: *out = {true, 1, -1, len + 1}; return true;
    case 0xEF: *out = {true, wide, -1, len + 1}; return true;
    default: return false;
    }
}

}  // namespace

void map_ports(u16 base, u16 size, port_handler handler)
{
    install_fault_handlers();
    std::lock_guard g(ranges_lock);
    ranges.push_back({base, size, std::move(handler)});
}

void unmap_ports(u16 base)
{
    std::lock_guard g(ranges_lock);
    std::erase_if(ranges, [&](const port_range& r) { return r.base == base; });
}

bool emulate_port_access(void* ucontext)
{
    auto* uc = static_cast<ucontext_t*>(ucontext);
    greg_t* regs = uc->uc_mcontext.gregs;
    port_insn insn;
    if (!decode(reinterpret_cast<const u8*>(regs[REG_RIP]), &insn)) return false;
    const u16 port = insn.imm_port >= 0 ? u16(insn.imm_port) : u16(regs[REG_RDX]);
    const u64 mask = insn.width == 1 ? 0xFF : insn.width == 2 ? 0xFFFF : 0xFFFFFFFF;
    port_handler* handler = nullptr;
    u16 base = 0;
    {
        std::lock_guard g(ranges_lock);
        for (auto& r : ranges)
            if (port >= r.base && port < r.base + r.size) {
                handler = &r.handler;
                base = r.base;
            }
    }
    u32 value = 0xFFFFFFFFu;
    if (handler)
        value = (*handler)(insn.write, u16(port - base), u32(u64(regs[REG_RAX]) & mask), insn.width);
    else
        host_error("port 0x%x: %s of %u bytes where no device answers", port, insn.write ? "write" : "read", insn.width);
    if (!insn.write) {
        u64 rax = u64(regs[REG_RAX]);
        rax = insn.width == 4 ? (value & mask) : ((rax & ~mask) | (value & mask));
        regs[REG_RAX] = greg_t(rax);
    }
    regs[REG_RIP] += insn.length;
    return true;
}

}  // namespace modhost
