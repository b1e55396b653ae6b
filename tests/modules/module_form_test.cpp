// The module files, read independently of the finishing tool and the module
// host: ELF form, sections, module record, parameters, .modinfo, suites,
// imports, signature block and the DER structure inside it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "der.h"

namespace {

using bytes = std::vector<uint8_t>;

// Copies the bytes rather than casting a pointer, so any offset works whatever its alignment. A
// read past the end records a non-fatal failure and yields a zero T, so the calling test carries
// on with zeros. Values come out in the byte order of the machine running the test; big-endian
// fields need a swap by the caller.
template <typename T>
T rd(const bytes& b, size_t off)
{
    T v{};
    if (off + sizeof(T) <= b.size()) std::memcpy(&v, b.data() + off, sizeof(T));
    else ADD_FAILURE() << "read past the end at " << off;
    return v;
}

// Stops at the NUL or at the end of the buffer, whichever comes first. An offset beyond the buffer
// gives an empty string and, unlike rd, records no failure.
std::string cstr(const bytes& b, size_t off)
{
    std::string s;
    while (off < b.size() && b[off]) s += char(b[off++]);
    return s;
}

// The parts of a 64-byte ELF section header the tests need. The type numbers compared below are
// the ELF ones: 1 is program data, 2 a symbol table, 4 relocations with addends, 7 notes, 8 a
// section without file bytes.
struct section {
    std::string name;
    uint32_t type;
    uint64_t flags, offset, size, align;
    uint32_t link, info;
};
// The low four bits of info hold the symbol type, where 3 means a section symbol. A shndx of 0
// means undefined, which is how an import shows.
struct symbol {
    std::string name;
    uint8_t info;
    uint16_t shndx;
    uint64_t value;
};
// In a relocatable object the offset counts from the start of the section being patched, not from
// the start of the file. sym indexes module_file::symbols.
struct reloc {
    uint64_t offset;
    uint32_t type, sym;
    int64_t addend;
};

// A module file split into its object and signature block, with the
// object's sections, symbols and relocations.
struct module_file {
    bytes file, object, der;
    std::vector<section> sections;
    std::vector<symbol> symbols;

