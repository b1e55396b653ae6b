// The finishing tool: its refusals to sign, the export table it sorts, and
// the form checks it applies, on small changes of real module objects.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "hostile_files.h"
#include "hostile_sizes.h"
#include "modfile.h"
#include "run_command.h"

namespace {

// Tests the finishing tool from two sides: as a command, by exit status, output text and files
// written, and through the modfile routines called directly on bytes in memory. Tests of changed
// objects follow one path: unsigned_object cuts the signature off a built module, parse_object
// locates its tables, a helper overwrites a few bytes in place, and a form check or the tool
// judges the result. The parsed object describes the bytes as they were, so it is parsed again
// before check_form looks at changed ones. Inputs and outputs have fixed names under `work`, so a
// run tested for leaving no output first removes the old one.
const std::string tool = TAVIK_MODFINISH;
const std::string work = TAVIK_WORK_DIR;
const std::string cert = TAVIK_SIGNING_CERT;
const std::string key = TAVIK_SIGNING_KEY;

std::vector<u8> read(const std::string& path)
{
    // A file that cannot be opened gives an empty vector and no failure here; callers notice when
    // the split, the parse or a comparison of the contents fails.
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

void write(const std::string& path, const std::vector<u8>& b)
{
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file, so a command run next sees all its bytes.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), b.size());
}

// Opening for reading is the test, so a file left by an earlier run counts as well; callers remove
// the path before the command they judge.
bool exists(const std::string& path) { return std::ifstream(path).good(); }

// A sparse file of `size` bytes: large without costing the disk.
int truncate_to(const std::string& path, off_t size)
{
    // truncate() needs an existing file, so an empty one is made first; extending it then leaves a
    // hole instead of written blocks.
    write(path, {});
    return ::truncate(path.c_str(), size);
}

std::vector<u8> unsigned_object(const std::string& ko)
{
    auto b = read(ko);
    modfile::signed_parts p;
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and do not
    // compile in a function that returns one. The result is a vector of its own, which the tests
    // may change.
    EXPECT_TRUE(modfile::split_signed(b, &p, nullptr)) << ko;
    return {p.object.begin(), p.object.end()};
}

TEST(ModFinish, HelpAndUsage)
{
    // Status 2 is kept for a wrong command line, here no command, a `sign` without its options and
    // an unknown command; refused input gives 1 in the tests below.
    EXPECT_EQ(0, run(tool + " --help").status);
    EXPECT_EQ(2, run(tool).status);
    EXPECT_EQ(2, run(tool + " sign in.o").status);
    EXPECT_EQ(2, run(tool + " frobnicate -o x y").status);
}

