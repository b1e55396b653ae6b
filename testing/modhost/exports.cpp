// The symbols the host offers to modules.
#include "host.h"
#include "tavik/module/host_services.h"
#include "tavik/module/module.h"

namespace modhost {
namespace {

const export_entry exports[] = {
    {"int_pow", reinterpret_cast<const void*>(&int_pow), ""},
    {"sized_strscpy", reinterpret_cast<const void*>(&sized_strscpy), ""},
    {"_printk", reinterpret_cast<const void*>(&_printk), ""},
    {"param_ops_int", &param_ops_int, ""},
    {"__kunit_do_failed_assertion", reinterpret_cast<const void*>(&__kunit_do_failed_assertion), "kunit"},
    {"kunit_binary_assert_format", reinterpret_cast<const void*>(&kunit_binary_assert_format), "kunit"},
    {"kunit_mem_assert_format", reinterpret_cast<const void*>(&kunit_mem_assert_format), "kunit"},
};

}  // namespace

const export_entry* find_export(std::string_view name)
{
    for (const auto& e : exports)
        if (name == e.name) return &e;
    return nullptr;
}

bool module_loaded(std::string_view name) { return name == "kunit"; }

}  // namespace modhost
