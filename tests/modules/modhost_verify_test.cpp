// The module host's refusals, in process: every single-byte change of the
// signed object and of the signature trailer, chosen changes of the DER
// structure, and re-signed objects whose form, version magic, dependencies,
// relocations or imports are wrong.  A refused file never reaches run().
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "der.h"
#include "host.h"
#include "hostile_files.h"
#include "hostile_sizes.h"
#include "net_host.h"
#include "modfile.h"
#include "modsign.h"
#include "run_command.h"

namespace {

const std::string module_dir = TAVIK_MODULE_DIR;
const std::string cert = TAVIK_SIGNING_CERT;
const std::string key = TAVIK_SIGNING_KEY;
const char* selftests[] = {"fwabicheck", "fwpackcheck", "cdbcheck", "raisecheck"};

std::vector<u8> read(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    EXPECT_TRUE(f) << path;
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

std::vector<u8> module_bytes(const std::string& name) { return read(module_dir + "/" + name + ".ko"); }

size_t object_size(const std::vector<u8>& ko)
{
    modfile::signed_parts p;
    EXPECT_TRUE(modfile::split_signed(ko, &p, nullptr));
    return p.object.size();
}

bool verifies(const std::vector<u8>& file)
{
    size_t n = 0;
    std::string why;
    return modhost::verify_signature(file, cert, &n, &why);
}

// Runs `check(i)` for i in [0, n) on all processors; returns the indices for
// which it returned false.
template <typename F>
std::vector<size_t> failing_indices(size_t n, F check)
{
    std::atomic<size_t> next{0};
    std::vector<std::vector<size_t>> bad(std::max(1u, std::thread::hardware_concurrency()));
    std::vector<std::thread> pool;
    for (auto& b : bad)
        pool.emplace_back([&, out = &b] {
            for (size_t i; (i = next++) < n;)
                if (!check(i)) out->push_back(i);
        });
    for (auto& t : pool) t.join();
    std::vector<size_t> all;
    for (auto& b : bad) all.insert(all.end(), b.begin(), b.end());
    std::sort(all.begin(), all.end());
    return all;
}

class SignedModule : public testing::TestWithParam<const char*> {};

TEST_P(SignedModule, Verifies)
{
    EXPECT_TRUE(verifies(module_bytes(GetParam())));
}

TEST_P(SignedModule, EveryObjectByteChangeIsRefused)
{
    const auto ko = module_bytes(GetParam());
    const size_t n = object_size(ko);
    const auto accepted = failing_indices(n, [&](size_t i) {
        auto copy = ko;
        copy[i] ^= u8(1u << (i % 8));
        return !verifies(copy);
    });
    EXPECT_TRUE(accepted.empty()) << accepted.size() << " changed objects accepted, first at " << accepted.front();
}

// sig_len, the rest of the descriptor and the marker: every other value of
// every byte.  The DER structure is left alone, so the signature would still
// verify if the trailer check let the file through.
TEST_P(SignedModule, EveryTrailerByteValueIsRefused)
{
    const auto ko = module_bytes(GetParam());
    const size_t start = ko.size() - 40;
    const auto accepted = failing_indices(40 * 255, [&](size_t k) {
        auto copy = ko;
        const size_t at = start + k / 255;
        copy[at] = u8(copy[at] + 1 + k % 255);
        return !verifies(copy);
    });
    EXPECT_TRUE(accepted.empty()) << accepted.size() << " changed trailers accepted, first at byte "
                                  << (accepted.empty() ? 0 : accepted.front() / 255);
}

// Offsets inside the DER structure, found by walking it.
struct der_places {
    size_t signature = 0;      // first of the 64 signature bytes
    size_t digest_oids[2] = {};  // last byte of each GOST digest OID
    size_t key_bits = 0;       // first byte of the certificate's public key
    size_t sig_alg_oid = 0;    // last byte of the SignerInfo signature algorithm OID
};

der_places locate(const std::vector<u8>& ko)
{
    modfile::signed_parts p;
    EXPECT_TRUE(modfile::split_signed(ko, &p, nullptr));
    const size_t base = p.object.size();
    der_places out;
    auto off = [&](const der::item& it) { return size_t(it.body.data() - ko.data()); };
    auto top = der::read(p.der);
    auto ci = der::children(*top);
    auto sdw = der::children((*ci)[1]);
    auto sd = der::children((*sdw)[0]);
    auto digests = der::children((*sd)[1]);
    auto dalg = der::children((*digests)[0]);
    out.digest_oids[0] = off((*dalg)[0]) + (*dalg)[0].body.size() - 1;
    auto certs = der::children((*sd)[3]);
    auto certv = der::children((*certs)[0]);
    auto tbs = der::children((*certv)[0]);
    auto spki = der::children((*tbs)[6]);
    out.key_bits = off((*spki)[1]) + 4;
    auto signers = der::children((*sd)[4]);
    auto si = der::children((*signers)[0]);
    auto sdalg = der::children((*si)[2]);
    out.digest_oids[1] = off((*sdalg)[0]) + (*sdalg)[0].body.size() - 1;
    auto salg = der::children((*si)[3]);
    out.sig_alg_oid = off((*salg)[0]) + (*salg)[0].body.size() - 1;
    out.signature = off((*si)[4]);
    EXPECT_EQ(64u, (*si)[4].body.size());
    EXPECT_GT(out.signature, base);
    return out;
}

TEST_P(SignedModule, ChosenDerChangesAreRefused)
{
    const auto ko = module_bytes(GetParam());
    const auto at = locate(ko);
    struct change {
        const char* what;
        size_t offset;
        u8 value;  // xor
    };
    std::vector<change> changes;
    for (size_t i = 0; i < 64; ++i) changes.push_back({"signature byte", at.signature + i, u8(1u << (i % 8))});
    // 1.2.643.7.1.1.2.2 -> 1.2.643.7.1.1.2.3: the 512-bit digest.
    changes.push_back({"digest algorithm of the digest set", at.digest_oids[0], 0x01});
    changes.push_back({"digest algorithm of the signer", at.digest_oids[1], 0x01});
    // 1.2.643.7.1.1.1.1 -> 1.2.643.7.1.1.1.2: a 512-bit key.
    changes.push_back({"signature algorithm", at.sig_alg_oid, 0x03});
    for (size_t i = 0; i < 8; ++i) changes.push_back({"certificate key", at.key_bits + 8 * i, 0x40});
    for (const auto& c : changes) {
        auto copy = ko;
        copy[c.offset] ^= c.value;
        EXPECT_FALSE(verifies(copy)) << GetParam() << ": " << c.what << " at " << c.offset;
    }
}

INSTANTIATE_TEST_SUITE_P(SelfTests, SignedModule, testing::ValuesIn(selftests),
                         [](const testing::TestParamInfo<const char*>& i) { return std::string(i.param); });

// Refusals of files signed with the right key whose contents are wrong: the
// object is changed, then signed again.
struct refusal {
    const char* name;
    const char* module;
    std::function<bool(std::vector<u8>&, const modfile::object&)> mutate;
    const char* message;  // part of the refusal text
};

bool replace_bytes(std::vector<u8>& obj, const std::string& from, const std::string& to)
{
    auto it = std::search(obj.begin(), obj.end(), from.begin(), from.end());
    if (it == obj.end() || from.size() != to.size()) return false;
    std::copy(to.begin(), to.end(), it);
    return true;
}

// Rewrites the .modinfo entry "key=value" as "key=": the entries after it
// move up and the section shrinks by the value's length.
bool drop_modinfo_value(std::vector<u8>& obj, const modfile::object& o, const std::string& entry)
{
    const u32 idx = o.find(".modinfo");
    const auto& s = o.sections[idx];
    const auto begin = obj.begin() + s.offset, end = begin + s.size;
    const std::string needle = entry + '\0';
    auto it = std::search(begin, end, needle.begin(), needle.end());
    const size_t eq = entry.find('=');
    if (it == end || eq == std::string::npos) return false;
    const size_t cut = entry.size() - eq - 1;
    std::copy(it + eq + 1 + cut, end, it + eq + 1);
    std::fill(end - cut, end, 0);
    const u64 size = s.size - cut;
    std::memcpy(obj.data() + o.header.shoff + u64(idx) * sizeof(elf64::shdr) + 32, &size, 8);
    return true;
}

// Changes the last letter of an imported symbol's name in the string table.
bool rename_import(std::vector<u8>& obj, const modfile::object& o, std::string_view name, char last)
{
    for (size_t i = 1; i < o.symbols.size(); ++i) {
        if (o.symbol_names[i] != name || o.symbols[i].shndx != elf64::shn_undef) continue;
        const auto& strtab = o.sections[o.sections[o.symtab].link];
        obj[strtab.offset + o.symbols[i].name + name.size() - 1] = u8(last);
        return true;
    }
    return false;
}

// Changes the first relocation of `section` with `f`.
bool change_reloc(std::vector<u8>& obj, const modfile::object& o, const char* section, const std::function<void(elf64::rela&)>& f)
{
    const u32 r = o.rela_for(o.find(section));
    if (!r) return false;
    elf64::rela rel;
    std::memcpy(&rel, obj.data() + o.sections[r].offset, sizeof rel);
    f(rel);
    std::memcpy(obj.data() + o.sections[r].offset, &rel, sizeof rel);
    return true;
}

const std::string release = TAVIK_MODULE_RELEASE;

// Signs a (changed) object with the build's key and appends the block.
bool append_signature(std::vector<u8>& obj)
{
    std::vector<u8> der;
    std::string why;
    if (!modsign::sign(obj, key, cert, &der, &why)) {
        ADD_FAILURE() << why;
        return false;
    }
    const auto trailer = modfile::signature_trailer(der);
    obj.insert(obj.end(), trailer.begin(), trailer.end());
    return true;
}

// The host program, given the signed file `ko` at `path` and a value for
// the parameter, refuses it in one line that begins with `refusal` and
// exits with 1.  Answers what it printed.
run_output program_refuses(const std::string& path, const std::vector<u8>& ko, const std::string& refusal)
{
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(ko.data()), ko.size());
    const auto r = run(std::string(TAVIK_MODHOST) + " " + path + " level=5");
    EXPECT_EQ(1, r.status) << r.out;
    EXPECT_TRUE(r.out.starts_with("modhost: " + path + ": refused: " + refusal)) << r.out << "want: " << refusal;
    EXPECT_EQ(1, std::count(r.out.begin(), r.out.end(), '\n')) << r.out;
    return r;
}

const refusal refusals[] = {
    {"VermagicRelease", "cdbcheck",
     [](auto& obj, auto&) { return replace_bytes(obj, "vermagic=" + release, "vermagic=9" + release.substr(1)); },
     "vermagic release"},
    {"VermagicWords", "cdbcheck", [](auto& obj, auto&) { return replace_bytes(obj, " SMP preempt ", " SMP preemPt "); },
     "is not \"<release> SMP preempt mod_unload \""},
    {"DependsNotLoaded", "raisecheck", [](auto& obj, auto&) { return replace_bytes(obj, "depends=kunit", "depends=kunix"); },
     "depends on kunix, which is not loaded"},
    {"FrameworkImportWithoutDepends", "raisecheck", [](auto& obj, auto& o) { return drop_modinfo_value(obj, o, "depends=kunit"); },
     "imports __kunit_do_failed_assertion from kunit but does not depend on it"},
    {"ImportNotProvided", "raisecheck", [](auto& obj, auto& o) { return rename_import(obj, o, "int_pow", 'x'); },
     "imports int_pox, which the host does not provide"},
    {"ElfMachine", "fwabicheck", [](auto& obj, auto&) { obj[18] = 3; return true; }, "machine 3, want x86-64"},
    {"ElfType", "fwabicheck", [](auto& obj, auto&) { obj[16] = 2; return true; }, "want ET_REL"},
    {"ElfSectionTableNotLast", "fwabicheck", [](auto& obj, auto&) { obj.push_back(0); return true; }, "does not end the object"},
    {"RelocationKind", "fwpackcheck",
     [](auto& obj, auto& o) { return change_reloc(obj, o, ".text", [](elf64::rela& r) { r.info = (r.info & ~0xFFFFFFFFull) | 10; }); },
     "type 10 not allowed"},
    {"RelocationPastSection", "fwpackcheck",
     [](auto& obj, auto& o) { return change_reloc(obj, o, ".text", [](elf64::rela& r) { r.offset = 0x100000; }); },
     "past the section"},
    {"RelocationSymbol", "fwpackcheck",
     [](auto& obj, auto& o) { return change_reloc(obj, o, ".text", [](elf64::rela& r) { r.info = (r.info & 0xFFFFFFFF) | (0xFFFFull << 32); }); },
     "symbol 65535 out of range"},
    {"RelocationOverflow", "raisecheck",
     [](auto& obj, auto& o) { return change_reloc(obj, o, ".text", [](elf64::rela& r) { r.addend += 0x100000000ll; }); },
     "relocation overflow"},
    {"SuiteRecordMisaligned", "raisecheck",
     [](auto& obj, auto& o) { return change_reloc(obj, o, ".kunit_test_suites", [](elf64::rela& r) { r.addend += 1; }); },
     ".kunit_test_suites: suite record not aligned"},
    {"ModuleRecordName", "cdbcheck", [](auto& obj, auto& o) {
         obj[o.sections[o.find(".gnu.linkonce.this_module")].offset + 24] = 'C';
         return true;
     },
     "module record: byte 24"},
};

class Refusal : public testing::TestWithParam<refusal> {};

TEST_P(Refusal, ResignedFileIsRefusedBeforeAnythingRuns)
{
    const auto& c = GetParam();
    const auto ko = module_bytes(c.module);
    std::vector<u8> obj(ko.begin(), ko.begin() + object_size(ko));
    modfile::object o;
    ASSERT_TRUE(modfile::parse_object(obj, &o, nullptr));
    ASSERT_TRUE(c.mutate(obj, o)) << "mutation did not apply";
    ASSERT_TRUE(append_signature(obj));
    ASSERT_TRUE(verifies(obj)) << "the signature itself must be good";

    modhost::settings s{cert, release, false};
    modhost::loaded_module m;
    std::string error;
    EXPECT_FALSE(modhost::prepare(obj, {}, s, &m, &error));
    EXPECT_NE(std::string::npos, error.find(c.message)) << error;
    EXPECT_EQ(nullptr, m.arena) << "nothing stays mapped";
}

INSTANTIATE_TEST_SUITE_P(Host, Refusal, testing::ValuesIn(refusals),
                         [](const testing::TestParamInfo<refusal>& i) { return std::string(i.param.name); });

// Signed files whose sections no loader could place: refused before
// anything is mapped, in one line naming the section and its size, even
// with a parameter to set; sizes within the module limit are placed and
// the parameter lands inside the arena.
class SectionSize : public testing::TestWithParam<size_case> {};

TEST_P(SectionSize, PlacedOnlyWithinTheLimit)
{
    const auto& c = GetParam();
    const auto ko = read(std::string(TAVIK_FIXTURE_DIR) + "/fixtures/exportfix.ko");
    std::vector<u8> obj(ko.begin(), ko.begin() + object_size(ko));
    modfile::object o;
    ASSERT_TRUE(modfile::parse_object(obj, &o, nullptr));
    ASSERT_TRUE(apply_size_case(obj, o, c));
    ASSERT_TRUE(append_signature(obj));

    modhost::settings s{cert, release, false};
    modhost::loaded_module m;
    std::string error;
    const bool placed = modhost::prepare(obj, {"level=5"}, s, &m, &error);
    ASSERT_EQ(c.within_limit, placed) << error;
    if (!placed) {
        char size[24];
        std::snprintf(size, sizeof size, "0x%llx", (unsigned long long)c.bss_size);
        EXPECT_NE(std::string::npos, error.find(std::string("section .bss: size ") + size)) << error;
        EXPECT_EQ(nullptr, m.arena) << "nothing stays mapped";
        const auto r = program_refuses(std::string(TAVIK_FIXTURE_DIR) + "/size-" + c.name + ".ko", obj, "offset 0x");
        EXPECT_NE(std::string::npos, r.out.find(std::string("section .bss: size ") + size)) << r.out;
        return;
    }
    const u32 bss = m.object.find(".bss");
    ASSERT_EQ(1u, m.params.size());
    EXPECT_EQ(m.section_address[bss] + c.param_at, reinterpret_cast<u64>(m.params[0]->arg));
    EXPECT_EQ(5, *static_cast<int*>(m.params[0]->arg));
    EXPECT_LE(m.section_address[bss] + c.bss_size, reinterpret_cast<u64>(m.arena) + m.arena_size);
    modhost::release(&m);
}

INSTANTIATE_TEST_SUITE_P(Fixture, SectionSize, testing::ValuesIn(size_cases),
                         [](const testing::TestParamInfo<size_case>& i) { return std::string(i.param.name); });

// Signed files whose fields point outside what they index, with a value
// for the parameter: refused before anything is mapped, in process and by
// the program, naming the offset and the field; the boundary cases just
// inside are placed.
class HostileFile : public testing::TestWithParam<hostile_file> {};

TEST_P(HostileFile, RefusedBeforeAnythingIsMapped)
{
    const auto& c = GetParam();
    const auto ko = read(std::string(TAVIK_FIXTURE_DIR) + "/fixtures/exportfix.ko");
    std::vector<u8> obj(ko.begin(), ko.begin() + object_size(ko));
    modfile::object o;
    ASSERT_TRUE(modfile::parse_object(obj, &o, nullptr));
    hostile_refusal want;
    ASSERT_TRUE(c.craft(obj, o, &want)) << "the fixture lacks what the case changes";
    ASSERT_TRUE(append_signature(obj));

    modhost::settings s{cert, release, false};
    modhost::loaded_module m;
    std::string error;
    const bool placed = modhost::prepare(obj, {"level=5"}, s, &m, &error);
    EXPECT_EQ(!c.refused, placed) << error;
    if (placed) {
        modhost::release(&m);
        return;
    }
    EXPECT_EQ(want.text(), error.substr(0, want.text().size())) << error;
    EXPECT_EQ(nullptr, m.arena) << "nothing stays mapped";
    if (c.refused) program_refuses(std::string(TAVIK_FIXTURE_DIR) + "/hostile-" + c.name + ".ko", obj, want.text());
}

INSTANTIATE_TEST_SUITE_P(Fixture, HostileFile, testing::ValuesIn(hostile_files),
                         [](const testing::TestParamInfo<hostile_file>& i) { return std::string(i.param.name); });

// The list the finishing tool derives `depends` from is what the host's
// framework exports.
TEST(HostExports, FrameworkRoutinesBelongToKunit)
{
    for (const char* name : kunit_exports) {
        const auto* x = modhost::find_export(name);
        ASSERT_TRUE(x) << name;
        EXPECT_STREQ("kunit", x->owner) << name;
    }
}

// A module that imports another module's exports loads only while that
// module is loaded, and calls into it.
TEST(ModuleImports, ExportsOfALoadedModule)
{
    modhost::settings s{cert, release, false};
    auto fixture = [](const char* name) { return read(std::string(TAVIK_FIXTURE_DIR) + "/fixtures/" + name + ".ko"); };
    modhost::loaded_module user, provider;
    std::string error;
    EXPECT_FALSE(modhost::prepare(fixture("exportuser"), {}, s, &user, &error));
    EXPECT_EQ("module exportuser depends on exportfix, which is not loaded", error);

    ASSERT_TRUE(modhost::prepare(fixture("exportfix"), {}, s, &provider, &error)) << error;
    ASSERT_EQ(0, modhost::start(&provider));
    EXPECT_TRUE(modhost::module_loaded("exportfix"));
    const auto* x = modhost::find_export("beta_sum");
    ASSERT_TRUE(x);
    EXPECT_STREQ("exportfix", x->owner);
    EXPECT_FALSE(modhost::prepare(fixture("exportfix"), {}, s, &user, &error));
    EXPECT_EQ("module exportfix is already loaded", error);

    modhost::echo_log(false);
    modhost::take_log();
    ASSERT_TRUE(modhost::prepare(fixture("exportuser"), {}, s, &user, &error)) << error;
    EXPECT_EQ(0, modhost::start(&user));
    const auto log = modhost::take_log();
    ASSERT_EQ(1u, log.size());
    EXPECT_EQ("exportuser: beta_sum(2, 3)=5 Alpha_twice(21)=42\n", log[0].text);
    EXPECT_EQ(6, log[0].level);
    modhost::stop(&user);
    modhost::release(&user);

    modhost::stop(&provider);
    modhost::release(&provider);
    EXPECT_FALSE(modhost::module_loaded("exportfix"));
    EXPECT_FALSE(modhost::find_export("beta_sum"));
}

TEST(Refusal, UnsignedObjectIsRefused)
{
    const auto ko = module_bytes("cdbcheck");
    const std::vector<u8> obj(ko.begin(), ko.begin() + object_size(ko));
    modhost::settings s{cert, release, false};
    modhost::loaded_module m;
    std::string error;
    EXPECT_FALSE(modhost::prepare(obj, {}, s, &m, &error));
    EXPECT_NE(std::string::npos, error.find("marker")) << error;
}

TEST(Refusal, OtherSignersKeyIsRefused)
{
    // The right structure signed by a key the host does not trust.
    const auto ko = module_bytes("cdbcheck");
    std::vector<u8> obj(ko.begin(), ko.begin() + object_size(ko));
    std::vector<u8> der;
    std::string why;
    ASSERT_TRUE(modsign::sign(obj, TAVIK_OTHER_KEY, TAVIK_OTHER_CERT, &der, &why)) << why;
    const auto trailer = modfile::signature_trailer(der);
    obj.insert(obj.end(), trailer.begin(), trailer.end());
    EXPECT_FALSE(verifies(obj));
}

}  // namespace