TEST(ModFinish, RefusesToSignWithoutAUsableKey)
{
    const std::string in = work + "/cdbcheck.o";
    write(in, unsigned_object(std::string(TAVIK_MODULE_DIR) + "/cdbcheck.ko"));
    write(work + "/garbage.pem", {'n', 'o', 't', ' ', 'a', ' ', 'k', 'e', 'y', '\n'});
    write(work + "/empty.pem", {});
    // One byte above the 0x100000 bytes named in the expected message, so this is the smallest
    // size that must be refused.
    ASSERT_EQ(0, truncate_to(work + "/huge.pem", (1 << 20) + 1));
    struct key_case {
        std::string key, cert, message;
    };
    // Each row has one bad file and leaves the other good: the first six vary the key, the last
    // three the certificate. A certificate message can therefore only appear once the key has been
    // accepted.
    const key_case cases[] = {
        {work + "/missing.pem", cert, "signing key " + work + "/missing.pem: cannot read: No such file or directory"},
        {work, cert, "signing key " + work + ": is a directory, not a file"},
        {"/dev/zero", cert, "signing key /dev/zero: is a device, not a file"},
        {work + "/huge.pem", cert, "signing key " + work + "/huge.pem: larger than the 0x100000 bytes this tool reads"},
        {work + "/empty.pem", cert, "is not a PEM private key"},
        {work + "/garbage.pem", cert, "is not a PEM private key"},
        {key, work + "/missing-cert.pem", "signing certificate " + work + "/missing-cert.pem: cannot read"},
        {key, work, "signing certificate " + work + ": is a directory, not a file"},
        {key, work + "/garbage.pem", "is not a PEM certificate"},
    };
    for (const auto& c : cases) {
        const std::string out = work + "/refused.ko";
        // Without this, an output left by an earlier row or run would fail the check that a
        // refusal writes nothing.
        std::remove(out.c_str());
        const auto r = run(tool + " sign --key " + c.key + " --cert " + c.cert + " -o " + out + " " + in);
        EXPECT_EQ(1, r.status) << c.key << " " << c.cert;
        EXPECT_NE(std::string::npos, r.out.find(c.message)) << r.out;
        EXPECT_NE(std::string::npos, r.out.find("not signed")) << r.out;
        EXPECT_FALSE(exists(out)) << "no output on refusal";
    }
    // The same input with the build's key signs.
    EXPECT_EQ(0, run(tool + " sign --key " + key + " --cert " + cert + " -o " + work + "/ok.ko " + in).status);
    // A signed file is not signed twice.
    const auto twice = run(tool + " sign --key " + key + " --cert " + cert + " -o " + work + "/twice.ko " + work + "/ok.ko");
    // The input of this run is ok.ko, the output of the successful signing just before, so the two
    // runs must stay in this order.
    EXPECT_EQ(1, twice.status);
    EXPECT_NE(std::string::npos, twice.out.find("already signed")) << twice.out;
}

// A directory, a device or an oversized file given as the input of each
// command: one line naming the path and the reason, exit status 1, no
// output file.
TEST(ModFinish, DirectoryOrDeviceInputIsRefused)
{
    const std::string out = work + "/bad-input.out";
    // Every command ends after its -o option, so that the loop below can append the input path as
    // the last argument.
    const std::string commands[] = {
        tool + " stub --name x --release " TAVIK_MODULE_RELEASE " -o " + out,
        tool + " finish --name x --release " TAVIK_MODULE_RELEASE " -o " + out,
        tool + " sign --key " + key + " --cert " + cert + " -o " + out,
    };
    // 64 << 20 is 0x4000000, the limit in the expected message; the extra byte makes the file just
    // too large.
    ASSERT_EQ(0, truncate_to(work + "/huge.o", (64 << 20) + 1));
    const struct {
        std::string input, reason;
    } inputs[] = {
        {work, "is a directory, not a file"},
        {"/dev/zero", "is a device, not a file"},
        {work + "/huge.o", "larger than the 0x4000000 bytes this tool reads"},
    };
    for (const auto& cmd : commands)
        for (const auto& in : inputs) {
            std::remove(out.c_str());
            const auto r = run(cmd + " " + in.input);
            EXPECT_EQ(1, r.status) << cmd << " " << in.input;
            // Compared whole, not searched: any further line or a different prefix fails. All
            // three commands must word the refusal alike.
            EXPECT_EQ("modfinish: " + in.input + ": " + in.reason + "\n", r.out) << cmd;
            EXPECT_FALSE(exists(out));
        }
}

