// The software processor that runs the 32-bit code (testing/host/cpu32.h),
// against the host processor as a peer: random operands and flags through
// each arithmetic, logic, shift, bit-test, move, address and branch form it
// runs, the same bytes on both, the results and every flag the instruction
// defines compared.  Its stack, call and exception behaviour is held by the
// tests of the code it runs.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <random>
#include <vector>

#include "host/cpu32.h"
#include "host/extractor_fixture.h"

extern "C" void host_processor_run(uint32_t regs[8], uint64_t* flags, const void* code);

namespace {

constexpr uint32_t CF = 1, PF = 4, AF = 0x10, ZF = 0x40, SF = 0x80, OF = 0x800;
constexpr uint32_t ALL = CF | PF | AF | ZF | SF | OF;

class SoftwareProcessor : public testing_support::ExtractorTest {
protected:
    uint8_t* page = nullptr;
    std::mt19937_64 rng{29};

    void SetUp() override {
        ExtractorTest::SetUp();
        page = static_cast<uint8_t*>(mmap(nullptr, 4096, PROT_READ | PROT_WRITE | PROT_EXEC,
                                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0));
        ASSERT_NE(page, MAP_FAILED);
        fake_cpu32::add_memory(page, 4096);
    }
    void TearDown() override {
        fake_cpu32::forget_memory();
        munmap(page, 4096);
    }

    uint32_t operand() {
        static const uint32_t edges[] = {0, 1, 2, 0x7F, 0x80, 0xFF, 0x7FFFFFFF, 0x80000000, 0x80000001, 0xFFFFFFFF};
        return rng() % 3 ? static_cast<uint32_t>(rng()) : edges[rng() % 10];
    }
    // A general register other than ESP.
    unsigned reg() {
        unsigned r = rng() % 7;
        return r >= 4 ? r + 1 : r;
    }

