// Checks a linked piece of 64-bit boot code: nothing applies load-time
// relocations to the boot image and SSE is off while it runs, so the link
// must carry no run-time relocation, no GOT, no absolute relocation except
// against absolute symbols (the sizes and offsets the 32-bit entry code
// takes from the linker script), and its code objects no SSE instruction.
#include <cstdio>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "elf/elf_file.h"

namespace {

// Goes to stdout when asked for with --help and to stderr after a wrong command line.
void usage(FILE* to) {
    std::fprintf(to,
                 "usage: check_boot_link --elf LINKED.elf [--objects OBJ...] [--copied-data SYMBOL...]\n"
                 "  LINKED.elf must be linked with --emit-relocs; absolute relocations are\n"
                 "  accepted only against absolute symbols (sizes and offsets).\n"
                 "  --objects: compiled code objects to search for SSE instructions.\n"
                 "  --copied-data: symbols that must lie in .data, the initialised data the\n"
                 "  image copies when it moves (written before the move, read after it).\n"
                 "exit status: 0 clean, 1 a check failed, 2 usage or unreadable input\n");
}

// These types store the target's address itself, which would be wrong once the code runs at
// another address than it was linked for. PC-relative types are left out, since a distance within
// the image survives a move.
bool is_absolute(uint32_t type) {
    return type == elf::R_X86_64_64 || type == elf::R_X86_64_32 || type == elf::R_X86_64_32S ||
           type == elf::R_X86_64_16 || type == elf::R_X86_64_8;
}

// The name of the function or object whose range holds addr, or the nearest
// label below it.
std::string containing_symbol(const elf::File& f, uint64_t addr) {
    // The highest start at or below addr wins. With a function at 0x100 of size 0x20 and a label
    // at 0x110, address 0x118 is reported as the label.
    const elf::Symbol* best = nullptr;
    for (const auto& s : f.symbols()) {
        // Section indexes from 0xFF00 up are reserved, SHN_ABS among them; the value of an
        // absolute symbol is a number, not a place in the image.
        if (s.name.empty() || s.shndx == elf::SHN_UNDEF || s.shndx >= 0xFF00) continue;
        if ((s.info & 0xF) == 3 || (s.info & 0xF) == 4) continue;  // section, file
        if (s.value > addr) continue;
        // A symbol with a size must really cover addr. One of size 0 is a label and stays a
        // candidate however far below it lies.
        if (s.size && addr >= s.value + s.size) continue;
        if (!best || s.value > best->value) best = &s;
    }
    return best ? best->name : std::string("?");
}

// Returns 0, 1 or 2 as the exit status does. Faults are counted, not returned at once, so one run
// reports them all.
int check_elf(const std::string& path) {
    std::string err;
    auto f = elf::File::load(path, &err);
    if (!f) {
        std::fprintf(stderr, "check_boot_link: %s\n", err.c_str());
        return 2;
    }
    int faults = 0;
    size_t checked = 0;
    for (const auto& s : f->sections()) {
        // SHF_ALLOC tells the two kinds of relocation apart: sections with it are part of the
        // loaded image, while those kept by --emit-relocs are not loaded.
        bool runtime_reloc = (s.flags & elf::SHF_ALLOC) &&
                             (s.type == elf::SHT_RELA || s.type == elf::SHT_REL || s.type == 19);
        if (runtime_reloc && s.size) {
            std::fprintf(stderr, "check_boot_link: %s: run-time relocations in %s (%llu bytes at %s)\n",
                         path.c_str(), s.name.c_str(), (unsigned long long)s.size,
                         elf::hex(s.offset).c_str());
            faults++;
        }
        // An empty table is accepted, as the linker may leave the section behind with nothing in
        // it.
        if ((s.name == ".got" || s.name == ".got.plt" || s.name == ".plt" || s.name == ".plt.got") &&
            s.size) {
            std::fprintf(stderr, "check_boot_link: %s: %s present (%llu bytes)\n", path.c_str(),
                         s.name.c_str(), (unsigned long long)s.size);
            faults++;
        }
        if (s.type != elf::SHT_RELA || (s.flags & elf::SHF_ALLOC)) continue;
        // info is the index of the section being relocated. Relocations of sections that are not
        // loaded, such as debug data, are skipped: absolute addresses there do not matter at run
        // time.
        if (s.info >= f->sections().size() || !(f->sections()[s.info].flags & elf::SHF_ALLOC)) continue;
        for (const auto& r : f->relocs(s)) {
            checked++;
            if (!is_absolute(r.type)) continue;
            // An absolute symbol's value does not depend on where the image is loaded. The index
            // is checked first because it comes from the file.
            if (r.sym < f->symbols().size() && f->symbols()[r.sym].shndx == elf::SHN_ABS) continue;
            std::string where = containing_symbol(*f, r.offset);
            std::string target = r.sym < f->symbols().size() ? f->symbols()[r.sym].name : "?";
            std::fprintf(stderr,
                         "check_boot_link: %s: absolute relocation type %u at %s in %s against %s\n",
                         path.c_str(), r.type, elf::hex(r.offset).c_str(), where.c_str(),
                         target.empty() ? "a section" : target.c_str());
            faults++;
        }
    }
    // Without static relocations the loop above had nothing to judge, so a pass would say little.
    // This is a note and leaves the result unchanged.
    if (!f->section(".rela.text") && checked == 0)
        std::fprintf(stderr, "check_boot_link: %s: note: no static relocations (link without --emit-relocs?)\n",
                     path.c_str());
    return faults ? 1 : 0;
}

// Each named symbol must be defined inside .data: the zero-initialised
// data is cleared after the move, so a value written before it and kept
// there would be lost.
int check_copied_data(const std::string& path, const std::vector<std::string>& names) {
    std::string err;
    auto f = elf::File::load(path, &err);
    if (!f) {
        std::fprintf(stderr, "check_boot_link: %s\n", err.c_str());
        return 2;
    }
    // May be null, in which case every symbol found is reported as outside. Otherwise its whole
    // range must fit: in 0x100 bytes at 0x1000, 8 bytes at 0x10f8 pass and at 0x10fc fail.
    const elf::Section* data = f->section(".data");
    int faults = 0;
    for (const auto& name : names) {
        // Undefined entries do not count, and of several definitions with the same name the last
        // one is used.
        const elf::Symbol* sym = nullptr;
        for (const auto& s : f->symbols())
            if (s.name == name && s.shndx != elf::SHN_UNDEF) sym = &s;
        if (!sym) {
            std::fprintf(stderr, "check_boot_link: %s: no symbol %s\n", path.c_str(), name.c_str());
            faults++;
        } else if (!data || sym->value < data->addr || sym->value + sym->size > data->addr + data->size) {
            std::fprintf(stderr, "check_boot_link: %s: %s at %s lies outside the copied data (.data)\n", path.c_str(),
                         name.c_str(), elf::hex(sym->value).c_str());
            faults++;
        }
    }
    return faults ? 1 : 0;
}

int check_sse(const std::string& obj) {
    // 2>&1 sends objdump's own messages into the pipe too, where they are read like disassembly;
    // its failure shows in the exit status.
    std::string cmd = "objdump -d --no-show-raw-insn '" + obj + "' 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return 2;
    // Matches the vector registers by name, and also the instructions that touch SSE state without
    // naming one. With no word end after xsave, forms such as xsaveopt match as well.
    static const std::regex vector_insn(R"(%[xyz]mm[0-9]|mxcsr|\bfx(save|rstor)|\bxsave)");
    char line[1024];
    int faults = 0;
    while (std::fgets(line, sizeof line, p)) {
        if (std::regex_search(line, vector_insn)) {
            std::fprintf(stderr, "check_boot_link: %s: SSE instruction: %s", obj.c_str(), line);
            faults++;
        }
    }
    // The status is known after all output has been read. A failed objdump gives 2 even if faults
    // were found, since the listing may be incomplete.
    int status = pclose(p);
    if (status != 0) {
        std::fprintf(stderr, "check_boot_link: objdump failed on %s\n", obj.c_str());
        return 2;
    }
    return faults ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string elf_path;
    std::vector<std::string> objects, copied;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--help") {
            usage(stdout);
            return 0;
        } else if (a == "--elf" && i + 1 < argc) {
            // --elf takes one value and the last one given wins, while the two list options take
            // arguments up to the next one starting with "--" and add up when repeated.
            elf_path = argv[++i];
        } else if (a == "--objects") {
            while (i + 1 < argc && std::strncmp(argv[i + 1], "--", 2) != 0) objects.push_back(argv[++i]);
        } else if (a == "--copied-data") {
            while (i + 1 < argc && std::strncmp(argv[i + 1], "--", 2) != 0) copied.push_back(argv[++i]);
        } else {
            usage(stderr);
            return 2;
        }
    }
    if (elf_path.empty()) {
        usage(stderr);
        return 2;
    }
    // The highest status wins, so unreadable input (2) outranks a failed check (1), and the later
    // checks still run after an earlier one has failed.
    int worst = check_elf(elf_path);
    if (!copied.empty()) worst = std::max(worst, check_copied_data(elf_path, copied));
    for (const auto& o : objects) worst = std::max(worst, check_sse(o));
    if (worst == 0) std::printf("check_boot_link: %s: clean\n", elf_path.c_str());
    return worst;
}