// The fixture declares zeta_bump, Alpha_twice, _under_level, beta_sum in
// that order: the table comes out in byte order, the strings keep theirs.
TEST(ModFinish, ExportTableSortedStringsInDeclarationOrder)
{
    const auto obj = unsigned_object(std::string(TAVIK_FIXTURE_DIR) + "/fixtures/exportfix.ko");
    modfile::object o;
    ASSERT_TRUE(modfile::parse_object(obj, &o, nullptr));
    std::vector<std::string_view> names;
    ASSERT_TRUE(modfile::export_names(o, &names, nullptr));
    // Byte order, not dictionary order: 'A' is 0x41, '_' 0x5F, 'b' 0x62 and 'z' 0x7A, so the
    // capital comes first and the underscore before the small letters.
    EXPECT_EQ((std::vector<std::string_view>{"Alpha_twice", "_under_level", "beta_sum", "zeta_bump"}), names);
    const auto strings = o.data(o.find("__ksymtab_strings"));
    // The length is given because the text holds zero bytes, at which a plain C string would end.
    // Each name is followed by two of them: 11 + 13 + 14 + 10 = 48 bytes.
    const std::string want("zeta_bump\0\0Alpha_twice\0\0_under_level\0\0beta_sum\0\0", 48);
    EXPECT_EQ(want, std::string(strings.begin(), strings.end()));
    // One parameter record, and init/exit in the module record.
    EXPECT_EQ(40u, o.sections[o.find("__param")].size);
    elf64::rela r;
    const u32 rec = o.find(".gnu.linkonce.this_module");
    // The record's pointers to the two routines are known only through relocations, so the test
    // looks up the one at each field's offset and resolves its symbol.
    ASSERT_TRUE(modfile::relocation_at(o, rec, 312, &r));
    EXPECT_EQ("init_module", modfile::resolve(o, r).name);
    ASSERT_TRUE(modfile::relocation_at(o, rec, 1248, &r));
    EXPECT_EQ("cleanup_module", modfile::resolve(o, r).name);
}

TEST(ModFinish, SortMovesRelocationsWithEntries)
{
    auto obj = unsigned_object(std::string(TAVIK_FIXTURE_DIR) + "/fixtures/exportfix.ko");
    modfile::object o;
    ASSERT_TRUE(modfile::parse_object(obj, &o, nullptr));
    // Reverse the (sorted) table by swapping relocation offsets, then sort.
    const u32 ks = o.find("__ksymtab");
    // This refers into `o`, so it may be used only until `o` is parsed again below.
    const auto& rs = o.sections[o.rela_for(ks)];
    const u64 n = o.sections[ks].size / 12;
    for (u64 k = 0; k < rs.size / 24; ++k) {
        u64 off;
        std::memcpy(&off, obj.data() + rs.offset + k * 24, 8);
        // Mirrors the 12-byte entry a relocation belongs to and keeps its place inside the entry.
        // With 4 entries, offset 4 (entry 0) becomes (4 - 1 - 0) * 12 + 4 = 40, and offset 40
        // (entry 3) goes back to 4. Moving the 24-byte relocation records this way reverses the
        // table without touching its own bytes.
        off = (n - 1 - off / 12) * 12 + off % 12;
        std::memcpy(obj.data() + rs.offset + k * 24, &off, 8);
    }
    ASSERT_TRUE(modfile::parse_object(obj, &o, nullptr));
    modfile::error e;
    // Shows first that the reversed table is really seen as unsorted; otherwise the success after
    // sorting would prove nothing.
    EXPECT_FALSE(modfile::check_form(o, {}, &e));
    EXPECT_NE(std::string::npos, e.message.find("not sorted")) << e.message;
    ASSERT_TRUE(modfile::sort_exports(obj, o, &e)) << e.message;
    // sort_exports changes the bytes, so the form check needs a fresh parse to see the new order.
    ASSERT_TRUE(modfile::parse_object(obj, &o, nullptr));
    EXPECT_TRUE(modfile::check_form(o, {}, &e)) << e.message;
}

std::string modinfo_value(const modfile::object& o, std::string_view key)
{
    std::vector<modfile::modinfo_entry> info;
    EXPECT_TRUE(modfile::parse_modinfo(o, &info, nullptr));
    for (const auto& e : info)
        if (e.key == key) return std::string(e.value);
    // A missing key is recorded as a failure, since the empty string returned with it could not be
    // told from an entry with an empty value, which is what some rows below expect of `depends`.
    ADD_FAILURE() << "no " << key;
    return {};
}

