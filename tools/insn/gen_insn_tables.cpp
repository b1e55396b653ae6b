// gen_insn_tables: builds the instruction decoder's attribute tables from
// the opcode-map text (tools/insn/opcode_map.txt; its header gives the
// syntax).  Output: one C++ source with the read-only tables and
// inat_tables_install(), which points the decoder's arrays at them at run
// time (the boot image holds no pointer in its data).
//
// Exit status: 0 written, 1 the map is malformed (message names the line),
// 2 usage or file errors.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "confidential/inat.h"

namespace {

const char* map_path = "";

[[noreturn]] void fail_at(int line, const std::string& message) {
    std::fprintf(stderr, "gen_insn_tables: %s:%d: %s\n", map_path, line, message.c_str());
    std::exit(1);
}

// The layout an operand list implies, with the line's flags.
struct LineAttr {
    u32 layout = 0;      // must agree between lines sharing a slot
    u32 carried = 0;     // bits ORed across lines
    bool legacy = true, vex = false, evex = false;
    bool plain = false;
    bool group_line = false;
    int line = 0;
};

struct Section {
    enum Kind { OneByte, Map, Group } kind;
    std::string name;
    int map_id = 0;     // 0 one-byte, 1-3 escapes, 4-7 further maps
    int group_id = 0;
    // [prefix 0..3][slot] -> lines
    std::map<int, std::vector<LineAttr>> slots[4];
    std::set<int> prefixes_used;
    int line = 0;
};

bool is_lower(char c) { return c >= 'a' && c <= 'z'; }

// An addressing method: one upper-case letter, then lower-case size letters.
bool method_token(const std::string& t, char* method) {
    if (t.size() < 1 || t[0] < 'A' || t[0] > 'Z') return false;
    for (size_t i = 1; i < t.size(); i++)
        if (!is_lower(t[i])) return false;
    *method = t[0];
    return true;
}

bool literal_operand(const std::string& t) {
    static const char* const names[] = {"AL", "CL", "DX", "rAX", "eAX", "1", "ES", "CS", "SS", "DS", "FS", "GS"};
    for (const char* n : names)
        if (t == n) return true;
    return false;
}

std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : s) {
        if (c == sep) {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    out.push_back(cur);
    return out;
}

// True when every item of the comma list is an operand; fills the layout.
bool parse_operands(const std::string& text, int line, u32* layout) {
    u32 attr = 0;
    int immediates = 0;
    for (const std::string& item : split(text, ',')) {
        for (const std::string& alt : split(item, '/')) {
            char m;
            if (literal_operand(alt)) continue;
            if (!method_token(alt, &m)) return false;
            std::string size = alt.substr(1);
            u32 imm = 0;
            switch (m) {
            case 'C': case 'D': case 'E': case 'G': case 'K': case 'M': case 'N': case 'P':
            case 'Q': case 'R': case 'S': case 'T': case 'U': case 'V': case 'W':
                attr |= INAT_MODRM;
                break;
            case 'B': case 'F': case 'H': case 'X': case 'Y': case 'Z':
                break;
            case 'O':
                attr |= INAT_MOFFSET;
                break;
            case 'L':
                imm = INAT_IMM_BYTE;
                break;
            case 'A':
                if (size != "p") fail_at(line, "far pointer operand must be Ap: " + alt);
                imm = INAT_IMM_PTR;
                break;
            case 'I': case 'J':
                if (size == "b") imm = INAT_IMM_BYTE;
                else if (m == 'I' && size == "w") imm = INAT_IMM_WORD;
                else if (m == 'I' && size == "d") imm = INAT_IMM_DWORD;
                else if (m == 'I' && size == "q") imm = INAT_IMM_QWORD;
                else if (size == "z") imm = INAT_IMM_VWORD32;
                else if (m == 'I' && size == "v") imm = INAT_IMM_VWORD;
                else fail_at(line, "unknown immediate size: " + alt);
                break;
            default:
                return false;
            }
            if (imm) {
                if (immediates == 0) attr |= imm << INAT_IMM_SHIFT;
                else if (immediates == 1 && imm == INAT_IMM_BYTE) attr |= INAT_SCNDIMM;
                else fail_at(line, "only a one-byte immediate may follow another: " + text);
                immediates++;
            }
        }
    }
    *layout |= attr;
    return true;
}

const std::map<std::string, u32> prefix_ids = {
    {"opsize", INAT_PFX_OPNDSZ}, {"rep", INAT_PFX_REPE}, {"repne", INAT_PFX_REPNE}, {"lock", INAT_PFX_LOCK},
    {"cs", INAT_PFX_CS},         {"ds", INAT_PFX_DS},    {"es", INAT_PFX_ES},       {"fs", INAT_PFX_FS},
    {"gs", INAT_PFX_GS},         {"ss", INAT_PFX_SS},    {"addrsize", INAT_PFX_ADDRSZ}, {"rex", INAT_PFX_REX},
    {"vex2", INAT_PFX_VEX2},     {"vex3", INAT_PFX_VEX3}, {"evex", INAT_PFX_EVEX},  {"rex2", INAT_PFX_REX2},
};
const std::map<std::string, u32> escape_ids = {{"0f", 1}, {"0f38", 2}, {"0f3a", 3}};

struct GroupRef {
    std::string name;
    int line;
};

void parse_flags(const std::string& text, int line, LineAttr* a, std::string* group) {
    std::istringstream in(text);
    std::string f;
    while (in >> f) {
        if (f.rfind("enc=", 0) == 0) {
            a->legacy = a->vex = a->evex = false;
            std::string e = f.substr(4);
            if (e.empty()) fail_at(line, "empty enc=");
            for (char c : e) {
                if (c == 'L') a->legacy = true;
                else if (c == 'V') a->vex = true;
                else if (c == 'E') a->evex = true;
                else fail_at(line, "unknown encoding in " + f);
            }
        } else if (f == "f64") {
            a->layout |= INAT_FORCE64;
        } else if (f == "d64" || f == "i64" || f == "o64") {
            // Documentation: d64 leaves 66 selecting 16-bit operands.
        } else if (f == "evex-osize") {
            a->carried |= INAT_EVEX_SCALABLE;
        } else if (f == "norex2") {
            a->carried |= INAT_NO_REX2;
        } else if (f == "rex2-alt") {
            a->carried |= INAT_REX2_ALT;
        } else if (f == "plain") {
            a->plain = true;
        } else if (f.rfind("prefix=", 0) == 0) {
            auto it = prefix_ids.find(f.substr(7));
            if (it == prefix_ids.end()) fail_at(line, "unknown prefix " + f);
            a->layout |= it->second;
        } else if (f.rfind("escape=", 0) == 0) {
            auto it = escape_ids.find(f.substr(7));
            if (it == escape_ids.end()) fail_at(line, "unknown escape " + f);
            a->layout |= it->second << INAT_ESC_SHIFT;
        } else if (f.rfind("group=", 0) == 0) {
            *group = f.substr(6);
        } else {
            fail_at(line, "unknown flag " + f);
        }
    }
}

int parse_hex_byte(const std::string& t, int line) {
    if (t.size() != 2) fail_at(line, "opcode must be two hex digits: " + t);
    char* end;
    long v = std::strtol(t.c_str(), &end, 16);
    if (*end) fail_at(line, "opcode must be two hex digits: " + t);
    return static_cast<int>(v);
}

std::string trim(const std::string& s) {
    size_t a = s.find_first_not_of(" \t\r");
    if (a == std::string::npos) return "";
    size_t b = s.find_last_not_of(" \t\r");
    return s.substr(a, b - a + 1);
}

struct Map {
    std::vector<Section> sections;
    std::vector<std::pair<Section*, std::pair<int, GroupRef>>> group_refs;  // (section, (opcode, ref))
};

void parse(std::istream& in, Map* m) {
    std::string raw;
    int line = 0;
    Section* cur = nullptr;
    std::vector<std::tuple<size_t, int, int, GroupRef>> refs;  // section index, prefix, opcode, group
    while (std::getline(in, raw)) {
        line++;
        std::string text = raw.substr(0, raw.find('#'));
        text = trim(text);
        if (text.empty()) continue;
        std::istringstream words(text);
        std::string first;
        words >> first;
        if (first == "map" || first == "group") {
            std::string name, extra;
            words >> name;
            if (name.empty() || (words >> extra)) fail_at(line, "section line takes one name");
            Section s;
            s.name = name;
            s.line = line;
            if (first == "group") {
                s.kind = Section::Group;
            } else if (name == "one-byte") {
                s.kind = Section::OneByte;
            } else {
                s.kind = Section::Map;
                if (escape_ids.count(name)) s.map_id = static_cast<int>(escape_ids.at(name));
                else if (name.size() == 1 && name[0] >= '4' && name[0] <= '7') s.map_id = name[0] - '0';
                else fail_at(line, "unknown map " + name);
            }
            for (const Section& o : m->sections)
                if (o.kind == s.kind && o.name == s.name) fail_at(line, "section defined twice: " + name);
            m->sections.push_back(s);
            cur = &m->sections.back();
            continue;
        }
        if (!cur) fail_at(line, "entry before the first section");

        std::string body = text, flags;
        size_t semi = text.find(';');
        if (semi != std::string::npos) {
            body = trim(text.substr(0, semi));
            flags = text.substr(semi + 1);
        }
        std::istringstream bw(body);
        std::vector<std::string> tok;
        std::string t;
        while (bw >> t) tok.push_back(t);

        // Opcode (or /reg) and its range.
        int lo, hi;
        std::string code = tok[0];
        if (cur->kind == Section::Group) {
            if (code.size() < 2 || code[0] != '/') fail_at(line, "group member must start with /<reg>");
            std::string r = code.substr(1);
            auto parts = split(r, '-');
            auto reg = [&](const std::string& s) {
                if (s.size() != 1 || s[0] < '0' || s[0] > '7') fail_at(line, "bad reg field " + code);
                return s[0] - '0';
            };
            lo = reg(parts[0]);
            hi = parts.size() > 1 ? reg(parts[1]) : lo;
            if (parts.size() > 2) fail_at(line, "bad reg range " + code);
        } else {
            auto parts = split(code, '-');
            lo = parse_hex_byte(parts[0], line);
            hi = parts.size() > 1 ? parse_hex_byte(parts[1], line) : lo;
            if (parts.size() > 2) fail_at(line, "bad opcode range " + code);
        }
        if (hi < lo) fail_at(line, "empty range " + code);

        size_t pos = 1;
        int prefix = 0;
        if (tok.size() > 1 && (tok[1] == "66" || tok[1] == "F3" || tok[1] == "F2")) {
            prefix = tok[1] == "66" ? 1 : tok[1] == "F3" ? 2 : 3;
            pos = 2;
        }
        if (prefix && cur->kind == Section::OneByte)
            fail_at(line, "the one-byte map has no prefix variants");
        if (pos >= tok.size()) fail_at(line, "missing mnemonic");

        LineAttr a;
        a.line = line;
        // The last word is the operand list when it parses as one; a list
        // with a comma must parse.
        if (tok.size() > pos + 1) {
            const std::string& last = tok.back();
            u32 layout = 0;
            if (parse_operands(last, line, &layout)) a.layout |= layout;
            else if (last.find(',') != std::string::npos) fail_at(line, "unknown operand in " + last);
        }
        std::string group;
        parse_flags(flags, line, &a, &group);
        // The members say which of them exist as VEX/EVEX forms; the
        // opcode line can only rule out the legacy or the VEX encoding.
        if (!group.empty()) a.group_line = true;
        if (!group.empty() && cur->kind == Section::Group) fail_at(line, "a group member cannot refer to a group");
        if (a.plain && prefix) fail_at(line, "plain applies to the no-prefix line");

        size_t index = static_cast<size_t>(cur - m->sections.data());
        for (int op = lo; op <= hi; op++) {
            cur->slots[prefix][op].push_back(a);
            if (!group.empty()) refs.emplace_back(index, prefix, op, GroupRef{group, line});
        }
        if (prefix) cur->prefixes_used.insert(prefix);
    }

    // Number the groups in the order of their sections and resolve references.
    int next_group = 1;
    for (Section& s : m->sections)
        if (s.kind == Section::Group) {
            if (next_group > static_cast<int>(INAT_GRP_MAX)) fail_at(s.line, "too many groups");
            s.group_id = next_group++;
        }
    std::set<std::string> referenced;
    for (auto& [index, prefix, op, ref] : refs) {
        const Section* g = nullptr;
        for (const Section& s : m->sections)
            if (s.kind == Section::Group && s.name == ref.name) g = &s;
        if (!g) fail_at(ref.line, "unknown group " + ref.name);
        referenced.insert(ref.name);
        for (LineAttr& a : m->sections[index].slots[prefix][op])
            if (a.line == ref.line) a.layout |= static_cast<u32>(g->group_id) << INAT_GRP_SHIFT;
    }
    for (const Section& s : m->sections)
        if (s.kind == Section::Group && !referenced.count(s.name)) fail_at(s.line, "group never used: " + s.name);
}

// One slot's attribute from the lines that share it.
u32 merge(const std::vector<LineAttr>& lines) {
    if (lines.empty()) return 0;
    u32 layout = lines[0].layout, carried = 0;
    bool legacy = false, vex = false, evex = false;
    for (const LineAttr& a : lines) {
        if (a.layout != layout)
            fail_at(a.line, "layout differs from line " + std::to_string(lines[0].line) + " for the same slot");
        carried |= a.carried;
        legacy |= a.legacy;
        vex |= a.vex;
        evex |= a.evex;
    }
    u32 attr = layout | carried;
    if ((vex || evex) && !lines[0].group_line) attr |= INAT_VEXOK;
    if (!legacy && vex) attr |= INAT_VEXONLY;
    if (!legacy && !vex && evex) attr |= INAT_EVEXONLY;
    return attr;
}

// The table of one section for one prefix (0 = none).
std::vector<u32> build_table(const Section& s, int prefix, int size) {
    std::vector<u32> t(size, 0);
    for (int op = 0; op < size; op++) {
        auto base_it = s.slots[0].find(op);
        std::vector<LineAttr> base = base_it == s.slots[0].end() ? std::vector<LineAttr>{} : base_it->second;
        bool has_variant = false;
        for (int p = 1; p <= 3; p++)
            if (s.slots[p].count(op)) has_variant = true;
        if (prefix == 0) {
            t[op] = merge(base) | (has_variant ? INAT_VARIANT : 0);
            continue;
        }
        auto it = s.slots[prefix].find(op);
        if (it == s.slots[prefix].end()) {
            t[op] = merge(base);
            continue;
        }
        std::vector<LineAttr> lines = it->second;
        for (const LineAttr& a : base)
            if (a.plain) lines.push_back(a);
        t[op] = merge(lines);
    }
    return t;
}

const char* prefix_suffix(int p) {
    static const char* const names[] = {"", "_66", "_f3", "_f2"};
    return names[p];
}

void emit_table(std::ostream& out, const std::string& name, const std::vector<u32>& t, bool is_static) {
    out << (is_static ? "const insn_attr_t " : "extern const insn_attr_t ") << name << "[" << t.size() << "] = {";
    for (size_t i = 0; i < t.size(); i++) {
        if (i % 8 == 0) out << "\n   ";
        char buf[16];
        std::snprintf(buf, sizeof buf, " 0x%08x,", t[i]);
        out << buf;
    }
    out << "\n};\n";
}

void usage(FILE* f) {
    std::fprintf(f,
                 "usage: gen_insn_tables MAP OUTPUT\n"
                 "Builds the instruction decoder's attribute tables (C++ source) from the opcode-map text.\n");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (!std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h"))) {
        usage(stdout);
        return 0;
    }
    if (argc != 3) {
        usage(stderr);
        return 2;
    }
    map_path = argv[1];
    std::ifstream in(map_path);
    if (!in) {
        std::fprintf(stderr, "gen_insn_tables: cannot read %s\n", map_path);
        return 2;
    }
    Map m;
    parse(in, &m);

    std::ostringstream out;
    out << "// Generated by gen_insn_tables from opcode_map.txt: do not edit.\n"
           "#include \"confidential/inat.h\"\n\n";
    std::ostringstream install;
    install << "void inat_tables_install() {\n";
    bool have_primary = false;
    std::ostringstream local;
    for (const Section& s : m.sections) {
        if (s.kind == Section::OneByte) {
            emit_table(out, "primary_attr_table", build_table(s, 0, 256), false);
            have_primary = true;
            continue;
        }
        int size = s.kind == Section::Group ? 8 : 256;
        std::string base = s.kind == Section::Group ? "inat_group_" + s.name : "inat_map_" + s.name;
        for (int p = 0; p <= 3; p++) {
            if (p && !s.prefixes_used.count(p)) continue;
            std::string name = base + prefix_suffix(p);
            emit_table(local, name, build_table(s, p, size), true);
            if (s.kind == Section::Group) {
                install << "    group_table_ptrs[" << s.group_id << "][" << p << "] = " << name << ";\n";
            } else {
                if (s.map_id <= 3)
                    install << "    escape_table_ptrs[" << s.map_id << "][" << p << "] = " << name << ";\n";
                install << "    vex_map_table_ptrs[" << s.map_id << "][" << p << "] = " << name << ";\n";
            }
        }
    }
    if (!have_primary) {
        std::fprintf(stderr, "gen_insn_tables: %s: no one-byte map\n", map_path);
        return 1;
    }
    install << "}\n";
    out << "\nnamespace {\n\n" << local.str() << "\n}  // namespace\n\n" << install.str();

    std::ofstream o(argv[2]);
    o << out.str();
    if (!o.good()) {
        std::fprintf(stderr, "gen_insn_tables: cannot write %s\n", argv[2]);
        return 2;
    }
    return 0;
}
