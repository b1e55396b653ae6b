/*
 * Interprets a small set of 32-bit protected-mode instructions inside the test program, on that
 * program's own memory, so code and data have to lie below 4 GiB. call() fills a Processor's
 * registers, puts a return address on a private stack and steps until EIP reaches that address.
 * Control registers, MSRs and the exception table are reached through the hw functions, so their
 * state lies outside the Processor and is not reset here. A fault, a last HLT or too many steps
 * throws Stop, which call() turns into the Outcome.
 */
#include "host/cpu32.h"

#include <sys/mman.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "extractor/hw.h"
#include "extractor/hw_paging.h"
#include "host/hw_fake.h"
#include "host/hw_fake_paging.h"

extern "C" {
// The program's image, as the linker lays it out.
extern const char __executable_start[], etext[], _end[];
// Only the addresses of these two are used here: cpuid_site() gives out the first, and the second
// is the return address that ends a run.
void cpu32_cpuid_site();
void cpu32_return_site();
}

namespace fake_cpu32 {

namespace {

constexpr uint32_t CF = 1u << 0, PF = 1u << 2, AF = 1u << 4, ZF = 1u << 6, SF = 1u << 7, TF = 1u << 8,
                   IF = 1u << 9, DF = 1u << 10, OF = 1u << 11, NT = 1u << 14, RF = 1u << 16;
constexpr uint32_t STATUS_FLAGS = CF | PF | AF | ZF | SF | OF;
constexpr uint32_t FLAGS_FIXED = 0x2;   // bit 1 always reads as one
// What IRET loads at privilege 0: the status and control flags, IOPL, NT,
// RF, AC and ID (not VM: no virtual-8086 mode here).
constexpr uint32_t FLAGS_LOADED = STATUS_FLAGS | TF | IF | DF | 0x3000 | NT | RF | (1u << 18) | (1u << 21);
constexpr unsigned VC_VECTOR = 29;
// The routines under test run a few hundred instructions; one that loops
// (RDRAND that never succeeds, a handler that re-raises) stops here.
constexpr unsigned STEP_LIMIT = 100000;
constexpr size_t STACK_SIZE = 64 << 10;
// Bytes kept above the initial ESP. The return address is written at that ESP, so without them it
// would land past the end of the stack.
constexpr uint32_t STACK_SLACK = 64;

// The processor's own register numbers, so that ModRM fields and the low three opcode bits index r
// directly.
enum { EAX, ECX, EDX, EBX, ESP, EBP, ESI, EDI };

struct Range {
    uintptr_t start, end;
};
std::vector<Range>& added() {
    static std::vector<Range> r;
    return r;
}
uint8_t* stack;

// Mapped on first use and kept for later runs, with whatever they left in it. MAP_32BIT is what
// lets a 32-bit ESP hold its address.
uint8_t* the_stack() {
    if (!stack) {
        void* p = mmap(nullptr, STACK_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
        if (p == MAP_FAILED) {
            std::perror("cpu32: stack below 4 GiB");
            std::abort();
        }
        stack = static_cast<uint8_t*>(p);
    }
    return stack;
}

// The length is compared with the room left rather than added to a, which could wrap; a <= end is
// tested first so that end - a cannot wrap either.
bool inside(uintptr_t a, size_t n, uintptr_t start, uintptr_t end) { return a >= start && a <= end && n <= end - a; }

uint32_t code_address(void (*f)()) { return addr32(reinterpret_cast<const void*>(f)); }

// Ends a run.
struct Stop {
    End end;
    std::string why;
};

class Processor {
public:
    uint32_t r[8] = {};
    uint32_t eip = 0, eflags = FLAGS_FIXED;
    uint32_t start = 0;   // the instruction being executed
    uint16_t cs = CODE_SELECTOR;

    Processor(const Options& options, Outcome& outcome) : options_(options), outcome_(outcome) {}

    Registers registers() const { return {r[EAX], r[EBX], r[ECX], r[EDX], r[ESI], r[EDI], r[EBP], r[ESP], eflags}; }

    // Runs one instruction. EIP moves on with each byte fetched, so relative branches count from
    // the next instruction, while start keeps the address for messages and for the exception
    // frame.
    void step() {
        start = eip;
        bool operand16 = false, repeat = false;
        uint8_t op = fetch8();
        for (;; op = fetch8()) {
            if (op == 0x66) operand16 = true;
            else if (op == 0xF3) repeat = true;
            else break;
        }
        // A prefix is refused where it would otherwise be silently ignored: F3 passes only before
        // 0F, so PAUSE (F3 90) stops the run, and 66 only with the two MOVs that use size.
        if (repeat && op != 0x0F) unknown();
        if (operand16 && op != 0x89 && op != 0xC7) unknown();
        const unsigned size = operand16 ? 2 : 4;
        switch (op) {
        case 0x01: case 0x09: case 0x21: case 0x29: case 0x31: case 0x39: {   // op r/m32, r32
            uint8_t m = fetch8();
            Operand o = operand(m);
            // Bits 3 to 5 of the opcode are the operation: 0x29 >> 3 = 5 is SUB, and 0x39 >> 3 = 7
            // is CMP, which sets flags but writes nothing back.
            uint32_t v = arith(op >> 3, get(o, 4), r[(m >> 3) & 7]);
            if ((op >> 3) != 7) set(o, 4, v);
            break;
        }
        case 0x03: case 0x0B: case 0x23: case 0x2B: case 0x33: case 0x3B: {   // op r32, r/m32
            uint8_t m = fetch8();
            Operand o = operand(m);
            uint32_t v = arith(op >> 3, r[(m >> 3) & 7], get(o, 4));
            if ((op >> 3) != 7) r[(m >> 3) & 7] = v;
            break;
        }
        case 0x05: case 0x0D: case 0x25: case 0x2D: case 0x35: case 0x3D: {   // op EAX, imm32
            uint32_t v = arith(op >> 3, r[EAX], fetch32());
            if ((op >> 3) != 7) r[EAX] = v;
            break;
        }
        case 0x50: case 0x51: case 0x52: case 0x53: case 0x54: case 0x55: case 0x56: case 0x57:
            // The value is read before push() lowers ESP, so PUSH ESP stores the old ESP, as the
            // processor does.
            push(r[op & 7]);
            break;
        case 0x58: case 0x59: case 0x5A: case 0x5B: case 0x5C: case 0x5D: case 0x5E: case 0x5F: {
            uint32_t v = pop();
            // Written after pop() has raised ESP, so POP ESP ends with the value from the stack.
            r[op & 7] = v;
            break;
        }
        case 0x68:
            push(fetch32());
            break;
        case 0x6A:
            push(static_cast<uint32_t>(static_cast<int8_t>(fetch8())));
            break;
        case 0x70: case 0x71: case 0x72: case 0x73: case 0x74: case 0x75: case 0x76: case 0x77:
        case 0x78: case 0x79: case 0x7A: case 0x7B: case 0x7C: case 0x7D: case 0x7E: case 0x7F: {
            int8_t d = static_cast<int8_t>(fetch8());
            if (condition(op & 15)) eip += static_cast<uint32_t>(d);
            break;
        }
        case 0x81: case 0x83: {   // op r/m32, imm32 / sign-extended imm8
            uint8_t m = fetch8();
            // The operand is decoded before the immediate is fetched, because its SIB and
            // displacement bytes come first in the instruction.
            Operand o = operand(m);
            uint32_t imm = op == 0x81 ? fetch32() : static_cast<uint32_t>(static_cast<int8_t>(fetch8()));
            unsigned n = (m >> 3) & 7;
            if (n == 2 || n == 3) unknown();   // ADC, SBB
            uint32_t v = arith(n, get(o, 4), imm);
            if (n != 7) set(o, 4, v);
            break;
        }
        case 0x85: {   // TEST r/m32, r32
            uint8_t m = fetch8();
            Operand o = operand(m);
            arith(4, get(o, 4), r[(m >> 3) & 7]);
            break;
        }
        case 0x89: {   // MOV r/m, r
            uint8_t m = fetch8();
            set(operand(m), size, r[(m >> 3) & 7]);
            break;
        }
        case 0x8B: {   // MOV r32, r/m32
            uint8_t m = fetch8();
            r[(m >> 3) & 7] = get(operand(m), 4);
            break;
        }
        case 0x8D: {   // LEA
            uint8_t m = fetch8();
            Operand o = operand(m);
            if (o.is_register) unknown();
            // The address is taken without a memory check, since LEA computes it but does not
            // access it.
            r[(m >> 3) & 7] = o.address;
            break;
        }
        case 0x90:
            break;
        case 0xB8: case 0xB9: case 0xBA: case 0xBB: case 0xBC: case 0xBD: case 0xBE: case 0xBF:
            r[op & 7] = fetch32();
            break;
        case 0xC1: case 0xD1: {   // SHL, SHR, SAR r/m32
            uint8_t m = fetch8();
            Operand o = operand(m);
            unsigned count = op == 0xC1 ? fetch8() : 1;
            set(o, 4, shift((m >> 3) & 7, get(o, 4), count));
            break;
        }
        case 0xC3:
            eip = pop();
            break;
        case 0xC7: {   // MOV r/m, imm
            uint8_t m = fetch8();
            if ((m >> 3) & 7) unknown();
            Operand o = operand(m);
            set(o, size, size == 2 ? fetch16() : fetch32());
            break;
        }
        case 0xCF:
            iret();
            break;
        case 0xE8: {
            uint32_t rel = fetch32();
            // The displacement is already fetched, so EIP is the return address: a CALL at 0x1000
            // with rel 0x20 pushes 0x1005 and goes on at 0x1025.
            push(eip);
            eip += rel;
            break;
        }
        case 0xE9:
            eip += fetch32();
            break;
        case 0xEB:
            eip += static_cast<uint32_t>(static_cast<int8_t>(fetch8()));
            break;
        case 0xF4:
            halt();
            break;
        case 0xF7: {   // TEST r/m32, imm32
            uint8_t m = fetch8();
            if ((m >> 3) & 7) unknown();
            Operand o = operand(m);
            arith(4, get(o, 4), fetch32());
            break;
        }
        case 0x0F:
            two_byte(repeat);
            break;
        default:
            unknown();
        }
    }

private:
    const Options& options_;
    Outcome& outcome_;

    // A decoded ModRM operand. The address is worked out once, so an instruction that reads and
    // then writes its operand uses the same one and fetches no byte twice.
    struct Operand {
        bool is_register;
        unsigned index;     // register number
        uint32_t address;   // memory operand
    };

    // The format attribute counts the hidden this as argument 1, hence 3 and 4. A message longer
    // than the buffer is cut, not overrun.
    [[noreturn]] void stop(End end, const char* format, ...) __attribute__((format(printf, 3, 4))) {
        char text[200];
        va_list args;
        va_start(args, format);
        std::vsnprintf(text, sizeof text, format, args);
        va_end(args);
        throw Stop{end, text};
    }
    [[noreturn]] void unknown() {
        // Bytes that may not be read as code stay 00 in the message; each is checked by itself
        // because the instruction may lie at the very end of the code.
        uint8_t b[4] = {};
        for (uint32_t i = 0; i < 4; i++)
            if (may_use(start + i, 1, true)) std::memcpy(&b[i], ptr(start + i), 1);
        stop(End::fault, "instruction at 0x%08x (%02x %02x %02x %02x) outside what this processor runs", start, b[0],
             b[1], b[2], b[3]);
    }

    static uint8_t* ptr(uint32_t a) { return reinterpret_cast<uint8_t*>(uintptr_t(a)); }

    // The program's code runs; its image, the stack and the test's memory
    // are data.
    static bool may_use(uint32_t a, size_t n, bool execute) {
        uintptr_t image = reinterpret_cast<uintptr_t>(__executable_start);
        uintptr_t end = reinterpret_cast<uintptr_t>(execute ? etext : _end);
        if (inside(a, n, image, end)) return true;
        uintptr_t s = reinterpret_cast<uintptr_t>(the_stack());
        if (!execute && inside(a, n, s, s + STACK_SIZE)) return true;
        // The execute flag is not looked at here, so code that a test has placed in added memory
        // can run.
        for (const Range& range : added())
            if (inside(a, n, range.start, range.end)) return true;
        return false;
    }

    // The check comes before the access, so a bad address ends the run with a message instead of
    // crashing the test program. Smaller reads are zero-extended, and any alignment is accepted.
    uint32_t load(uint32_t a, unsigned size) {
        if (!may_use(a, size, false))
            stop(End::fault, "read of %u bytes at 0x%08x, outside the memory the code may use (instruction at 0x%08x)",
                 size, a, start);
        uint32_t v = 0;
        std::memcpy(&v, ptr(a), size);
        return v;
    }
    void store(uint32_t a, unsigned size, uint32_t v) {
        if (!may_use(a, size, false))
            stop(End::fault, "write of %u bytes at 0x%08x, outside the memory the code may use (instruction at 0x%08x)",
                 size, a, start);
        std::memcpy(ptr(a), &v, size);
    }
    uint8_t fetch8() {
        if (!may_use(eip, 1, true)) stop(End::fault, "execution at 0x%08x, outside the code", eip);
        return *ptr(eip++);
    }
    uint32_t fetch16() {
        // The low part is fetched in a statement of its own, because C++ does not fix the order in
        // which the two sides of | are evaluated.
        uint32_t lo = fetch8();
        return lo | uint32_t(fetch8()) << 8;
    }
    uint32_t fetch32() {
        uint32_t lo = fetch16();
        return lo | fetch16() << 16;
    }

    // ModRM (and SIB and displacement) in 32-bit addressing.
    Operand operand(uint8_t modrm) {
        unsigned mod = modrm >> 6, rm = modrm & 7;
        if (mod == 3) return {true, rm, 0};
        uint32_t a;
        if (rm == 4) {
            // For example 8B 44 8E 08: ModRM 0x44 has mod 1 and rm 4, so a SIB byte follows; 0x8E
            // gives scale 2, index ECX and base ESI, and the address is ESI + ECX * 4 + 8.
            uint8_t sib = fetch8();
            unsigned scale = sib >> 6, index = (sib >> 3) & 7, base = sib & 7;
            // Base 5 with mod 0 means a 32-bit displacement and no base register; index 4 below
            // means no index, so ESP cannot be one.
            a = base == 5 && mod == 0 ? fetch32() : r[base];
            if (index != 4) a += r[index] << scale;
        } else if (rm == 5 && mod == 0) {
            a = fetch32();
        } else {
            a = r[rm];
        }
        if (mod == 1) a += static_cast<uint32_t>(static_cast<int8_t>(fetch8()));
        else if (mod == 2) a += fetch32();
        return {false, 0, a};
    }
    uint32_t get(const Operand& o, unsigned size) {
        if (!o.is_register) return load(o.address, size);
        return size == 4 ? r[o.index] : r[o.index] & 0xFFFF;
    }
    void set(const Operand& o, unsigned size, uint32_t v) {
        if (!o.is_register) return store(o.address, size, v);
        // A 16-bit write leaves the upper half of the register as it was.
        r[o.index] = size == 4 ? v : (r[o.index] & 0xFFFF0000) | (v & 0xFFFF);
    }

    void push(uint32_t v) {
        // The store comes first, so that a push that faults leaves ESP unchanged in the reported
        // registers.
        store(r[ESP] - 4, 4, v);
        r[ESP] -= 4;
    }
    uint32_t pop() {
        uint32_t v = load(r[ESP], 4);
        r[ESP] += 4;
        return v;
    }

    static uint32_t result_flags(uint32_t v) {
        uint32_t f = 0;
        if (!v) f |= ZF;
        if (v >> 31) f |= SF;
        // PF tells of an even number of ones in the low byte alone: 3 sets it, 1 clears it.
        if (!(__builtin_popcount(v & 0xFF) & 1)) f |= PF;
        return f;
    }

    // ADD, OR, AND, SUB, XOR, CMP by their group number (TEST is AND).
    uint32_t arith(unsigned op, uint32_t a, uint32_t b) {
        uint32_t v, f = 0;
        switch (op) {
        case 0:
            v = a + b;
            // An unsigned sum has wrapped exactly when it is smaller than an operand. OF needs
            // both operands to differ in sign from the result: 0x7FFFFFFF + 1 sets OF but not CF.
            // The XOR of all three shows the carry into bit 4, as in 0x0F + 1.
            if (v < a) f |= CF;
            if (((a ^ v) & (b ^ v)) >> 31) f |= OF;
            if ((a ^ b ^ v) & 0x10) f |= AF;
            break;
        case 5:
        case 7:
            v = a - b;
            // CF is the borrow. OF needs operands of different sign and a result whose sign is not
            // that of a: 0x80000000 - 1 = 0x7FFFFFFF sets it.
            if (a < b) f |= CF;
            if (((a ^ b) & (a ^ v)) >> 31) f |= OF;
            if ((a ^ b ^ v) & 0x10) f |= AF;
            break;
        // The logic operations leave f at 0, which clears CF and OF as the processor does; AF,
        // undefined there, is cleared as well.
        case 1: v = a | b; break;
        case 4: v = a & b; break;
        case 6: v = a ^ b; break;
        default: unknown();
        }
        eflags = (eflags & ~STATUS_FLAGS) | f | result_flags(v);
        return v;
    }

    // SHL (4), SHR (5), SAR (7); a count of 0 changes no flag.
    uint32_t shift(unsigned op, uint32_t a, unsigned count) {
        count &= 31;
        if (op != 4 && op != 5 && op != 7) unknown();
        // This return also keeps the shifts by 32 - count and count - 1 below within the range C++
        // defines.
        if (!count) return a;
        uint32_t v, f = 0;
        if (op == 4) {
            v = a << count;
            // CF is the last bit shifted out, and OF tells whether the top bit differs from it:
            // 0x80000001 shifted left by 1 gives 2 with both set. For counts above 1 the
            // architecture leaves OF undefined.
            if ((a >> (32 - count)) & 1) f |= CF;
            if ((v >> 31) ^ (f & CF)) f |= OF;
        } else if (op == 5) {
            v = a >> count;
            if ((a >> (count - 1)) & 1) f |= CF;
            if (a >> 31) f |= OF;
        } else {
            v = static_cast<uint32_t>(static_cast<int32_t>(a) >> count);
            if ((static_cast<int32_t>(a) >> (count - 1)) & 1) f |= CF;
        }
        eflags = (eflags & ~STATUS_FLAGS) | f | result_flags(v);
        return v;
    }

    // The upper three bits of cc choose the test and the lowest negates it: JNE (0x75) has cc 5,
    // so case 2 reads ZF and the odd bit turns it round. SF != OF is the signed "less than".
    bool condition(unsigned cc) {
        bool of = eflags & OF, cf = eflags & CF, zf = eflags & ZF, sf = eflags & SF, pf = eflags & PF;
        bool v = false;
        switch (cc >> 1) {
        case 0: v = of; break;
        case 1: v = cf; break;
        case 2: v = zf; break;
        case 3: v = cf || zf; break;
        case 4: v = sf; break;
        case 5: v = pf; break;
        case 6: v = sf != of; break;
        case 7: v = zf || sf != of; break;
        }
        return (cc & 1) ? !v : v;
    }

    void two_byte(bool repeat) {
        uint8_t op = fetch8();
        if (repeat && op != 0x01) unknown();
        switch (op) {
        case 0x01: {
            uint8_t m = fetch8();
            if (repeat && m == 0xD9) {   // VMGEXIT
                hw::vmgexit();
            } else if (!repeat && ((m >> 3) & 7) == 3 && (m >> 6) != 3) {   // LIDT m16&32
                Operand o = operand(m);
                // The operand is six bytes, the 16-bit limit and then the 32-bit base, and both
                // reads go through the usual memory check.
                uint32_t limit = load(o.address, 2), base = load(o.address + 2, 4);
                hw::load_idt({static_cast<u16>(limit), base});
            } else {
                unknown();
            }
            break;
        }
        case 0x20:     // MOV r32, CRn
        case 0x22: {   // MOV CRn, r32
            // The top two bits are not looked at: the processor takes r/m as a register here
            // whatever they hold.
            uint8_t m = fetch8();
            unsigned cr = (m >> 3) & 7, reg = m & 7;
            if (cr != 0 && cr != 3 && cr != 4) unknown();
            if (op == 0x20) {
                r[reg] = static_cast<uint32_t>(cr == 0 ? hw::read_cr0() : cr == 3 ? hw::read_cr3() : hw::read_cr4());
            } else if (cr == 0) {
                hw::write_cr0(r[reg]);
                outcome_.cr0_writes.push_back(r[reg]);
                // Called last, so the callback runs with the write already passed on and recorded.
                if (options_.on_cr0_write) options_.on_cr0_write(r[reg]);
            } else if (cr == 3) {
                hw::write_cr3(r[reg]);
            } else {
                hw::write_cr4(r[reg]);
            }
            break;
        }
        case 0x30:
            hw::wrmsr(r[ECX], uint64_t(r[EDX]) << 32 | r[EAX]);
            break;
        case 0x32: {
            uint64_t v = hw::rdmsr(r[ECX]);
            r[EAX] = static_cast<uint32_t>(v);
            r[EDX] = static_cast<uint32_t>(v >> 32);
            break;
        }
        case 0xA2:
            if (options_.cpuid == Cpuid::vc) {
                // The frame gets the address of the CPUID itself, so a handler has to add 2 to the
                // saved EIP before IRET or the same CPUID raises the exception again.
                deliver(VC_VECTOR, options_.vc_exit_code);
            } else {
                hw::cpuid_regs a = hw::cpuid(r[EAX], r[ECX]);
                r[EAX] = a.eax;
                r[EBX] = a.ebx;
                r[ECX] = a.ecx;
                r[EDX] = a.edx;
            }
            break;
        case 0x80: case 0x81: case 0x82: case 0x83: case 0x84: case 0x85: case 0x86: case 0x87:
        case 0x88: case 0x89: case 0x8A: case 0x8B: case 0x8C: case 0x8D: case 0x8E: case 0x8F: {
            uint32_t rel = fetch32();
            if (condition(op & 15)) eip += rel;
            break;
        }
        case 0xBA: {   // BT r/m32, imm8
            uint8_t m = fetch8();
            if (((m >> 3) & 7) != 4) unknown();
            Operand o = operand(m);
            unsigned bit = fetch8() & 31;
            eflags = (eflags & ~CF) | ((get(o, 4) >> bit) & 1 ? CF : 0);
            break;
        }
        case 0xC7: {   // RDRAND r32
            uint8_t m = fetch8();
            if ((m >> 6) != 3 || ((m >> 3) & 7) != 6) unknown();
            u64 v;
            bool ok = hw::rdrand64(&v);
            // A failed RDRAND gives 0 with CF clear, which is what a retry loop tests; success
            // keeps the low 32 bits of the value and sets CF alone.
            r[m & 7] = ok ? static_cast<uint32_t>(v) : 0;
            eflags = (eflags & ~STATUS_FLAGS) | (ok ? CF : 0);
            break;
        }
        default:
            unknown();
        }
    }

    // An exception in protected mode without a privilege change, through
    // the table LIDT loaded: EFLAGS, CS, EIP (of the faulting instruction)
    // and the error code on the stack, then the gate's target with TF, IF,
    // NT and RF clear.
    void deliver(unsigned vector, uint32_t error_code) {
        if (!fake_hw::idt_loads)
            stop(End::fault, "#VC at 0x%08x with no exception table loaded (the processor would shut down)", start);
        hw::table_pointer idtr = fake_hw::idtr;
        // Gate 29 takes bytes 232 to 239 of the table, so the limit, which is the last valid
        // offset, has to be at least 239. The second test keeps the gate's address from wrapping
        // past 4 GiB.
        if (idtr.limit < vector * 8 + 7 || idtr.base > 0xFFFFFFFFull - vector * 8)
            stop(End::fault, "#VC at 0x%08x: the exception table (base 0x%llx, limit 0x%x) leaves out gate 29", start,
                 static_cast<unsigned long long>(idtr.base), idtr.limit);
        uint32_t gate = static_cast<uint32_t>(idtr.base) + vector * 8;
        uint32_t low = load(gate, 4), high = load(gate + 4, 4);
        uint16_t selector = static_cast<uint16_t>(low >> 16);
        if (!(high & 0x8000)) stop(End::fault, "#VC at 0x%08x: gate 29 is not present", start);
        // The mask takes in the system bit as well as the type. A trap gate (0x0F) is refused too,
        // as it would leave IF set, whereas IF is cleared below.
        if (((high >> 8) & 0x1F) != 0x0E) stop(End::fault, "#VC at 0x%08x: gate 29 is not a 32-bit interrupt gate", start);
        if (selector != CODE_SELECTOR)
            stop(End::fault, "#VC at 0x%08x: gate 29 names selector 0x%x, not the code segment", start, selector);
        // Pushed only after the gate has passed each check, and before the flags are cleared, so
        // the handler's IRET brings back the interrupted ones.
        push(eflags);
        push(cs);
        push(start);
        push(error_code);
        eflags &= ~(TF | IF | NT | RF);
        cs = selector;
        // The gate splits its target: for 0x00401234 the low dword ends in 0x1234 and the high
        // dword is 0x00408E00, whose lower half holds the attributes.
        eip = (high & 0xFFFF0000) | (low & 0xFFFF);
        outcome_.vc_deliveries++;
    }

    void iret() {
        // IRET does not drop the error code, so the handler has to take it off the stack first;
        // otherwise it would be popped as EIP.
        uint32_t new_eip = pop(), new_cs = pop(), new_flags = pop();
        if ((new_cs & 0xFFFF) != CODE_SELECTOR)
            stop(End::fault, "IRET at 0x%08x to selector 0x%x (EIP 0x%08x), not the code segment", start, new_cs & 0xFFFF,
                 new_eip);
        if (new_flags & NT) stop(End::fault, "IRET at 0x%08x with NT set (a task return)", start);
        eip = new_eip;
        eflags = (new_flags & FLAGS_LOADED) | FLAGS_FIXED;
    }

    void halt() {
        // With halts_to_resume = 2 the first two HLTs fall through to the next instruction, and
        // the third ends the run with halts at 3.
        if (++outcome_.halts > options_.halts_to_resume) throw Stop{End::halted, ""};
    }
};

}  // namespace

uint32_t addr32(const void* p) {
    uintptr_t a = reinterpret_cast<uintptr_t>(p);
    // Aborts rather than cutting the address short, which would make the code under test work on
    // some other memory.
    if (a > 0xFFFFFFFFu) {
        std::fprintf(stderr, "cpu32: %p lies above 4 GiB (is the program linked without PIE?)\n", p);
        std::abort();
    }
    return static_cast<uint32_t>(a);
}

void add_memory(const void* p, size_t len) {
    uintptr_t a = addr32(p);
    // Called for its check alone: the last byte has to lie below 4 GiB too. The range stays usable
    // in every later run until forget_memory().
    addr32(static_cast<const char*>(p) + len - 1);
    added().push_back({a, a + len});
}

void forget_memory() { added().clear(); }

uint32_t cpuid_site() { return code_address(&cpu32_cpuid_site); }

// The ESP that call() starts with, where the return address lies; after a plain RET the reported
// ESP is 4 higher.
uint32_t initial_esp() { return addr32(the_stack() + STACK_SIZE - STACK_SLACK); }

Outcome call(uint32_t fn, const Registers& in, const Options& options) {
    Outcome out{};
    Processor p(options, out);
    const uint32_t return_site = code_address(&cpu32_return_site);
    p.r[EAX] = in.eax;
    p.r[EBX] = in.ebx;
    p.r[ECX] = in.ecx;
    p.r[EDX] = in.edx;
    p.r[ESI] = in.esi;
    p.r[EDI] = in.edi;
    p.r[EBP] = in.ebp;
    p.r[ESP] = initial_esp();
    // Written anew for each run, since the stack is shared and the code before may have
    // overwritten this place.
    std::memcpy(the_stack() + STACK_SIZE - STACK_SLACK, &return_site, 4);
    // Of the caller's flags only DF is taken over; the others start clear.
    p.eflags = FLAGS_FIXED | (in.eflags & DF);
    p.eip = fn;
    try {
        // Tested before each step, so the instruction at the return site is not run, and reaching
        // it by a jump counts as a return too.
        for (unsigned n = 0; p.eip != return_site; n++) {
            if (n == STEP_LIMIT) throw Stop{End::runaway, "no return after the step limit"};
            p.step();
        }
        out.end = End::returned;
        out.eip = p.eip;
    } catch (const Stop& s) {
        out.end = s.end;
        out.fault = s.why;
        // The start of the last instruction begun, because EIP may already have moved past some of
        // its bytes.
        out.eip = p.start;
    }
    out.regs = p.registers();
    return out;
}

}  // namespace fake_cpu32