// `depends` follows the imports: none of these builds names a dependency,
// and only those that import a framework routine depend on "kunit".
TEST(ModFinish, DependsFollowsFrameworkImports)
{
    struct depends_case {
        std::string ko;
        const char* framework_import;  // one the module imports, or nullptr
    };
    const depends_case cases[] = {
        {std::string(TAVIK_MODULE_DIR) + "/raisecheck.ko", "__kunit_do_failed_assertion"},
        {std::string(TAVIK_FIXTURE_DIR) + "/broken/fwpackcheck.ko", "kunit_mem_assert_format"},
        {std::string(TAVIK_MODULE_DIR) + "/fwpackcheck.ko", nullptr},
        {std::string(TAVIK_FIXTURE_DIR) + "/fixtures/exportfix.ko", nullptr},
    };
    for (const auto& c : cases) {
        const auto obj = unsigned_object(c.ko);
        modfile::object o;
        ASSERT_TRUE(modfile::parse_object(obj, &o, nullptr)) << c.ko;
        bool imports = false;
        // Starts at 1 because symbol 0 of an ELF table is the null entry, which is undefined too.
        // For a nullptr row the && stops before the name comparison, so `imports` stays false.
        for (size_t i = 1; i < o.symbols.size(); ++i)
            imports |= o.symbols[i].shndx == elf64::shn_undef && c.framework_import && o.symbol_names[i] == c.framework_import;
        // Checks the table row itself: a module that no longer imports the named routine would
        // make the `depends` check below meaningless.
        EXPECT_EQ(c.framework_import != nullptr, imports) << c.ko;
        EXPECT_EQ(c.framework_import ? "kunit" : "", modinfo_value(o, "depends")) << c.ko;
    }
    // Named dependencies come first; "kunit" is added once.
    const struct {
        const char* given;
        const char* want;
    } lists[] = {{"", "kunit"}, {"kunit", "kunit"}, {"soundcore", "soundcore,kunit"}, {"soundcore,kunit", "soundcore,kunit"}};
    for (const auto& l : lists) {
        const std::string out = work + "/depends.cpp";
        std::remove(out.c_str());
        // An empty list leaves the option out altogether, so the first row covers a call without
        // --depends.
        const std::string deps = *l.given ? std::string(" --depends ") + l.given : "";
        const auto r = run(tool + " stub --name raisecheck" + deps + " --release " TAVIK_MODULE_RELEASE " -o " + out + " " TAVIK_RAISECHECK_PART);
        ASSERT_EQ(0, r.status) << r.out;
        const auto src = read(out);
        const std::string text(src.begin(), src.end());
        // Looks for the whole generated statement, closing quote included: for "soundcore" it is
        // TAVIK_MODINFO(depends, "soundcore,kunit"); so a second "kunit" at the end would not
        // match.
        EXPECT_NE(std::string::npos, text.find(std::string("TAVIK_MODINFO(depends, \"") + l.want + "\");")) << l.given << "\n" << text;
    }
}

// Changes of a finished self-test object that the form check refuses.
struct form_case {
    const char* name;
    // Changes the object's bytes in place, at offsets taken from the parsed object. The file must
    // keep its length, because every other offset in it stays as it was.
    std::function<void(std::vector<u8>&, const modfile::object&)> mutate;
    const char* message;
};

void rename_section(std::vector<u8>& b, const modfile::object& o, const char* from, const char* to)
{
    const u32 i = o.find(from);
    ASSERT_NE(0u, i);
    // The new name overwrites the old one in the section name table, so the lengths must be equal
    // or the neighbouring names would be damaged. A name that shares these bytes as its tail
    // changes with it.
    ASSERT_EQ(std::strlen(from), std::strlen(to));
    const auto& names = o.sections[o.header.shstrndx];
    std::memcpy(b.data() + names.offset + o.sections[i].name, to, std::strlen(to));
}

