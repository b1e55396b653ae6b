// The objdump oracle itself: lengths read back for each encoding of a batch,
// bytes objdump calls bad, and encodings behind junk that runs across the
// one-byte gap (objdump out of step until the second pass).
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>

#include "objdump_oracle.h"

namespace {

using decoder_testing::Encoding;

Encoding enc(std::initializer_list<uint8_t> bytes) {
    Encoding e;
    e.fill(0x66);
    std::memcpy(e.data(), bytes.begin(), bytes.size());
    return e;
}

TEST(ObjdumpOracle, LengthsInStep) {
    // Six NOPs, then MOV [rax+rax*1+disp32],imm32 from offset 6: eleven
    // bytes that end one past the gap, so the next encoding does not start
    // an objdump line in the first pass.
    const Encoding runs_over = enc({0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0xC7, 0x84, 0x00});
    struct Want {
        Encoding e;
        int length;
    };
    const Want wants[] = {
        {enc({0x0F, 0xA2}), 2},                           // CPUID
        {runs_over, 1},
        {enc({0x48, 0xB8}), 10},                          // MOV RAX,imm64
        {runs_over, 1},
        {enc({0x06}), 0},                                 // PUSH ES: bad in 64-bit mode
        {enc({0xC4, 0xE2, 0x79, 0xE0, 0x00}), 5},         // CMPOXADD
        {runs_over, 1},
        {enc({0xEC}), 1},                                 // IN AL,DX
    };
    std::vector<Encoding> batch;
    for (const Want& w : wants) batch.push_back(w.e);
    std::vector<decoder_testing::ObjdumpAnswer> answers;
    std::string error;
    ASSERT_TRUE(decoder_testing::objdump_decode(batch, true, &answers, &error)) << error;
    ASSERT_EQ(answers.size(), batch.size());
    for (size_t i = 0; i < batch.size(); i++) {
        EXPECT_EQ(answers[i].length, wants[i].length) << i << ": " << answers[i].text;
        if (wants[i].length) EXPECT_FALSE(answers[i].text.empty()) << i;
    }
    EXPECT_NE(answers[5].text.find("cmpoxadd"), std::string::npos) << answers[5].text;

    // 32-bit mode: PUSH ES is an instruction there.
    ASSERT_TRUE(decoder_testing::objdump_decode({enc({0x06}), enc({0x48})}, false, &answers, &error)) << error;
    EXPECT_EQ(answers[0].length, 1);
    EXPECT_EQ(answers[1].length, 1);   // DEC EAX
}

}  // namespace
