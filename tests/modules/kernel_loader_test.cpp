// The test kernel's module loader, built for the host: it lays modules out
// with the rule the module host uses, so the files with absurd section
// sizes are refused here too, and an alignment that would wrap the
// placement back over the modules loaded before is refused.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "hostile_sizes.h"
#include "modfile.h"
#include "module_loader.h"

// The kernel's serial output, kept for the tests.
std::string printed;

void print(const char* fmt, ...)
{
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    printed += buf;
}

namespace {

extern "C" void stand_in_service() {}

std::vector<u8> read(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

struct fixture {
    std::vector<u8> object;
    modfile::object parsed;
    std::vector<std::string> import_names;
    std::vector<kernel_symbol_entry> services;  // every import, at one stand-in routine
};

// The fixture with init, exit, exports and a parameter, without its
// signature block (this loader does not check one).
fixture exportfix()
{
    fixture f;
    const auto ko = read(std::string(TAVIK_FIXTURE_DIR) + "/fixtures/exportfix.ko");
    modfile::signed_parts parts;
    EXPECT_TRUE(modfile::split_signed(ko, &parts, nullptr));
    f.object.assign(parts.object.begin(), parts.object.end());
    EXPECT_TRUE(modfile::parse_object(f.object, &f.parsed, nullptr));
    for (size_t i = 1; i < f.parsed.symbols.size(); ++i)
        if (f.parsed.symbols[i].shndx == elf64::shn_undef) f.import_names.emplace_back(f.parsed.symbol_names[i]);
    for (const auto& n : f.import_names) f.services.push_back({n.c_str(), reinterpret_cast<const void*>(stand_in_service)});
    return f;
}

bool load(const fixture& f, const std::vector<u8>& object)
{
    static const u8 der[] = {0x30, 0x00};
    std::vector<u8> file = object;
    const auto trailer = modfile::signature_trailer(der);
    file.insert(file.end(), trailer.begin(), trailer.end());
    loaded_kernel_module m{};
    printed.clear();
    return load_module("exportfix", file.data(), file.size(), f.services.data(), f.services.size(), &m);
}

TEST(KernelLoader, LoadsTheFixture)
{
    const auto f = exportfix();
    EXPECT_TRUE(load(f, f.object)) << printed;
}

// The kernel's arena (1 MiB) is smaller than the module limit: every case,
// the largest one the host places included, is refused before anything is
// written.
TEST(KernelLoader, AbsurdSectionSizesAreRefused)
{
    const auto f = exportfix();
    for (const auto& c : size_cases) {
        auto object = f.object;
        ASSERT_TRUE(apply_size_case(object, f.parsed, c)) << c.name;
        EXPECT_FALSE(load(f, object)) << c.name;
        char want[96];
        std::snprintf(want, sizeof want, "section %u of 0x%llx bytes aligned to 4 does not fit the arena", f.parsed.find(".bss"),
                      (unsigned long long)c.bss_size);
        EXPECT_NE(std::string::npos, printed.find(want)) << c.name << ": " << printed;
    }
    const auto g = exportfix();
    EXPECT_TRUE(load(g, g.object)) << "a refusal leaves the arena usable: " << printed;
}

// An alignment that is not a power of two: rounding up with it would go
// back to the start of the arena, over the modules already there.
TEST(KernelLoader, AlignmentThatWrapsIsRefused)
{
    const auto f = exportfix();
    ASSERT_TRUE(load(f, f.object)) << printed;
    auto object = f.object;
    const u32 bss = f.parsed.find(".bss");
    const u64 align = ~0ull;
    std::memcpy(object.data() + f.parsed.header.shoff + u64(bss) * sizeof(elf64::shdr) + offsetof(elf64::shdr, addralign), &align, 8);
    EXPECT_FALSE(load(f, object));
    EXPECT_NE(std::string::npos, printed.find("aligned to 18446744073709551615 does not fit the arena")) << printed;
}

}  // namespace