void rename_import(std::vector<u8>& b, const modfile::object& o, const char* from, const std::string& to)
{
    for (size_t i = 1; i < o.symbols.size(); ++i)
        if (o.symbol_names[i] == from) {
            const auto& strtab = o.sections[o.sections[o.symtab].link];
            // `to` may bring its own zero byte, which ends a shorter name early; that is why it is
            // a std::string made with a length. "memcpy" and its zero are 7 bytes and fit the 8 of
            // "int_pow" with its terminator.
            ASSERT_LE(to.size(), std::strlen(from) + 1);
            std::memcpy(b.data() + strtab.offset + o.symbols[i].name, to.data(), to.size());
            return;
        }
    FAIL() << from;
}

void patch_modinfo(std::vector<u8>& b, const std::string& from, const std::string& to)
{
    // Finds the first match in the whole file, not just in the modinfo section, so `from` must be
    // distinctive. It may span a zero byte between two entries.
    auto it = std::search(b.begin(), b.end(), from.begin(), from.end());
    ASSERT_NE(b.end(), it) << from;
    ASSERT_EQ(from.size(), to.size());
    std::copy(to.begin(), to.end(), it);
}

void set_alignment(std::vector<u8>& b, const modfile::object& o, const char* section, u64 align)
{
    const u32 i = o.find(section);
    ASSERT_NE(0u, i) << section;
    // Only the alignment field of the section's header changes; the section's contents and file
    // offset stay where they are.
    std::memcpy(b.data() + o.header.shoff + u64(i) * sizeof(elf64::shdr) + offsetof(elf64::shdr, addralign), &align, 8);
}

// Replacement texts are chosen to fit the old bytes: ".shstrtab" and ".eh_frame" both have 9
// characters. In ModinfoOrder both strings have 14 bytes, so the two keys trade places while the
// values stay: `name` gets "Y" and `intree` gets the value that followed `name=`.
const form_case form_cases[] = {
    {"EhFrame", [](auto& b, auto& o) { rename_section(b, o, ".shstrtab", ".eh_frame"); }, "section .eh_frame: not a section of the module form"},
    {"InitArray", [](auto& b, auto& o) { rename_section(b, o, ".note.Tavik", ".init_array"); }, "section .init_array: not a section"},
    {"Ctors", [](auto& b, auto& o) { rename_section(b, o, ".data", ".ctor"); }, "not a section of the module form"},
    {"MemcpyImport", [](auto& b, auto& o) { rename_import(b, o, "int_pow", std::string("memcpy\0", 7)); }, "symbol memcpy: a module may not import it"},
    {"CxaImport", [](auto& b, auto& o) { rename_import(b, o, "sized_strscpy", std::string("__cxa_atexit\0", 13)); }, "symbol __cxa_atexit: a module may not import it"},
    {"StackCheckImport", [](auto& b, auto& o) { rename_import(b, o, "kunit_binary_assert_format", std::string("__stack_chk_fail\0", 17)); }, "symbol __stack_chk_fail: a module"},
    {"ModinfoOrder", [](auto& b, auto&) { patch_modinfo(b, std::string("intree=Y\0name=", 14), std::string("name=Y\0intree=", 14)); },
     "where \"intree\" belongs"},
    {"Retpoline", [](auto& b, auto&) { patch_modinfo(b, "retpoline=Y", "retpoline=N"); }, "retpoline=\"N\", want Y"},
    {"RecordNotWritable", [](auto& b, auto& o) {
         const u32 i = o.find(".gnu.linkonce.this_module");
         // A section header is 64 bytes with the flags at offset 8; bit 0 of their low byte is the
         // write flag, and the others are kept.
         b[o.header.shoff + i * 64 + 8] &= ~1;
     },
     "section .gnu.linkonce.this_module: flags"},
    {"RecordSize", [](auto& b, auto& o) {
         const u32 i = o.find(".gnu.linkonce.this_module");
         // The size field is at offset 32 of the header. 1344 is 0x540, so clearing its low byte
         // leaves 0x500, which is 1280.
         b[o.header.shoff + i * 64 + 32] = 0x00;  // 1344 -> 1280 bytes
     },
     "module record"},
    {"SuiteListMisaligned", [](auto& b, auto& o) { set_alignment(b, o, ".kunit_test_suites", 1); },
     "section .kunit_test_suites: aligned to 1, its records need 8"},
    {"SuiteListNotPointer", [](auto& b, auto& o) {
         const u32 r = o.rela_for(o.find(".kunit_test_suites"));
         // Byte 8 of a relocation record is the low byte of its info field, where the type is
         // kept; the symbol index in the upper half is untouched. It is the first record, hence
         // "entry 0" in the message.
         b[o.sections[r].offset + 8] = 2;  // R_X86_64_PC32
     },
     ".kunit_test_suites: entry 0"},
};