    // Runs the bytes (then RET) on both processors from the same registers
    // and status flags; host_prefix goes right before them on the host
    // only.  A call takes no status flags: both run an ADD of random
    // operands first (ZF and CF often set by a sum near 2^32), with EAX
    // loaded before it and again after it by MOVs, which change no flag.
    void compare(const std::vector<uint8_t>& insn, uint32_t defined_flags, const std::vector<uint8_t>& host_prefix = {}) {
        uint32_t regs[8];
        for (uint32_t& r : regs) r = operand();
        uint32_t a = operand(), b = rng() % 4 ? operand() : 0u - a + static_cast<uint32_t>(rng() % 3);
        std::vector<uint8_t> code;
        auto imm = [&](uint32_t v) {
            for (int i = 0; i < 4; i++) code.push_back(static_cast<uint8_t>(v >> (8 * i)));
        };
        code.push_back(0xB8);   // MOV EAX, a
        imm(a);
        code.push_back(0x05);   // ADD EAX, b
        imm(b);
        code.push_back(0xB8);   // MOV EAX, the register's value
        imm(regs[0]);
        std::vector<uint8_t> host = code;
        host.insert(host.end(), host_prefix.begin(), host_prefix.end());
        for (auto* c : {&code, &host}) {
            c->insert(c->end(), insn.begin(), insn.end());
            c->push_back(0xC3);
        }
        std::memset(page, 0xCC, 4096);
        std::memcpy(page, code.data(), code.size());
        std::memcpy(page + 2048, host.data(), host.size());

        fake_cpu32::Registers in{regs[0], regs[3], regs[1], regs[2], regs[6], regs[7], regs[5], 0, 0};
        fake_cpu32::Outcome o = fake_cpu32::call(fake_cpu32::addr32(page), in);
        uint64_t host_flags = 0x202;
        host_processor_run(regs, &host_flags, page + 2048);

        std::string text;
        char hex[4];
        for (uint8_t byte : insn) {
            std::snprintf(hex, sizeof hex, " %02x", byte);
            text += hex;
        }
        ASSERT_EQ(o.end, fake_cpu32::End::returned) << text << ": " << o.fault;
        EXPECT_EQ(o.regs.eax, regs[0]) << text;
        EXPECT_EQ(o.regs.ecx, regs[1]) << text;
        EXPECT_EQ(o.regs.edx, regs[2]) << text;
        EXPECT_EQ(o.regs.ebx, regs[3]) << text;
        EXPECT_EQ(o.regs.ebp, regs[5]) << text;
        EXPECT_EQ(o.regs.esi, regs[6]) << text;
        EXPECT_EQ(o.regs.edi, regs[7]) << text;
        EXPECT_EQ(o.regs.eflags & defined_flags, host_flags & defined_flags) << text;
    }
};

TEST_F(SoftwareProcessor, ArithmeticAndLogicMatchTheHost) {
    for (int i = 0; i < 3000; i++) {
        unsigned group = rng() % 6;
        const unsigned ops[] = {0, 1, 4, 5, 6, 7};   // ADD OR AND SUB XOR CMP
        unsigned op = ops[group];
        uint32_t defined = op == 0 || op == 5 || op == 7 ? ALL : ALL & ~AF;
        uint32_t imm = operand();
        std::vector<uint8_t> insn;
        switch (rng() % 5) {
        case 0: insn = {static_cast<uint8_t>(op << 3 | 1), static_cast<uint8_t>(0xC0 | reg() << 3 | reg())}; break;
        case 1: insn = {static_cast<uint8_t>(op << 3 | 3), static_cast<uint8_t>(0xC0 | reg() << 3 | reg())}; break;
        case 2:
            insn = {static_cast<uint8_t>(op << 3 | 5), uint8_t(imm), uint8_t(imm >> 8), uint8_t(imm >> 16),
                    uint8_t(imm >> 24)};
            break;
        case 3:
            insn = {0x81, static_cast<uint8_t>(0xC0 | op << 3 | reg()), uint8_t(imm), uint8_t(imm >> 8),
                    uint8_t(imm >> 16), uint8_t(imm >> 24)};
            break;
        default: insn = {0x83, static_cast<uint8_t>(0xC0 | op << 3 | reg()), uint8_t(imm)}; break;
        }
        compare(insn, defined);
        if (HasFailure()) return;
    }
}

TEST_F(SoftwareProcessor, TestShiftAndBitTestMatchTheHost) {
    for (int i = 0; i < 3000; i++) {
        uint32_t imm = operand();
        switch (rng() % 5) {
        case 0: compare({0x85, static_cast<uint8_t>(0xC0 | reg() << 3 | reg())}, ALL & ~AF); break;
        case 1:
            compare({0xF7, static_cast<uint8_t>(0xC0 | reg()), uint8_t(imm), uint8_t(imm >> 8), uint8_t(imm >> 16),
                     uint8_t(imm >> 24)},
                    ALL & ~AF);
            break;
        case 2: {
            const uint8_t kinds[] = {4, 5, 7};   // SHL SHR SAR
            uint8_t count = static_cast<uint8_t>(rng() % 40);
            // OF is defined for a count of 1; a count of 0 changes nothing.
            uint32_t defined = (count & 31) == 0 ? ALL : (count & 31) == 1 ? ALL & ~AF : ALL & ~AF & ~OF;
            compare({0xC1, static_cast<uint8_t>(0xC0 | kinds[rng() % 3] << 3 | reg()), count}, defined);
            break;
        }
        case 3: {
            const uint8_t kinds[] = {4, 5, 7};
            compare({0xD1, static_cast<uint8_t>(0xC0 | kinds[rng() % 3] << 3 | reg())}, ALL & ~AF);
            break;
        }
        default:
            compare({0x0F, 0xBA, static_cast<uint8_t>(0xE0 | reg()), static_cast<uint8_t>(rng() % 64)}, CF);
            break;
        }
        if (HasFailure()) return;
    }
}

// Moves and LEA change no flag; LEA's address arithmetic (every ModRM and
// SIB form but those that name ESP or, without a base, EIP) is 32-bit on
// the host under a 0x67 prefix.
TEST_F(SoftwareProcessor, MovesAndAddressesMatchTheHost) {
    for (int i = 0; i < 3000; i++) {
        uint32_t imm = operand();
        switch (rng() % 4) {
        case 0: compare({0x89, static_cast<uint8_t>(0xC0 | reg() << 3 | reg())}, ALL); break;
        case 1: compare({0x8B, static_cast<uint8_t>(0xC0 | reg() << 3 | reg())}, ALL); break;
        case 2:
            compare({static_cast<uint8_t>(0xB8 + reg()), uint8_t(imm), uint8_t(imm >> 8), uint8_t(imm >> 16),
                     uint8_t(imm >> 24)},
                    ALL);
            break;
        default: {
            unsigned mod = rng() % 3, rm = reg();
            std::vector<uint8_t> insn = {0x8D};
            if (mod == 0 && rm == 5) rm = 4;   // disp32 alone: EIP-relative on the host
            bool sib = rng() % 2 || rm == 4;
            if (sib) rm = 4;
            insn.push_back(static_cast<uint8_t>(mod << 6 | reg() << 3 | rm));
            if (sib) {
                unsigned index = rng() % 8, base = reg();   // index 4: none
                insn.push_back(static_cast<uint8_t>((rng() % 4) << 6 | index << 3 | base));
                if (mod == 0 && base == 5)
                    for (int b = 0; b < 4; b++) insn.push_back(static_cast<uint8_t>(imm >> (8 * b)));
            }
            if (mod == 1) insn.push_back(static_cast<uint8_t>(imm));
            if (mod == 2)
                for (int b = 0; b < 4; b++) insn.push_back(static_cast<uint8_t>(imm >> (8 * b)));
            compare(insn, ALL, {0x67});
        }
        }
        if (HasFailure()) return;
    }
}

// Every condition, short and near: a taken branch skips a MOV EAX, 1.
TEST_F(SoftwareProcessor, BranchesMatchTheHost) {
    for (int i = 0; i < 2000; i++) {
        uint8_t cc = static_cast<uint8_t>(rng() % 16);
        const uint8_t mov_eax_1[] = {0xB8, 1, 0, 0, 0};
        std::vector<uint8_t> insn;
        if (rng() % 2) insn = {static_cast<uint8_t>(0x70 | cc), 5};
        else insn = {0x0F, static_cast<uint8_t>(0x80 | cc), 5, 0, 0, 0};
        insn.insert(insn.end(), mov_eax_1, mov_eax_1 + 5);
        compare(insn, ALL);
        if (HasFailure()) return;
    }
}

}  // namespace
