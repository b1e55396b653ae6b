// The symbols the host offers to modules.
#include "host.h"
#include "tavik/module/host_services.h"
#include "tavik/module/module.h"

#define TAVIK_THUNKS(X) \
    X(rax) X(rbx) X(rcx) X(rdx) X(rsi) X(rdi) X(rbp) X(r8) X(r9) X(r10) X(r11) X(r12) X(r13) X(r14) X(r15)

extern "C" {
#define TAVIK_DECLARE_THUNK(reg) void __x86_indirect_thunk_##reg(void);
TAVIK_THUNKS(TAVIK_DECLARE_THUNK)
void __x86_return_thunk(void);
}

namespace modhost {
namespace {

#define TAVIK_THUNK_EXPORT(reg) {"__x86_indirect_thunk_" #reg, reinterpret_cast<const void*>(&__x86_indirect_thunk_##reg), ""},

const export_entry exports[] = {
    TAVIK_THUNKS(TAVIK_THUNK_EXPORT)
    {"__x86_return_thunk", reinterpret_cast<const void*>(&__x86_return_thunk), ""},
    {"int_pow", reinterpret_cast<const void*>(&int_pow), ""},
    {"sized_strscpy", reinterpret_cast<const void*>(&sized_strscpy), ""},
    {"_printk", reinterpret_cast<const void*>(&_printk), ""},
    {"param_ops_int", &param_ops_int, ""},
    {"__kunit_do_failed_assertion", reinterpret_cast<const void*>(&__kunit_do_failed_assertion), kunit_module_name},
    {"kunit_binary_assert_format", reinterpret_cast<const void*>(&kunit_binary_assert_format), kunit_module_name},
    {"kunit_mem_assert_format", reinterpret_cast<const void*>(&kunit_mem_assert_format), kunit_module_name},
};

}  // namespace

const export_entry* find_export(std::string_view name)
{
    for (const auto& e : exports)
        if (name == e.name) return &e;
    return nullptr;
}

bool module_loaded(std::string_view name) { return name == kunit_module_name; }

}  // namespace modhost