void PrintTo(const form_case& c, std::ostream* os) { *os << c.name; }

class FormCheck : public testing::TestWithParam<form_case> {};

TEST_P(FormCheck, Refused)
{
    auto obj = unsigned_object(std::string(TAVIK_MODULE_DIR) + "/raisecheck.ko");
    modfile::object o;
    ASSERT_TRUE(modfile::parse_object(obj, &o, nullptr));
    modfile::error e;
    // The unchanged object must pass, so that the refusal below can only come from the mutation.
    ASSERT_TRUE(modfile::check_form(o, {"raisecheck", TAVIK_MODULE_RELEASE}, &e)) << e.message;
    GetParam().mutate(obj, o);
    // These changes leave the file readable: the parser has to accept it, and the form check alone
    // has to refuse it.
    ASSERT_TRUE(modfile::parse_object(obj, &o, &e)) << e.message;
    EXPECT_FALSE(modfile::check_form(o, {"raisecheck", TAVIK_MODULE_RELEASE}, &e));
    EXPECT_NE(std::string::npos, e.message.find(GetParam().message)) << e.message;
    EXPECT_NE(0u, e.offset);
    // The tool says the same, naming the file and the offset.
    const std::string in = work + "/form-" + GetParam().name + ".o";
    write(in, obj);
    // The same bytes go through the command, which must put the input's path and an offset in
    // front of its message.
    const auto r = run(tool + " finish --name raisecheck --release " TAVIK_MODULE_RELEASE " -o " + work + "/x.o " + in);
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos, r.out.find(in + ": offset 0x")) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Tool, FormCheck, testing::ValuesIn(form_cases),
                         [](const testing::TestParamInfo<form_case>& i) { return std::string(i.param.name); });

// Hostile changes of the fixture with init, exit, a parameter and exports:
// indices and offsets that point outside what they index are refused, not
// followed (the sanitizers watch the reads).
void set_symbol_section(std::vector<u8>& b, const modfile::object& o, std::string_view name, u16 shndx)
{
    // Local symbols are passed over, so a local of the same name is not changed in place of the
    // global one. The section index is the two bytes at offset 6 of a symbol, after the 4-byte
    // name and two single bytes.
    for (size_t i = 1; i < o.symbols.size(); ++i)
        if (o.symbol_names[i] == name && elf64::sym_bind(o.symbols[i].info) != elf64::stb_local) {
            std::memcpy(b.data() + o.sections[o.symtab].offset + i * sizeof(elf64::sym) + 6, &shndx, 2);
            return;
        }
    FAIL() << name;
}

// Sets the addend of the relocation at `offset` of `section`.
void set_addend(std::vector<u8>& b, const modfile::object& o, const char* section, u64 offset, s64 addend)
{
    const auto& rs = o.sections[o.rela_for(o.find(section))];
    for (u64 k = 0; k < rs.size; k += sizeof(elf64::rela)) {
        elf64::rela r;
        std::memcpy(&r, b.data() + rs.offset + k, sizeof r);
        // Matches the place a relocation applies to, not its position in the table; its addend
        // then follows the 8-byte offset and the 8-byte info, at byte 16.
        if (r.offset != offset) continue;
        std::memcpy(b.data() + rs.offset + k + 16, &addend, 8);
        return;
    }
    FAIL() << section << "+" << offset;
}