    // The pointer refers into the sections vector, so it is good only while this module_file lives
    // and the vector is unchanged. Names are compared exactly and the first match wins; nullptr is
    // how the tests see that a section is absent.
    const section* find(const std::string& n) const
    {
        for (const auto& s : sections)
            if (s.name == n) return &s;
        return nullptr;
    }
    size_t index(const std::string& n) const
    {
        for (size_t i = 0; i < sections.size(); ++i)
            if (sections[i].name == n) return i;
        return 0;
    }
    // Looks up the section named ".rela" plus the target's name. A target without one gives an
    // empty list, the same as one whose relocation section is empty. The list is rebuilt on each
    // call.
    std::vector<reloc> relocs(const std::string& target) const
    {
        std::vector<reloc> out;
        const section* r = find(".rela" + target);
        if (!r) return out;
        // Entries are 24 bytes: offset, info, addend, 8 bytes each. The info word holds the type
        // in its low half and the symbol index in its high half, so 0x0000000500000002 is type 2
        // against symbol 5.
        for (uint64_t o = 0; o + 24 <= r->size; o += 24) {
            const uint64_t info = rd<uint64_t>(object, r->offset + o + 8);
            out.push_back({rd<uint64_t>(object, r->offset + o), uint32_t(info), uint32_t(info >> 32),
                           rd<int64_t>(object, r->offset + o + 16)});
        }
        return out;
    }
    // Matches the exact offset only, so asking for a byte in the middle of a relocated field finds
    // nothing. The result is a copy and outlives the temporary list.
    std::optional<reloc> reloc_at(const std::string& target, uint64_t off) const
    {
        for (const auto& r : relocs(target))
            if (r.offset == off) return r;
        return std::nullopt;
    }
    // Contents of a section from an offset.
    const uint8_t* at(const section& s, uint64_t off) const { return object.data() + s.offset + off; }
    // The named symbol a relocation points at: its own symbol, or for a
    // reference through a section symbol, the symbol defined at that place.
    std::string symbol_of(const reloc& r) const
    {
        const symbol& s = symbols[r.sym];
        // Type 3 is a section symbol, which has no useful name of its own. With a section symbol
        // of value 0 and addend 0x40, the loop below picks the first named symbol of that section
        // whose value is 0x40. For an ordinary symbol the addend plays no part, so callers that
        // care check it themselves.
        if ((s.info & 0xF) != 3) return s.name;
        for (const auto& d : symbols)
            if (d.shndx == s.shndx && (d.info & 0xF) != 3 && !d.name.empty() && d.value == s.value + uint64_t(r.addend)) return d.name;
        return "";
    }
    // The string a relocation points at (symbol section + value + addend).
    std::string string_of(const reloc& r) const
    {
        const symbol& s = symbols[r.sym];
        const section& sec = sections[s.shndx];
        return cstr(object, sec.offset + s.value + r.addend);
    }
};

const char* module_dir = TAVIK_MODULE_DIR;

// Reads the file, cuts it into object, signature and trailer, then decodes the tables. When a size
// check fails it returns what it has so far, so callers must assert on what they need: a file that
// is too short leaves the object empty, and a section table that does not fit leaves object and
// der filled but no sections.
module_file load(const std::string& name)
{
    module_file m;
    std::ifstream f(std::string(module_dir) + "/" + name + ".ko", std::ios::binary);
    EXPECT_TRUE(f) << name;
    m.file.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    const auto& b = m.file;
    const size_t n = b.size();
    // 64 bytes of ELF header plus the 40-byte trailer, which is a 12-byte descriptor and a 28-byte
    // marker. Anything shorter cannot hold both.
    if (n < 64 + 40) return m;
    // The signature length is the last four bytes of the descriptor, stored big-endian, hence the
    // swap. In a file of 10000 bytes with a length of 1500, it is read at 9968, the object is
    // bytes 0 to 8459, the DER block runs from 8460 to 9959, and the descriptor starts at 9960.
    const uint32_t sig_len = __builtin_bswap32(rd<uint32_t>(b, n - 28 - 4));
    if (sig_len + 40u > n) return m;
    const size_t obj_size = n - 40 - sig_len;
    m.object.assign(b.begin(), b.begin() + obj_size);
    m.der.assign(b.begin() + obj_size, b.begin() + obj_size + sig_len);
    const auto& o = m.object;
    // Offsets in the 64-bit ELF header: 40 is the section table's position, 60 the number of
    // sections, 62 the index of the section holding their names.
    const uint64_t shoff = rd<uint64_t>(o, 40);
    const uint16_t shnum = rd<uint16_t>(o, 60), shstrndx = rd<uint16_t>(o, 62);
    if (shoff + shnum * 64ull > o.size()) return m;
    for (unsigned i = 0; i < shnum; ++i) {
        const size_t h = shoff + i * 64;
        m.sections.push_back({"", rd<uint32_t>(o, h + 4), rd<uint64_t>(o, h + 8), rd<uint64_t>(o, h + 24), rd<uint64_t>(o, h + 32),
                              rd<uint64_t>(o, h + 48), rd<uint32_t>(o, h + 40), rd<uint32_t>(o, h + 44)});
    }
    // Names take a second pass because the string section is itself one of the headers, and its
    // offset is known only once the table has been read.
    for (unsigned i = 0; i < shnum; ++i) m.sections[i].name = cstr(o, m.sections[shstrndx].offset + rd<uint32_t>(o, shoff + i * 64));
    for (const auto& s : m.sections) {
        if (s.type != 2) continue;
        // A symbol table's link field gives the section with its strings. Entries are 24 bytes and
        // are kept in file order, the null entry included, so that a relocation's symbol index can
        // be used directly on m.symbols. Skipping or sorting entries here would break every lookup
        // through reloc::sym.
        const auto& strs = m.sections[s.link];
        for (uint64_t k = 0; k + 24 <= s.size; k += 24)
            m.symbols.push_back({cstr(o, strs.offset + rd<uint32_t>(o, s.offset + k)), rd<uint8_t>(o, s.offset + k + 4),
                                 rd<uint16_t>(o, s.offset + k + 6), rd<uint64_t>(o, s.offset + k + 8)});
    }
    return m;
}

// What the suite record and its case array must contain. Each string in cases serves twice in
// SuiteRecords: as the symbol of the case's function and as the name stored in the record.
struct suite_expect {
    const char* symbol;
    const char* name;
    const char* cases_symbol;
    std::vector<const char*> cases;
    const char* generator;  // of the first case, or nullptr
};

struct param_expect {
    const char* name;
    uint16_t perm;
    int32_t initial;  // the variable's value in the file
};

// One module's full expectation. Tests compare modinfo as an ordered list and imports as an exact
// set, so a new host function called by a module needs an entry here. init and exit must be set
// together: the tests branch on init alone and then use both.
struct module_expect {
    const char* name;
    std::vector<std::pair<std::string, std::string>> modinfo;
    std::set<std::string> imports;
    suite_expect suite;  // symbol nullptr: no suite
    const char* init = nullptr;  // the routine init_module names, if any
    const char* exit = nullptr;
    std::vector<param_expect> params = {};
    std::vector<std::string> exports = {};  // in declaration order
};

// The trailing space is part of the compared string. This definition must stay above expectations,
// which copies it while being initialised; within one source file such objects are initialised in
// order of definition.
const std::string vermagic = std::string(TAVIK_MODULE_RELEASE) + " SMP preempt mod_unload ";

// The four self-test modules leave init, exit, params and exports at their defaults. The two
// drivers give an empty suite instead, whose null symbol tells the tests to expect no suite
// section.
const module_expect expectations[] = {
    {"fwabicheck",
     {{"license", "GPL"},
      {"description", "FireWire UAPI unit test suite"},
      {"depends", ""},
      {"intree", "Y"},
      {"name", "fwabicheck"},
      {"retpoline", "Y"},
      {"vermagic", vermagic}},
     {"__x86_return_thunk"},
     {"structure_layout_test_suite",
      "firewire-uapi-structure-layout",
      "structure_layout_test_cases",
      {"structure_layout_event_response", "structure_layout_event_request3", "structure_layout_event_response2",
       "structure_layout_event_phy_packet2"},
      nullptr}},
    {"fwpackcheck",
     {{"license", "GPL"},
      {"description", "FireWire buffers and registers serialization/deserialization unit test suite"},
      {"depends", ""},
      {"intree", "Y"},
      {"name", "fwpackcheck"},
      {"retpoline", "Y"},
      {"vermagic", vermagic}},
     {"__x86_return_thunk"},
     {"fwpackcheck_suite",
      "firewire-ohci-serdes",
      "fwpackcheck_cases",
      {"test_self_id_count_register_deserialization", "test_self_id_receive_buffer_deserialization", "test_at_data_serdes",
       "test_it_data_serdes"},
      nullptr}},
    {"cdbcheck",
     {{"license", "GPL"},
      {"author", "Maren Tolvik <maren.tolvik@tavik.invalid>"},
      {"description", "<scsi/scsi_proto.h> unit tests"},
      {"depends", ""},
      {"intree", "Y"},
      {"name", "cdbcheck"},
      {"retpoline", "Y"},
      {"vermagic", vermagic}},
     {"__x86_return_thunk"},
     {"cdbcheck_suite", "scsi_proto", "cdbcheck_cases", {"test_scsi_proto"}, nullptr}},
    {"raisecheck",
     {{"license", "GPL"},
      {"description", "math.int_pow KUnit test suite"},
      {"depends", "kunit"},
      {"intree", "Y"},
      {"name", "raisecheck"},
      {"retpoline", "Y"},
      {"vermagic", vermagic}},
     {"int_pow", "sized_strscpy", "__kunit_do_failed_assertion", "kunit_binary_assert_format", "__x86_return_thunk"},
     {"int_pow_test_suite", "math-int_pow", "math_int_pow_test_cases", {"int_pow_test"}, "int_pow_gen_params"}},
    {"dummy",
     {{"alias", "rtnl-link-dummy"},
      {"description", "Dummy netdevice driver which discards all packets sent to it"},
      {"license", "GPL"},
      {"parm", "numdummies:Number of dummy pseudo devices"},
      {"parmtype", "numdummies:int"},
      {"depends", ""},
      {"intree", "Y"},
      {"name", "dummy"},
      {"retpoline", "Y"},
      {"vermagic", vermagic}},
     {"__rtnl_link_register", "__rtnl_link_unregister", "alloc_netdev_mqs", "cond_resched", "consume_skb",
      "dev_addr_mod", "dev_lstats_read", "down_write", "eth_mac_addr", "eth_validate_addr", "ether_setup",
      "ethtool_op_get_ts_info", "free_netdev", "get_random_bytes", "netif_carrier_off", "netif_carrier_on",
      "param_ops_int", "pernet_ops_rwsem", "register_netdevice", "rtnl_link_unregister", "rtnl_lock", "rtnl_unlock",
      "skb_clone_tx_timestamp", "skb_tstamp_tx", "this_cpu_off", "up_write", "__x86_return_thunk"},
     {},
     "dummy_init_module",
     "dummy_cleanup_module",
     {{"numdummies", 0, 1}}},
    {"nsnic",
     {{"license", "GPL"},
      {"description", "National Semiconductor 8390 core driver"},
      {"parm", "msg_enable:Debug message level (see tavik/netdevice.h for bitmap)"},
      {"parmtype", "msg_enable:int"},
      {"depends", ""},
      {"intree", "Y"},
      {"name", "nsnic"},
      {"retpoline", "Y"},
      {"vermagic", vermagic}},
     {"__const_udelay", "__dynamic_netdev_dbg", "__netdev_alloc_skb", "_printk", "_raw_spin_lock", "_raw_spin_lock_irqsave",
      "_raw_spin_unlock", "_raw_spin_unlock_irqrestore", "alloc_netdev_mqs", "byte_rev_table", "crc32_le",
      "dev_kfree_skb_any_reason", "dev_trans_start", "disable_irq", "disable_irq_nosync", "enable_irq", "eth_mac_addr",
      "eth_type_trans", "eth_validate_addr", "ether_setup", "jiffies", "netdev_err", "netdev_notice", "netdev_warn",
      "netif_rx", "netif_tx_wake_queue", "param_ops_int", "skb_clone_tx_timestamp", "skb_defer_rx_timestamp", "skb_put",
      "skb_tstamp_tx", "__x86_indirect_thunk_rax", "__x86_return_thunk"},
     {},
     "ns8390_module_init",
     "ns8390_module_exit",
     {{"msg_enable", 0444, 0}},
     {"ei_open", "ei_close", "ei_start_xmit", "ei_tx_timeout", "ei_interrupt", "ei_poll", "ei_get_stats",
      "ei_set_multicast_list", "ei_netdev_ops", "__alloc_ei_netdev", "NS8390_init"}},
};

// googletest finds this overload through the parameter's namespace and prints the module name in
// failure messages instead of a dump of the object's bytes.
void PrintTo(const module_expect& e, std::ostream* os) { *os << e.name; }

// Holds no state: each test loads the module named by its parameter afresh, so tests can run alone
// and in any order.
class ModuleForm : public testing::TestWithParam<module_expect> {};

TEST_P(ModuleForm, ElfHeaderAndSignatureBlockSizes)
{
    const auto& e = GetParam();
    const auto m = load(e.name);
    // load returns an empty object for a missing or too short file, and the memcmp below reads
    // through the raw pointer, so this check has to end the test.
    ASSERT_FALSE(m.object.empty()) << e.name;
    const auto& o = m.object;
    // After the magic come 2 for 64-bit, 1 for little-endian and 1 for the ELF version. The bytes
    // not listed are zero by initialisation and are compared too.
    const uint8_t ident[16] = {0x7F, 'E', 'L', 'F', 2, 1, 1, 0};
    EXPECT_EQ(0, std::memcmp(o.data(), ident, 16));
    EXPECT_EQ(1, rd<uint16_t>(o, 16));   // ET_REL
    EXPECT_EQ(62, rd<uint16_t>(o, 18));  // x86-64
    EXPECT_EQ(1u, rd<uint32_t>(o, 20));
    EXPECT_EQ(0u, rd<uint64_t>(o, 32));  // no program headers
    EXPECT_EQ(0, rd<uint16_t>(o, 56));
    EXPECT_EQ(0u, rd<uint32_t>(o, 48));  // flags
    // Nothing may lie between the last section header and the signature. With a table at 8000 and
    // 20 sections the object must be exactly 8000 + 20 * 64 = 9280 bytes long.
    EXPECT_EQ(rd<uint64_t>(o, 40) + 64ull * rd<uint16_t>(o, 60), o.size()) << "section table ends the object";
    // Descriptor and marker.
    const auto& f = m.file;
    const size_t d = f.size() - 40;
    // The eight fixed bytes ahead of the length. The length at d + 8 is read again here from the
    // whole file, apart from the split that load made.
    const uint8_t descriptor[8] = {0, 0, 2, 0, 0, 0, 0, 0};
    EXPECT_EQ(0, std::memcmp(f.data() + d, descriptor, 8));
    EXPECT_EQ(m.der.size(), __builtin_bswap32(rd<uint32_t>(f, d + 8)));
    EXPECT_EQ(0, std::memcmp(f.data() + f.size() - 28, "~Module signature appended~\n", 28));
    EXPECT_EQ(f.size(), o.size() + m.der.size() + 12 + 28);
}

TEST_P(ModuleForm, SectionsAndFlags)
{
    const auto& e = GetParam();
    const auto m = load(e.name);
    // A closed list: a section of any other name fails the test, so a change that makes the
    // toolchain emit a new section shows up here and needs a deliberate entry.
    const std::set<std::string> allowed = {
        "",         ".text",        ".text.unlikely", ".rodata", ".rodata.str1.1", ".rodata.str1.8", ".data", ".bss", ".modinfo",
        ".gnu.linkonce.this_module", ".kunit_test_suites", ".note.Tavik", ".note.gnu.build-id", ".note.GNU-stack", ".comment",
        ".symtab", ".strtab", ".shstrtab", ".init.text", ".exit.text", ".init.data", ".exit.data", "__param", "__ksymtab",
        "__ksymtab_strings", "__dyndbg"};
    for (const auto& s : m.sections) {
        // Relocation sections are judged by the section they patch: ".rela.text" becomes ".text",
        // so the list needs no separate entries for them. The check below then ties the name to
        // the section that info points at.
        const std::string base = s.type == 4 ? s.name.substr(5) : s.name;
        EXPECT_TRUE(allowed.count(base)) << e.name << ": section " << s.name;
        if (s.type == 4) {
            EXPECT_EQ(".rela" + m.sections[s.info].name, s.name);
        }
    }
    const auto* rec = m.find(".gnu.linkonce.this_module");
    ASSERT_TRUE(rec);
    EXPECT_EQ(1u, rec->type);
    EXPECT_EQ(0x3u, rec->flags);  // writable, allocated
    EXPECT_EQ(64u, rec->align);
    // The same size ModuleRecord builds its expected bytes with; the two numbers have to change
    // together.
    EXPECT_EQ(1344u, rec->size);
    const auto* info = m.find(".modinfo");
    ASSERT_TRUE(info);
    EXPECT_EQ(0x2u, info->flags);
    const auto* suites = m.find(".kunit_test_suites");
    if (e.suite.symbol) {
        ASSERT_TRUE(suites);
        // Eight bytes is one 64-bit pointer, so a module registers exactly one suite. Flag 0x2 on
        // the next line means the section is loaded into memory.
        EXPECT_EQ(8u, suites->size);
        EXPECT_TRUE(suites->flags & 0x2);
    } else {
        EXPECT_FALSE(suites);
    }
    // Initialisation and exit code in their own sections, with one pointer
    // each in .init.data and .exit.data.
    for (const char* sec : {".init.text", ".exit.text"}) {
        const auto* t = m.find(sec);
        // Comparing the two conditions checks both directions: the section must exist when the
        // module has an init routine and must be missing when it has none. Flags 0x6 below mean
        // allocated and executable.
        EXPECT_EQ(e.init != nullptr, t != nullptr) << sec;
        if (t) EXPECT_EQ(0x6u, t->flags) << sec;
    }
    for (const char* sec : {".init.data", ".exit.data"}) {
        const auto* d = m.find(sec);
        EXPECT_EQ(e.init != nullptr, d != nullptr) << sec;
        if (d) {
            EXPECT_EQ(0x3u, d->flags) << sec;
            EXPECT_EQ(8u, d->size) << sec;
        }
    }
    const auto* param = m.find("__param");
    EXPECT_EQ(e.params.empty(), param == nullptr);
    if (param) EXPECT_EQ(40u * e.params.size(), param->size);
    const auto* text = m.find(".text");
    ASSERT_TRUE(text);
    EXPECT_EQ(0x6u, text->flags);  // allocated, executable
    const auto* stack = m.find(".note.GNU-stack");
    ASSERT_TRUE(stack);
    // An empty section of this name without the executable flag is the usual ELF way to say that
    // the code needs no executable stack.
    EXPECT_EQ(0u, stack->size);
    EXPECT_EQ(0u, stack->flags);
    // .init_array would hold constructors to run at load time and .eh_frame unwind tables; a
    // module may contain neither.
    for (const char* absent : {".init_array", ".eh_frame"}) EXPECT_FALSE(m.find(absent)) << e.name << " carries " << absent;
    EXPECT_EQ(e.exports.empty(), m.find("__ksymtab") == nullptr);
    EXPECT_EQ(e.exports.empty(), m.find("__ksymtab_strings") == nullptr);
    // Two notes named "Tavik": 0x101 with a 4-byte zero descriptor, then
    // 0x100 with a 1-byte zero descriptor.
    const auto* note = m.find(".note.Tavik");
    ASSERT_TRUE(note);
    // Each note is three 4-byte words (name size, descriptor size, type), then name and descriptor
    // padded to four bytes. "Tavik" with its NUL is 6 bytes, padded to 8, so the first note takes
    // 12 + 8 + 4 = 24 bytes. The second pads its 1-byte descriptor to 4 and takes 24 as well, 48
    // in all.
    const uint8_t want[] = {6, 0, 0, 0, 4, 0, 0, 0, 1, 1, 0, 0, 'T', 'a', 'v', 'i', 'k', 0, 0, 0, 0, 0, 0, 0,
                            6, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 'T', 'a', 'v', 'i', 'k', 0, 0, 0, 0, 0, 0, 0};
    // Must be fatal: the comparison that follows reads this many bytes through an unchecked
    // pointer.
    ASSERT_EQ(sizeof want, note->size);
    EXPECT_EQ(0, std::memcmp(m.at(*note, 0), want, sizeof want));
    // The build ID: one note of the name "GNU", type 3 (build ID), with a
    // 20-byte (SHA-1) descriptor that is not all zero.
    const auto* id = m.find(".note.gnu.build-id");
    ASSERT_TRUE(id);
    EXPECT_EQ(7u, id->type);  // SHT_NOTE
    EXPECT_EQ(0x2u, id->flags);
    ASSERT_EQ(16u + 20u, id->size);
    const uint8_t head[] = {4, 0, 0, 0, 20, 0, 0, 0, 3, 0, 0, 0, 'G', 'N', 'U', 0};
    EXPECT_EQ(0, std::memcmp(m.at(*id, 0), head, sizeof head));
    EXPECT_FALSE(std::all_of(m.at(*id, 16), m.at(*id, 36), [](uint8_t b) { return b == 0; }));
}

// All zero but the name, and, in a module with init and exit routines,
// the two pointers to init_module and cleanup_module, which are aliases of
// the module's own routines.
TEST_P(ModuleForm, ModuleRecord)
{
    const auto& e = GetParam();
    const auto m = load(e.name);
    const auto* rec = m.find(".gnu.linkonce.this_module");
    ASSERT_TRUE(rec);
    const uint8_t* p = m.at(*rec, 0);
    // The pointer slots are expected to be zero too, even in modules with init and exit.
    // Relocations of this kind carry their addend in the relocation entry, so the patched bytes
    // stay zero in the file and one comparison covers the whole record.
    std::vector<uint8_t> want(1344, 0);
    std::memcpy(want.data() + 24, e.name, std::strlen(e.name));
    EXPECT_TRUE(std::equal(want.begin(), want.end(), p)) << e.name;
    bool named = false;
    // The name is tested before the section lookup, so symbols with a reserved section index,
    // which is no position in the table, never reach m.sections.
    for (const auto& s : m.symbols) named |= s.name == "__this_module" && m.sections[s.shndx].name == ".gnu.linkonce.this_module";
    EXPECT_TRUE(named);
    const auto relocs = m.relocs(".gnu.linkonce.this_module");
    if (!e.init) {
        EXPECT_TRUE(relocs.empty()) << "a self-test module has no init or exit";
        for (const auto& s : m.symbols) {
            EXPECT_NE("init_module", s.name);
            EXPECT_NE("cleanup_module", s.name);
        }
        return;
    }
    ASSERT_EQ(2u, relocs.size());
    // A missing name records a failure and returns a blank symbol. Its section index is 0, a valid
    // position, so the checks that follow still run and report.
    auto find_sym = [&](const std::string& n) {
        symbol out{};
        for (const auto& s : m.symbols)
            if (s.name == n) out = s;
        EXPECT_FALSE(out.name.empty()) << n;
        return out;
    };
    // Each row ties a pointer slot in the module record to the alias it must name, the routine
    // behind that alias, and the code and data sections that go with it.
    const struct {
        uint64_t offset;
        const char* alias;
        const char* routine;
        const char* text;
        const char* data;
    } slots[] = {{312, "init_module", e.init, ".init.text", ".init.data"}, {1248, "cleanup_module", e.exit, ".exit.text", ".exit.data"}};
    for (const auto& sl : slots) {
        const auto r = m.reloc_at(".gnu.linkonce.this_module", sl.offset);
        ASSERT_TRUE(r) << sl.alias;
        // Type 1 is the x86-64 relocation for a full 64-bit address, the one a pointer field
        // needs.
        EXPECT_EQ(1u, r->type);
        EXPECT_EQ(0, r->addend);
        EXPECT_EQ(sl.alias, m.symbols[r->sym].name);
        const symbol alias = find_sym(sl.alias), routine = find_sym(sl.routine);
        // Two symbols are aliases when section and value both agree. The value alone is not
        // enough, since it counts from the start of the section and two sections can each have a
        // routine at 0.
        EXPECT_EQ(alias.shndx, routine.shndx) << sl.alias;
        EXPECT_EQ(alias.value, routine.value) << sl.alias;
        EXPECT_EQ(sl.text, m.sections[routine.shndx].name);
        const auto d = m.reloc_at(sl.data, 0);
        ASSERT_TRUE(d) << sl.data;
        EXPECT_EQ(1u, d->type);
        const symbol& t = m.symbols[d->sym];
        EXPECT_EQ(routine.shndx, t.shndx) << sl.data;
        // Adding value and addend accepts both ways of writing the reference. For a routine at
        // 0x10, a section symbol gives 0 + 0x10 and the routine's own symbol gives 0x10 + 0.
        EXPECT_EQ(routine.value, t.value + uint64_t(d->addend)) << sl.data;
    }
}

// The export table sorted by name in byte order (so NS8390_init first and
// ei_tx_timeout last), each field a PC32 relocation; the strings in
// declaration order, each with its empty namespace string.
TEST_P(ModuleForm, ExportTable)
{
    const auto& e = GetParam();
    const auto m = load(e.name);
    const auto* tab = m.find("__ksymtab");
    const auto* strs = m.find("__ksymtab_strings");
    if (e.exports.empty()) {
        EXPECT_FALSE(tab);
        return;
    }
    ASSERT_TRUE(tab && strs);
    // Three 32-bit fields per export: symbol at 0, name at 4, namespace at 8. The 11 exports of
    // nsnic make 132 bytes.
    ASSERT_EQ(12u * e.exports.size(), tab->size);
    std::string want_strings;
    // Two NULs follow each name: the first ends it, the second is the empty namespace string.
    // "ei_open" therefore takes 9 bytes.
    for (const auto& x : e.exports) want_strings += x + std::string(2, '\0');
    EXPECT_EQ(want_strings, std::string(reinterpret_cast<const char*>(m.at(*strs, 0)), strs->size));
    std::vector<std::string> sorted = e.exports;
    // std::string compares by byte value, which puts 'N' (0x4E) before '_' (0x5F) before 'e'
    // (0x65). The two literals below hold for the single module in the table that exports symbols;
    // a second one would need its own first and last names.
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ("NS8390_init", sorted.front());
    EXPECT_EQ("ei_tx_timeout", sorted.back());
    for (size_t i = 0; i < sorted.size(); i++) {
        SCOPED_TRACE(sorted[i]);
        const auto value = m.reloc_at("__ksymtab", 12 * i), name = m.reloc_at("__ksymtab", 12 * i + 4),
                   space = m.reloc_at("__ksymtab", 12 * i + 8);
        ASSERT_TRUE(value && name && space);
        // Type 2 is a 32-bit offset relative to the field's own position, which is why four bytes
        // are enough for each reference.
        for (const auto& r : {*value, *name, *space}) EXPECT_EQ(2u, r.type);
        // Each field points at its target: the name, the empty namespace
        // string after it, the exported symbol.
        const symbol& ns = m.symbols[name->sym];
        const std::string got = cstr(m.object, m.sections[ns.shndx].offset + ns.value + uint64_t(name->addend));
        EXPECT_EQ(sorted[i], got);
        const symbol& sp = m.symbols[space->sym];
        EXPECT_EQ("", cstr(m.object, m.sections[sp.shndx].offset + sp.value + uint64_t(space->addend)));
        // The symbol's own name is compared, so the value field must refer to the exported symbol
        // itself and not reach it through a section symbol.
        EXPECT_EQ(sorted[i], m.symbols[value->sym].name);
        for (int k = 0; k < 12; k++) EXPECT_EQ(0, *m.at(*tab, 12 * i + size_t(k)));
    }
}

// One 40-byte record per parameter: name, module record, the host's
// integer operations, permission, level -1, flags 0, and the variable.
TEST_P(ModuleForm, ParameterRecords)
{
    const auto& e = GetParam();
    const auto m = load(e.name);
    const auto* param = m.find("__param");
    if (e.params.empty()) {
        EXPECT_FALSE(param);
        return;
    }
    ASSERT_TRUE(param);
    for (size_t i = 0; i < e.params.size(); ++i) {
        const auto& x = e.params[i];
        const uint64_t base = 40 * i;
        // These four fields are pointers and so appear as relocations at 0, 8, 16 and 32.
        // Permission, level and flags at 24, 26 and 27 are plain bytes read from the file, and the
        // four bytes from 28 bring the last pointer to an 8-byte boundary.
        const auto name = m.reloc_at("__param", base), mod = m.reloc_at("__param", base + 8),
                   ops = m.reloc_at("__param", base + 16), arg = m.reloc_at("__param", base + 32);
        ASSERT_TRUE(name && mod && ops && arg) << x.name;
        EXPECT_EQ(x.name, m.string_of(*name));
        EXPECT_EQ("__this_module", m.symbol_of(*mod));
        EXPECT_EQ("param_ops_int", m.symbols[ops->sym].name);
        // Section index 0 marks the symbol as undefined here, so the operations must be imported
        // and not be a copy defined in the module.
        EXPECT_EQ(0, m.symbols[ops->sym].shndx) << "the host's";
        EXPECT_EQ(x.perm, rd<uint16_t>(m.object, param->offset + base + 24));
        EXPECT_EQ(-1, rd<int8_t>(m.object, param->offset + base + 26));
        EXPECT_EQ(0, rd<uint8_t>(m.object, param->offset + base + 27));
        EXPECT_EQ(0u, rd<uint32_t>(m.object, param->offset + base + 28));
        // The variable is reached as symbol value plus addend within its section, which works for
        // a named symbol and for a section symbol alike.
        const symbol& target = m.symbols[arg->sym];
        const section& vs = m.sections[target.shndx];
        EXPECT_TRUE(vs.flags & 1) << "writable";
        // A variable that starts at zero may live in .bss, which has no bytes
        // in the file.
        const int32_t initial = vs.type == 8 ? 0 : rd<int32_t>(m.object, vs.offset + target.value + arg->addend);
        EXPECT_EQ(x.initial, initial) << x.name;
    }
}

TEST_P(ModuleForm, ModinfoInOrder)
{
    const auto& e = GetParam();
    const auto m = load(e.name);
    const auto* info = m.find(".modinfo");
    ASSERT_TRUE(info);
    std::vector<std::pair<std::string, std::string>> got;
    // Strings lie back to back, each ended by a NUL. "license=GPL" is 11 characters, so the next
    // string starts at 12. The extra 1 also keeps the loop moving over an empty string, which then
    // appears as a pair of empty strings and fails the comparison.
    for (uint64_t pos = 0; pos < info->size;) {
        const std::string s = cstr(m.object, info->offset + pos);
        pos += s.size() + 1;
        // Splits at the first '=' only, so a value may contain more of them. A string without '='
        // becomes a key with an empty value.
        const auto eq = s.find('=');
        got.emplace_back(s.substr(0, eq), eq == std::string::npos ? "" : s.substr(eq + 1));
    }
    // Comparing lists rather than maps makes order and repeated keys count.
    EXPECT_EQ(e.modinfo, got);
}

TEST_P(ModuleForm, ImportsAndRelocationKinds)
{
    const auto& e = GetParam();
    const auto m = load(e.name);
    std::set<std::string> imports;
    // Undefined symbols are the imports. The null entry at the head of the symbol table also has
    // section index 0 and is left out by its empty name.
    for (const auto& s : m.symbols)
        if (s.shndx == 0 && !s.name.empty()) imports.insert(s.name);
    EXPECT_EQ(e.imports, imports);
    const std::set<uint32_t> kinds = {1, 2, 4, 11};  // 64, PC32, PLT32, 32S
    for (const auto& s : m.sections) {
        if (s.type != 4) continue;
        // info holds the index of the section being patched, and its name is what relocs expects
        // as target.
        for (const auto& r : m.relocs(m.sections[s.info].name)) EXPECT_TRUE(kinds.count(r.type)) << s.name << " type " << r.type;
    }
}

// "retpoline=Y" holds for the code: no indirect call or jump and no plain
// return instruction; the thunks the host provides do that work.
TEST_P(ModuleForm, BranchesGoThroughThunks)
{
    const auto& e = GetParam();
    const std::string cmd = std::string(TAVIK_OBJDUMP) + " -d --no-show-raw-insn " + module_dir + "/" + e.name + ".ko";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_TRUE(p);
    char line[512];
    int instructions = 0;
    while (std::fgets(line, sizeof line, p)) {
        const char* tab = std::strchr(line, '\t');
        // Instruction lines have the form address, colon, tab, instruction. Function headings
        // contain a colon but no tab and are skipped here, so they do not count as instructions.
        if (!tab || !std::strchr(line, ':')) continue;
        ++instructions;
        // The mnemonic follows the first tab directly only because --no-show-raw-insn drops the
        // column of code bytes; without that option the prefix tests below would look at hex
        // digits.
        const std::string insn(tab + 1);
        // In AT&T syntax a '*' marks an indirect target: "call *%rax" is refused, while a direct
        // call to __x86_indirect_thunk_rax passes.
        const bool indirect = (insn.starts_with("call") || insn.starts_with("jmp")) && insn.find('*') != std::string::npos;
        const bool bare_return = insn.starts_with("ret");
        EXPECT_FALSE(indirect || bare_return) << e.name << ": " << line;
    }
    EXPECT_EQ(0, pclose(p));
    // Without a count, empty output would pass every check in the loop.
    EXPECT_GT(instructions, 10) << "objdump disassembled nothing";
}

TEST_P(ModuleForm, SuiteRecords)
{
    const auto& e = GetParam();
    const auto m = load(e.name);
    const auto& x = e.suite;
    if (!x.symbol) {
        EXPECT_FALSE(m.find(".kunit_test_suites"));
        return;
    }
    const auto* list = m.find(".kunit_test_suites");
    ASSERT_TRUE(list);
    const auto entry = m.reloc_at(".kunit_test_suites", 0);
    ASSERT_TRUE(entry);
    EXPECT_EQ(1u, entry->type);
    EXPECT_EQ(0, entry->addend);
    // Fatal because the record is next looked up under this name, and its section and value locate
    // all the bytes checked from there on.
    ASSERT_EQ(x.symbol, m.symbol_of(*entry));
    symbol suite{};
    for (const auto& sy : m.symbols)
        if (sy.name == x.symbol) suite = sy;
    const section& data = m.sections[suite.shndx];
    // name: 256 bytes, NUL-padded; then NULL hooks, the case array, and
    // zeros for everything the framework fills.
    std::vector<uint8_t> name(256, 0);
    std::memcpy(name.data(), x.name, std::strlen(x.name));
    EXPECT_TRUE(std::equal(name.begin(), name.end(), m.at(data, suite.value)));
    for (const auto& r : m.relocs(data.name)) {
        // The section may hold other objects with relocations of their own, so only those inside
        // the suite's 584 bytes are considered. Within them the case array pointer at 288 is the
        // only one accepted.
        if (r.offset < suite.value || r.offset >= suite.value + 584) continue;
        EXPECT_EQ(suite.value + 288, r.offset) << "only test_cases is a pointer";
        EXPECT_EQ(x.cases_symbol, m.symbol_of(r));
    }
    for (uint64_t k = 256; k < 584; ++k)
        if (k < 288 || k >= 296) EXPECT_EQ(0, *m.at(data, suite.value + k)) << "suite byte " << k;
    // Cases: 48-byte records, then one all-zero record.
    uint64_t cases = 0;
    size_t cases_section = 0;
    for (const auto& s : m.symbols)
        if (s.name == x.cases_symbol) {
            cases = s.value;
            cases_section = s.shndx;
        }
    // Index 0 is the null section, where no symbol is defined, so it can stand for "symbol not
    // found" here.
    ASSERT_NE(0u, cases_section);
    const section& cs = m.sections[cases_section];
    // Runs one step past the last case on purpose, to check the terminating record. With four
    // cases the records start at 0, 48, 96 and 144 from the array, and the terminator at 192.
    for (size_t i = 0; i <= x.cases.size(); ++i) {
        const uint64_t base = cases + 48 * i;
        // Relocations of this record keyed by field offset: 0 the function, 8 its name, 16 the
        // parameter generator, 32 the module name.
        std::map<uint64_t, reloc> at;
        for (const auto& r : m.relocs(cs.name))
            if (r.offset >= base && r.offset < base + 48) at[r.offset - base] = r;
        if (i == x.cases.size()) {
            EXPECT_TRUE(at.empty()) << "terminating record";
            for (int k = 0; k < 48; ++k) EXPECT_EQ(0, *m.at(cs, base + k));
            break;
        }
        // Checked before the lookups below, because operator[] on a map would insert an empty
        // relocation for a missing field and so also change the count tested later.
        ASSERT_TRUE(at.count(0) && at.count(8) && at.count(32)) << x.cases[i];
        EXPECT_EQ(x.cases[i], m.symbol_of(at[0]));
        EXPECT_EQ(x.cases[i], m.string_of(at[8]));
        EXPECT_EQ(e.name, m.string_of(at[32]));
        if (x.generator && i == 0) {
            ASSERT_TRUE(at.count(16));
            EXPECT_EQ(x.generator, m.symbol_of(at[16]));
        } else {
            EXPECT_FALSE(at.count(16));
        }
        // The exact count rules out pointers in fields not named above: three, or four with a
        // generator.
        EXPECT_EQ(at.count(16) ? 4u : 3u, at.size());
        for (int k = 24; k < 32; ++k) EXPECT_EQ(0, *m.at(cs, base + k)) << "attr and status";
    }
}

TEST_P(ModuleForm, SignedDataStructure)
{
    const auto& e = GetParam();
    const auto m = load(e.name);
    using der::is_oid;
    auto top = der::read(m.der);
    // The outer element must be a SEQUENCE (0x30) spanning the whole block, so no bytes may trail
    // it. From here each level is asserted before it is opened, since the next step dereferences
    // the result and indexes its children.
    ASSERT_TRUE(top && top->tag == 0x30 && top->whole.size() == m.der.size());
    auto ci = der::children(*top);
    ASSERT_TRUE(ci && ci->size() == 2);
    // The PKCS#7 identifier for signed data. The content follows inside an explicit wrapper, which
    // is why one more level with a single child is opened below.
    EXPECT_TRUE(is_oid((*ci)[0], "1.2.840.113549.1.7.2"));
    auto sd_wrap = der::children((*ci)[1]);
    ASSERT_TRUE(sd_wrap && sd_wrap->size() == 1);
    auto sd = der::children((*sd_wrap)[0]);
    ASSERT_TRUE(sd && sd->size() == 5) << "version, digests, content, certificates, signers";
    const auto& s = *sd;
    EXPECT_EQ(0x02, s[0].tag);
    EXPECT_EQ((std::vector<uint8_t>{1}), std::vector<uint8_t>(s[0].body.begin(), s[0].body.end()));
    auto digests = der::children(s[1]);
    ASSERT_TRUE(digests && digests->size() == 1);
    auto dalg = der::children((*digests)[0]);
    ASSERT_TRUE(dalg && !dalg->empty());
    // GOST R 34.11-2012 with a 256-bit digest. The same identifier must come back in the signer's
    // digest field near the end of this test.
    EXPECT_TRUE(is_oid((*dalg)[0], "1.2.643.7.1.1.2.2"));
    auto content = der::children(s[2]);
    ASSERT_TRUE(content && content->size() == 1) << "detached: no content";
    EXPECT_TRUE(is_oid((*content)[0], "1.2.840.113549.1.7.1"));
    // Context tag 0, constructed: the certificate set. The field is optional in the format, so the
    // tag shows that the fourth element really is the certificates.
    EXPECT_EQ(0xA0, s[3].tag);
    auto certs = der::children(s[3]);
    ASSERT_TRUE(certs && certs->size() == 1);
    auto cert = der::children((*certs)[0]);
    ASSERT_TRUE(cert && cert->size() == 3);
    auto tbs = der::children((*cert)[0]);
    ASSERT_TRUE(tbs && tbs->size() == 8) << "version, serial, algorithm, issuer, validity, subject, key, extensions";
    const auto& t = *tbs;
    EXPECT_EQ(0xA0, t[0].tag);
    auto ver = der::children(t[0]);
    ASSERT_TRUE(ver && ver->size() == 1);
    EXPECT_EQ(2, (*ver)[0].body[0]) << "X.509 v3";
    EXPECT_EQ(20u, t[1].body.size()) << "20-byte serial";
    auto calg = der::children(t[2]);
    ASSERT_TRUE(calg);
    // The GOST R 34.10-2012 signature combined with the 256-bit digest. The key field below uses
    // the identifier of the 256-bit key alone, so the two differ although they belong together.
    EXPECT_TRUE(is_oid((*calg)[0], "1.2.643.7.1.1.3.2"));
    // Compares the encoded issuer and subject names byte for byte. The test looks at structure
    // alone and computes no signature.
    EXPECT_TRUE(std::equal(t[3].whole.begin(), t[3].whole.end(), t[5].whole.begin(), t[5].whole.end())) << "self-signed";
    auto rdns = der::children(t[5]);
    ASSERT_TRUE(rdns && rdns->size() == 3);
    // Country, organisation and common name, in the order in which they must be encoded. Each sits
    // in a set of its own with one type and value pair.
    const char* attrs[] = {"2.5.4.6", "2.5.4.10", "2.5.4.3"};
    for (int i = 0; i < 3; ++i) {
        auto set = der::children((*rdns)[i]);
        ASSERT_TRUE(set && set->size() == 1);
        auto atv = der::children((*set)[0]);
        ASSERT_TRUE(atv && atv->size() == 2);
        EXPECT_TRUE(is_oid((*atv)[0], attrs[i])) << i;
    }
    auto spki = der::children(t[6]);
    ASSERT_TRUE(spki && spki->size() == 2);
    auto kalg = der::children((*spki)[0]);
    ASSERT_TRUE(kalg && kalg->size() == 2);
    EXPECT_TRUE(is_oid((*kalg)[0], "1.2.643.7.1.1.1.1"));
    auto kparams = der::children((*kalg)[1]);
    ASSERT_TRUE(kparams && !kparams->empty());
    EXPECT_TRUE(is_oid((*kparams)[0], "1.2.643.7.1.2.1.1.2"));
    auto extwrap = der::children(t[7]);
    ASSERT_TRUE(extwrap && extwrap->size() == 1);
    auto exts = der::children((*extwrap)[0]);
    ASSERT_TRUE(exts && exts->size() == 3);
    // Subject key identifier, authority key identifier and basic constraints, also in fixed order.
    const char* ext_oids[] = {"2.5.29.14", "2.5.29.35", "2.5.29.19"};
    for (int i = 0; i < 3; ++i) {
        auto ext = der::children((*exts)[i]);
        ASSERT_TRUE(ext && !ext->empty());
        EXPECT_TRUE(is_oid((*ext)[0], ext_oids[i])) << i;
    }
    auto signers = der::children(s[4]);
    ASSERT_TRUE(signers && signers->size() == 1);
    auto si = der::children((*signers)[0]);
    // Signed attributes would add an element between the digest algorithm and the signature
    // algorithm, so the count of five also keeps the indexes used below correct.
    ASSERT_TRUE(si && si->size() == 5) << "version, sid, digest, signature algorithm, signature: no signed attributes";
    EXPECT_EQ(1, (*si)[0].body[0]);
    auto sid = der::children((*si)[1]);
    ASSERT_TRUE(sid && sid->size() == 2);
    // The signer is identified by issuer and serial number. Comparing both encodings with fields 3
    // and 1 of the certificate ties the signature to the certificate carried beside it.
    EXPECT_TRUE(std::equal((*sid)[0].whole.begin(), (*sid)[0].whole.end(), t[3].whole.begin(), t[3].whole.end()));
    EXPECT_TRUE(std::equal((*sid)[1].whole.begin(), (*sid)[1].whole.end(), t[1].whole.begin(), t[1].whole.end()));
    auto sdalg = der::children((*si)[2]);
    ASSERT_TRUE(sdalg);
    EXPECT_TRUE(is_oid((*sdalg)[0], "1.2.643.7.1.1.2.2"));
    auto salg = der::children((*si)[3]);
    ASSERT_TRUE(salg);
    EXPECT_TRUE(is_oid((*salg)[0], "1.2.643.7.1.1.1.1"));
    EXPECT_EQ(0x04, (*si)[4].tag);
    // A signature with a 256-bit key is two 32-byte numbers, 64 bytes together.
    EXPECT_EQ(64u, (*si)[4].body.size());
}

// Runs every test once per table entry and names it after the module, as in
// Modules/ModuleForm.ModuleRecord/dummy. googletest requires such names to be unique and to
// consist of letters, digits and underscores, so this binds the name field of new entries.
INSTANTIATE_TEST_SUITE_P(Modules, ModuleForm, testing::ValuesIn(expectations),
                         [](const testing::TestParamInfo<module_expect>& i) { return std::string(i.param.name); });

}  // namespace
