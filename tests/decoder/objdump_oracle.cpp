#include "objdump_oracle.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace decoder_testing {

namespace {

constexpr int kEnc = static_cast<int>(std::tuple_size_v<Encoding>);

// One objdump line at the start of an encoding: the bytes it took and what
// it made of them.
struct Line {
    int length = -1;   // -1: no line starts there
    bool bad = false;
    std::string text;
};

std::string temp_path(const char* what) {
    const char* tmpdir = std::getenv("TMPDIR");
    return std::string(tmpdir && *tmpdir ? tmpdir : "/tmp") + "/decoder_objdump_" + what + "_XXXXXX";
}

bool read_file(const std::string& path, std::string* out) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    std::fseek(f, 0, SEEK_END);
    long size = std::ftell(f);
    std::fseek(f, 0, SEEK_SET);
    out->resize(size > 0 ? static_cast<size_t>(size) : 0);
    bool ok = size >= 0 && std::fread(out->data(), 1, out->size(), f) == out->size();
    std::fclose(f);
    return ok;
}

// Disassembles the file of `size` bytes and records the lines that start at
// a multiple of `slot` (lines[i] for the encoding at i * slot).  Without the
// raw bytes objdump's output is half as long; a line's length is the
// distance to the next line.
bool run_objdump(const std::string& path, size_t size, bool x86_64, int slot, std::vector<Line>* lines,
                 std::string* error) {
    std::string out_path = temp_path("out");
    int fd = mkstemp(out_path.data());
    if (fd < 0) {
        *error = "cannot create " + out_path;
        return false;
    }
    close(fd);
    std::string cmd = std::string(TAVIK_OBJDUMP) + " -D -z --no-show-raw-insn -b binary -m " +
                      (x86_64 ? "i386:x86-64" : "i386") + " '" + path + "' > '" + out_path + "' 2>&1";
    int status = std::system(cmd.c_str());
    std::string text;
    bool ok = status == 0 && read_file(out_path, &text);
    unlink(out_path.c_str());
    if (!ok) {
        *error = cmd + " failed with status " + std::to_string(status) + ": " + text.substr(0, 200);
        return false;
    }
    // "  1f:\tcpuid": address, colon, tab, text.
    Line* open = nullptr;   // the last slot-start line, waiting for its end
    uint64_t open_addr = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t eol = text.find('\n', pos);
        if (eol == std::string::npos) eol = text.size();
        const char* line = text.c_str() + pos;
        const char* stop = text.c_str() + eol;
        pos = eol + 1;
        const char* colon = static_cast<const char*>(std::memchr(line, ':', stop - line));
        if (!colon || colon + 1 >= stop || colon[1] != '\t') continue;
        char* end;
        uint64_t addr = std::strtoull(line, &end, 16);
        if (end != colon) continue;
        if (open) {
            open->length = static_cast<int>(addr - open_addr);
            open = nullptr;
        }
        if (addr % slot || addr / slot >= lines->size()) continue;
        Line& l = (*lines)[addr / slot];
        std::string_view what(colon + 2, stop - colon - 2);
        // Anything objdump marks bad anywhere in the line is no instruction
        // to it.
        l.bad = what.find("(bad)") != std::string_view::npos || what.substr(0, 5) == ".byte";
        if (!l.bad) l.text = what;
        open = &l;
        open_addr = addr;
    }
    if (open) open->length = static_cast<int>(size - open_addr);
    return true;
}

// One pass: each encoding followed by `gap` NOPs.  Encodings whose first
// byte does not start an objdump line (the junk before them ran across the
// gap) are left out of `answers` and listed in `unsynced`.
bool pass(const std::vector<Encoding>& encodings, const std::vector<size_t>& which, int gap, bool x86_64,
          std::vector<ObjdumpAnswer>* answers, std::vector<size_t>* unsynced, std::string* error) {
    std::string path = temp_path("in");
    int fd = mkstemp(path.data());
    if (fd < 0) {
        *error = "cannot create " + path;
        return false;
    }
    const int slot = kEnc + gap;
    std::vector<uint8_t> file(which.size() * slot, 0x90);
    for (size_t i = 0; i < which.size(); i++) std::memcpy(&file[i * slot], encodings[which[i]].data(), kEnc);
    bool ok = write(fd, file.data(), file.size()) == static_cast<ssize_t>(file.size());
    close(fd);
    std::vector<Line> lines(which.size());
    if (!ok) *error = "cannot write " + path;
    else ok = run_objdump(path, file.size(), x86_64, slot, &lines, error);
    unlink(path.c_str());
    if (!ok) return false;
    for (size_t i = 0; i < which.size(); i++) {
        Line& l = lines[i];
        if (l.length < 0) {
            unsynced->push_back(which[i]);
            continue;
        }
        ObjdumpAnswer& a = (*answers)[which[i]];
        // An instruction that runs into the gap is no instruction either.
        a.length = l.bad || l.length > kEnc ? 0 : l.length;
        a.text = std::move(l.text);
    }
    return true;
}

}  // namespace

bool objdump_decode(const std::vector<Encoding>& encodings, bool x86_64, std::vector<ObjdumpAnswer>* answers,
                    std::string* error) {
    answers->assign(encodings.size(), ObjdumpAnswer{});
    std::vector<size_t> all(encodings.size()), unsynced, still;
    for (size_t i = 0; i < all.size(); i++) all[i] = i;
    // A single NOP after each encoding keeps objdump in step almost always;
    // the few it loses go again with a gap no junk instruction can cross
    // (an instruction has at most 15 bytes, then NOPs are one byte each).
    if (!pass(encodings, all, 1, x86_64, answers, &unsynced, error)) return false;
    if (unsynced.empty()) return true;
    if (!pass(encodings, unsynced, kEnc + 1, x86_64, answers, &still, error)) return false;
    if (!still.empty()) {
        *error = "objdump out of step at " + std::to_string(still.size()) + " encodings";
        return false;
    }
    return true;
}

}  // namespace decoder_testing