// The addends are picked for the arithmetic of bounds checks. Read as unsigned, -2 is 2^64 - 2,
// and adding the 4 bytes of an int wraps to 2, so comparing only the end with the section's size
// would accept it. 0x7ffffff0 is the plain case of an offset far too large.
const form_case hostile_cases[] = {
    {"InitModuleAbsolute", [](auto& b, auto& o) { set_symbol_section(b, o, "init_module", elf64::shn_abs); },
     "module record: init_module is not a routine"},
    {"CleanupModuleAbsolute", [](auto& b, auto& o) { set_symbol_section(b, o, "cleanup_module", elf64::shn_abs); },
     "module record: cleanup_module is not a routine"},
    {"ParamArgumentWrapsBelowSection", [](auto& b, auto& o) { set_addend(b, o, "__param", 32, -2); },
     "__param level: argument is not a writable int of the module"},
    {"ParamArgumentPastSection", [](auto& b, auto& o) { set_addend(b, o, "__param", 32, 0x7ffffff0); },
     "__param level: argument is not a writable int of the module"},
    {"ParamNameWraps", [](auto& b, auto& o) { set_addend(b, o, "__param", 0, -1ll << 62); },
     "__param record at 0: name is not a string of the module"},
    {"ExportNameOutsideStrings", [](auto& b, auto& o) { set_addend(b, o, "__ksymtab", 4, 0x10000); },
     "name is not in __ksymtab_strings"},
    // The host reads these records in place.
    {"ParamRecordsMisaligned", [](auto& b, auto& o) { set_alignment(b, o, "__param", 4); }, "section __param: aligned to 4, its records need 8"},
    {"ExportTableMisaligned", [](auto& b, auto& o) { set_alignment(b, o, "__ksymtab", 2); }, "section __ksymtab: aligned to 2, its records need 4"},
};

class HostileForm : public testing::TestWithParam<form_case> {};

TEST_P(HostileForm, Refused)
{
    auto obj = unsigned_object(std::string(TAVIK_FIXTURE_DIR) + "/fixtures/exportfix.ko");
    modfile::object o;
    ASSERT_TRUE(modfile::parse_object(obj, &o, nullptr));
    modfile::error e;
    ASSERT_TRUE(modfile::check_form(o, {"exportfix", TAVIK_MODULE_RELEASE}, &e)) << e.message;
    GetParam().mutate(obj, o);
    // Either step may be the one that refuses, as long as the message is the expected one. When
    // parsing fails the test ends here, because there is no valid object to give to check_form.
    if (!modfile::parse_object(obj, &o, &e)) {
        EXPECT_NE(std::string::npos, e.message.find(GetParam().message)) << e.message;
        return;
    }
    EXPECT_FALSE(modfile::check_form(o, {"exportfix", TAVIK_MODULE_RELEASE}, &e));
    EXPECT_NE(std::string::npos, e.message.find(GetParam().message)) << e.message;
}

INSTANTIATE_TEST_SUITE_P(Fixture, HostileForm, testing::ValuesIn(hostile_cases),
                         [](const testing::TestParamInfo<form_case>& i) { return std::string(i.param.name); });

std::string hex(u64 v)
{
    char buf[24];
    // Lower case without padding, to match the tool's own numbers: 64 MiB + 1 becomes 0x4000001.
    // The longest result is 18 characters and a zero, which fits the buffer.
    std::snprintf(buf, sizeof buf, "0x%llx", (unsigned long long)v);
    return buf;
}

