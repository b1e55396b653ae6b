// libFuzzer entry for everything the module host and the finishing tool read
// from a module file before any signature is trusted: the signature block,
// the SignedData outline, the ELF form and the module form.
#include <cstddef>
#include <cstdint>

#include "host.h"
#include "modfile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    modfile::bytes file(data, size);
    modfile::signed_parts parts;
    if (modfile::split_signed(file, &parts, nullptr)) {
        std::string why;
        modhost::check_signed_data_outline(parts.der, &why);
        file = parts.object;
    }
    modfile::object obj;
    if (!modfile::parse_object(file, &obj, nullptr)) return 0;
    modfile::error e;
    modfile::check_form(obj, {}, &e);
    std::vector<modfile::modinfo_entry> info;
    modfile::parse_modinfo(obj, &info, nullptr);
    std::vector<std::string_view> names;
    modfile::export_names(obj, &names, nullptr);
    for (u32 i = 1; i < obj.sections.size(); ++i) obj.relocations(i);
    return 0;
}
