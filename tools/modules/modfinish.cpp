// modfinish: completes, checks and signs module files.
//
//   modfinish stub   --name N [--depends LIST] --release R -o OUT.cpp PART.o
//   modfinish finish --name N --release R -o OUT.o LINKED.o
//   modfinish sign   --key KEY.pem --cert CERT.pem -o OUT.ko FINISHED.o
//
// "stub" writes the source of what a module's own code cannot know: the
// closing ".modinfo" keys, the module record and the notes.  "finish" sorts
// the export table of the linked object and checks the whole module form.
// "sign" appends the detached signature, its descriptor and the marker.
// Exit status: 0 done, 1 the input is at fault or a step failed, 2 usage.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "io/read_file.h"
#include "modfile.h"
#include "modsign.h"
#include "tavik/module/kunit.h"

namespace {

const char usage_text[] =
    "usage: modfinish stub   --name NAME [--depends LIST] --release RELEASE -o OUT.cpp PART.o\n"
    "       modfinish finish --name NAME --release RELEASE -o OUT.o LINKED.o\n"
    "       modfinish sign   --key KEY.pem --cert CERT.pem -o OUT.ko FINISHED.o\n"
    "\n"
    "stub    writes the closing .modinfo keys (depends, intree, name, retpoline,\n"
    "        vermagic), the 1344-byte module record and the .note.Tavik notes of\n"
    "        a module as C++ source, after checking its partially linked object.\n"
    "        depends lists LIST and \"kunit\" when the object imports the\n"
    "        framework's routines.\n"
    "finish  sorts __ksymtab by name and checks the complete module form.\n"
    "sign    appends a detached GOST R 34.10-2012 signature (CMS SignedData,\n"
    "        DER), the signature descriptor and the marker.  Refuses to sign\n"
    "        without a readable key and certificate.\n"
    "\n"
    "Exit status: 0 done, 1 input at fault or step failed, 2 usage error.\n";

int usage(const char* why)
{
    if (why) std::fprintf(stderr, "modfinish: %s\n", why);
    std::fputs(usage_text, stderr);
    return 2;
}

struct options {
    std::string name, depends, release, key, cert, output, input;
    bool depends_given = false;
};

bool read_file(const std::string& path, std::vector<u8>* out)
{
    std::string why;
    if (tool_io::read_file(path, modfile::file_limit, out, &why)) return true;
    std::fprintf(stderr, "modfinish: %s: %s\n", path.c_str(), why.c_str());
    return false;
}

bool write_file(const std::string& path, const void* data, size_t size)
{
    const std::string tmp = path + ".tmp";
    FILE* f = std::fopen(tmp.c_str(), "wb");
    if (!f || std::fwrite(data, 1, size, f) != size || std::fclose(f) != 0) {
        std::fprintf(stderr, "modfinish: %s: cannot write: %s\n", tmp.c_str(), std::strerror(errno));
        return false;
    }
    if (std::rename(tmp.c_str(), path.c_str()) != 0) {
        std::fprintf(stderr, "modfinish: %s: cannot rename into place: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    return true;
}

int report(const std::string& path, const modfile::error& e)
{
    std::fprintf(stderr, "modfinish: %s: offset 0x%llx: %s\n", path.c_str(), (unsigned long long)e.offset, e.message.c_str());
    return 1;
}

bool valid_name(const std::string& n)
{
    if (n.empty() || n.size() >= module_name_size) return false;
    for (char c : n)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) return false;
    return true;
}

// Whether a comma-separated list names `item`.
bool list_has(const std::string& list, const std::string& item)
{
    for (size_t p = 0; !list.empty() && p <= list.size();) {
        size_t c = list.find(',', p);
        if (c == std::string::npos) c = list.size();
        if (list.compare(p, c - p, item) == 0) return true;
        p = c + 1;
    }
    return false;
}

int cmd_stub(const options& o)
{
    if (!valid_name(o.name)) return usage("--name needs a module name of 1 to 55 characters [a-z0-9_-]");
    std::string_view release;
    const std::string vermagic = o.release + module_vermagic_words;
    if (!modfile::vermagic_release(vermagic, &release))
        return usage("--release needs the form N.N.N-N.quarolx7.x86_64");
    for (size_t p = 0; p <= o.depends.size() && !o.depends.empty();) {
        size_t c = o.depends.find(',', p);
        if (c == std::string::npos) c = o.depends.size();
        if (!valid_name(o.depends.substr(p, c - p))) return usage("--depends needs comma-separated module names");
        p = c + 1;
    }
    std::vector<u8> file;
    if (!read_file(o.input, &file)) return 1;
    modfile::object obj;
    modfile::error e;
    if (!modfile::parse_object(file, &obj, &e)) return report(o.input, e);
    std::vector<modfile::modinfo_entry> info;
    if (!modfile::parse_modinfo(obj, &info, &e)) return report(o.input, e);
    for (const auto& i : info)
        for (const char* k : {"depends", "intree", "name", "retpoline", "vermagic"})
            if (i.key == k)
                return report(o.input, {std::string(".modinfo: \"") + k + "\" is the finishing step's to add", i.offset});
    if (obj.find(module_record_section))
        return report(o.input, {"the module record is the finishing step's to add", obj.header.shoff});
    bool has_init = false, has_exit = false, uses_framework = false;
    for (size_t i = 1; i < obj.symbols.size(); ++i) {
        const auto& s = obj.symbols[i];
        if (s.shndx == elf64::shn_undef) {
            for (const char* k : kunit_exports) uses_framework |= obj.symbol_names[i] == k;
            continue;
        }
        if (elf64::sym_bind(s.info) == elf64::stb_local) continue;
        has_init |= obj.symbol_names[i] == "init_module";
        has_exit |= obj.symbol_names[i] == "cleanup_module";
    }
    // What the module imports decides what must be loaded first: a check
    // that does not fold away calls the framework's failure routine.
    std::string depends = o.depends;
    if (uses_framework && !list_has(depends, kunit_module_name))
        depends += (depends.empty() ? "" : ",") + std::string(kunit_module_name);
    std::string src;
    src += "// Generated by modfinish: the closing metadata of module \"" + o.name + "\",\n";
    src += "// its module record and its notes.  Do not edit.\n";
    src += "#include \"tavik/module/module.h\"\n\n";
    if (has_init) src += "extern \"C\" int init_module(void);\n";
    if (has_exit) src += "extern \"C\" void cleanup_module(void);\n";
    src += "\nTAVIK_MODINFO(depends, \"" + depends + "\");\n";
    src += "TAVIK_MODINFO(intree, \"Y\");\n";
    src += "TAVIK_MODINFO(name, \"" + o.name + "\");\n";
    src += "TAVIK_MODINFO(retpoline, \"Y\");\n";
    src += "TAVIK_MODINFO(vermagic, \"" + vermagic + "\");\n\n";
    src += "extern \"C\" {\n";
    src += "__attribute__((section(\".gnu.linkonce.this_module\"), used)) module __this_module = {\n";
    src += "    {}, \"" + o.name + "\", {}, " + (has_init ? "init_module" : "nullptr") + ", {}, " +
           (has_exit ? "cleanup_module" : "nullptr") + ", {}};\n";
    src += "}\n\n";
    src +=
        "// Two notes named \"Tavik\": type 0x101 with a 4-byte zero descriptor, then\n"
        "// type 0x100 with a 1-byte zero descriptor.\n"
        "asm(\".pushsection .note.Tavik,\\\"a\\\",@note\\n\"\n"
        "    \".balign 4\\n\"\n"
        "    \".long 6, 4, 0x101\\n\"\n"
        "    \".asciz \\\"Tavik\\\"\\n\"\n"
        "    \".balign 4\\n\"\n"
        "    \".long 0\\n\"\n"
        "    \".long 6, 1, 0x100\\n\"\n"
        "    \".asciz \\\"Tavik\\\"\\n\"\n"
        "    \".balign 4\\n\"\n"
        "    \".byte 0\\n\"\n"
        "    \".balign 4\\n\"\n"
        "    \".popsection\\n\");\n";
    return write_file(o.output, src.data(), src.size()) ? 0 : 1;
}

int cmd_finish(const options& o)
{
    if (!valid_name(o.name)) return usage("--name needs a module name");
    std::vector<u8> file;
    if (!read_file(o.input, &file)) return 1;
    modfile::object obj;
    modfile::error e;
    if (!modfile::parse_object(file, &obj, &e)) return report(o.input, e);
    if (!modfile::sort_exports(file, obj, &e)) return report(o.input, e);
    if (!modfile::parse_object(file, &obj, &e)) return report(o.input, e);
    if (!modfile::check_form(obj, {o.name, o.release}, &e)) return report(o.input, e);
    return write_file(o.output, file.data(), file.size()) ? 0 : 1;
}

int cmd_sign(const options& o)
{
    if (o.key.empty()) return usage("sign needs --key");
    if (o.cert.empty()) return usage("sign needs --cert");
    std::vector<u8> file;
    if (!read_file(o.input, &file)) return 1;
    modfile::object obj;
    modfile::error e;
    modfile::signed_parts parts;
    if (modfile::split_signed(file, &parts, nullptr))
        return report(o.input, {"already signed", file.size() - module_sig_marker_len});
    if (!modfile::parse_object(file, &obj, &e)) return report(o.input, e);
    if (!modfile::check_form(obj, {}, &e)) return report(o.input, e);
    std::vector<u8> der;
    std::string why;
    if (!modsign::sign(file, o.key, o.cert, &der, &why)) {
        std::fprintf(stderr, "modfinish: %s: not signed: %s\n", o.input.c_str(), why.c_str());
        return 1;
    }
    const auto trailer = modfile::signature_trailer(der);
    file.insert(file.end(), trailer.begin(), trailer.end());
    return write_file(o.output, file.data(), file.size()) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(usage_text, stdout);
        return 0;
    }
    if (argc < 2) return usage("no command");
    const std::string cmd = argv[1];
    options o;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&](std::string* dst) {
            if (i + 1 >= argc) return false;
            *dst = argv[++i];
            return true;
        };
        bool ok = true;
        if (a == "--help") {
            std::fputs(usage_text, stdout);
            return 0;
        } else if (a == "--name") {
            ok = value(&o.name);
        } else if (a == "--depends") {
            ok = value(&o.depends);
            o.depends_given = true;
        } else if (a == "--release") {
            ok = value(&o.release);
        } else if (a == "--key") {
            ok = value(&o.key);
        } else if (a == "--cert") {
            ok = value(&o.cert);
        } else if (a == "-o" || a == "--output") {
            ok = value(&o.output);
        } else if (!a.empty() && a[0] == '-') {
            return usage(("unknown option " + a).c_str());
        } else if (o.input.empty()) {
            o.input = a;
        } else {
            return usage("more than one input file");
        }
        if (!ok) return usage(("option " + a + " needs a value").c_str());
    }
    if (o.input.empty()) return usage("no input file");
    if (o.output.empty()) return usage("no output file (-o)");
    if (cmd == "stub") return cmd_stub(o);
    if (cmd == "finish") return cmd_finish(o);
    if (cmd == "sign") return cmd_sign(o);
    return usage(("unknown command " + cmd).c_str());
}