// Runs `modfinish finish` and `modfinish sign` on `in`.  An accepted file
// is written by both; a refused one makes each print one line that begins
// with `refusal` and write nothing.  Answers what each printed.
std::vector<run_output> finish_and_sign(const std::string& in, const std::string& out, bool accepted, const std::string& refusal)
{
    const std::string commands[] = {
        tool + " finish --name exportfix --release " TAVIK_MODULE_RELEASE " -o " + out + " " + in,
        tool + " sign --key " + key + " --cert " + cert + " -o " + out + " " + in,
    };
    std::vector<run_output> outputs;
    for (const auto& cmd : commands) {
        // Both commands write to the same path, so the output of `finish` must be gone before
        // `sign` is judged.
        std::remove(out.c_str());
        const auto r = run(cmd);
        outputs.push_back(r);
        if (accepted) {
            EXPECT_EQ(0, r.status) << cmd << "\n" << r.out;
            EXPECT_TRUE(exists(out)) << cmd;
            continue;
        }
        EXPECT_EQ(1, r.status) << cmd << "\n" << r.out;
        // Only the start is compared here; the outputs are returned so that a caller can check how
        // the line ends.
        EXPECT_TRUE(r.out.starts_with(refusal)) << cmd << "\n" << r.out << "want: " << refusal;
        EXPECT_EQ(1, std::count(r.out.begin(), r.out.end(), '\n')) << r.out;
        EXPECT_FALSE(exists(out)) << cmd;
    }
    return outputs;
}

// Sections no loader could place: finish and sign each refuse them in one
// line that names the file, the section and its size, and write nothing.
// Sizes within the module limit pass both.
class SectionSize : public testing::TestWithParam<size_case> {};

TEST_P(SectionSize, FinishAndSign)
{
    const auto& c = GetParam();
    auto obj = unsigned_object(std::string(TAVIK_FIXTURE_DIR) + "/fixtures/exportfix.ko");
    modfile::object o;
    ASSERT_TRUE(modfile::parse_object(obj, &o, nullptr));
    ASSERT_TRUE(apply_size_case(obj, o, c));
    const std::string in = work + "/size-" + c.name + ".o";
    const std::string out = work + "/size-" + c.name + ".out";
    write(in, obj);
    // `o` was parsed before the change, but the size case alters only the value of the field, not
    // where the header lies, so the offset is still right.
    const u64 size_field = o.header.shoff + u64(o.find(".bss")) * sizeof(elf64::shdr) + offsetof(elf64::shdr, size);
    const std::string line = "modfinish: " + in + ": offset " + hex(size_field) + ": section .bss: size " + hex(c.bss_size);
    // The line names .bss even when its own size is allowed: in SummedPastTheLimit it is exactly
    // 0x4000000, and the sections before it take the sum over. For a case within the limit the
    // expected line is not looked at.
    for (const auto& r : finish_and_sign(in, out, c.within_limit, line))
        if (!c.within_limit) EXPECT_TRUE(r.out.ends_with(" passes the module limit of 0x4000000 bytes\n")) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Fixture, SectionSize, testing::ValuesIn(size_cases),
                         [](const testing::TestParamInfo<size_case>& i) { return std::string(i.param.name); });

// Files whose fields point outside what they index: finish and sign each
// refuse them in one line that names the file, the offset and the field,
// and write nothing; the boundary cases just inside pass both.
class HostileFile : public testing::TestWithParam<hostile_file> {};

TEST_P(HostileFile, FinishAndSign)
{
    const auto& c = GetParam();
    auto obj = unsigned_object(std::string(TAVIK_FIXTURE_DIR) + "/fixtures/exportfix.ko");
    modfile::object o;
    ASSERT_TRUE(modfile::parse_object(obj, &o, nullptr));
    hostile_refusal want;
    // The case changes the bytes and also fills in the refusal it expects, so the offset in the
    // message comes from this fixture's layout and not from a fixed number.
    ASSERT_TRUE(c.craft(obj, o, &want)) << "the fixture lacks what the case changes";
    const std::string in = work + "/hostile-" + c.name + ".o";
    const std::string out = work + "/hostile-" + c.name + ".out";
    write(in, obj);
    // The flag is turned round because the helper asks whether the file is accepted; for an
    // accepted one the refusal text is ignored.
    finish_and_sign(in, out, !c.refused, "modfinish: " + in + ": " + want.text());
}

INSTANTIATE_TEST_SUITE_P(Fixture, HostileFile, testing::ValuesIn(hostile_files),
                         [](const testing::TestParamInfo<hostile_file>& i) { return std::string(i.param.name); });

}  // namespace
