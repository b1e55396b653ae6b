// The host tools' ELF reader and the checks mkpayload makes of a user's
// kernel, on arbitrary files: every fault must end in a message, never in a
// read outside the file.
#include <cstdint>
#include <string>
#include <vector>

#include "elf/elf_file.h"
#include "payload/payload.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string error;
    auto f = elf::File::parse(std::vector<uint8_t>(data, data + size), &error);
    if (!f) return 0;
    for (const auto& s : f->sections()) f->relocs(s);
    f->symbol("_start");
    payload::Layout layout;
    payload::RelocLists relocs;
    payload::check_kernel(*f, &layout, &relocs, &error);
    return 0;
}
