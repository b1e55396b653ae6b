// Records of the module file form that the host's loader reads, and the
// declarations a module's source uses to fill them.  The layouts are the
// host's: every offset the loader reads is pinned by an assert.
#pragma once
#include "tavik/types.h"

// The host's per-module record, in ".gnu.linkonce.this_module".  Only these
// three fields are the module's to fill; the rest is the host's and stays zero.
struct module {
    u8 reserved0[24];
    char name[56];
    u8 reserved1[312 - 80];
    int (*init)(void);
    u8 reserved2[1248 - 320];
    void (*exit)(void);
    u8 reserved3[1344 - 1256];
} __attribute__((aligned(64)));
static_assert(sizeof(module) == 1344);
static_assert(alignof(module) == 64);
static_assert(offsetof(module, name) == 24);
static_assert(offsetof(module, init) == 312);
static_assert(offsetof(module, exit) == 1248);

inline constexpr size_t module_name_size = sizeof(module::name);

struct kernel_param;

// The host's parameter operations; modules only take the address of the
// host's `param_ops_int`.
struct kernel_param_ops {
    u32 flags;
    int (*set)(const char* value, const kernel_param* kp);
    int (*get)(char* buffer, const kernel_param* kp);
    void (*free)(void* arg);
};

struct kernel_param {
    const char* name;
    module* mod;
    const kernel_param_ops* ops;
    u16 perm;
    s8 level;
    u8 flags;
    u32 reserved;
    void* arg;
};
static_assert(sizeof(kernel_param) == 40);
static_assert(offsetof(kernel_param, mod) == 8);
static_assert(offsetof(kernel_param, ops) == 16);
static_assert(offsetof(kernel_param, perm) == 24);
static_assert(offsetof(kernel_param, level) == 26);
static_assert(offsetof(kernel_param, flags) == 27);
static_assert(offsetof(kernel_param, reserved) == 28);
static_assert(offsetof(kernel_param, arg) == 32);

// One export; each field is the target's address minus the field's own.
struct kernel_symbol {
    s32 value_offset;
    s32 name_offset;
    s32 namespace_offset;
};
static_assert(sizeof(kernel_symbol) == 12);
static_assert(offsetof(kernel_symbol, name_offset) == 4);
static_assert(offsetof(kernel_symbol, namespace_offset) == 8);

// Descriptor between the signature's DER structure and the marker.
struct module_signature {
    u8 algo;
    u8 hash;
    u8 id_type;
    u8 signer_len;
    u8 key_id_len;
    u8 __pad[3];
    u32 sig_len;  // big-endian: length of the DER structure before this record
};
static_assert(sizeof(module_signature) == 12);
static_assert(offsetof(module_signature, key_id_len) == 4);
static_assert(offsetof(module_signature, sig_len) == 8);

inline constexpr u8 module_sig_id_pkcs7 = 2;
inline constexpr char module_sig_marker[] = "~Module signature appended~\n";
inline constexpr size_t module_sig_marker_len = sizeof(module_sig_marker) - 1;
static_assert(module_sig_marker_len == 28);

// Words that follow the host release string in "vermagic"; each is followed
// by one blank, the last one included.
inline constexpr char module_vermagic_words[] = " SMP preempt mod_unload ";

// Section names the loader looks up.
inline constexpr char module_record_section[] = ".gnu.linkonce.this_module";
inline constexpr char module_suites_section[] = ".kunit_test_suites";

extern "C" {
extern module __this_module;
extern const kernel_param_ops param_ops_int;
}

#define TAVIK_CONCAT_(a, b) a##b
#define TAVIK_CONCAT(a, b) TAVIK_CONCAT_(a, b)

// One "key=value" string in ".modinfo".  Module code is built with
// -fno-toplevel-reorder, so the strings land in source order.
#define TAVIK_MODINFO(key, value)                                                          \
    static const char TAVIK_CONCAT(modinfo_, __COUNTER__)[]                               \
        __attribute__((section(".modinfo"), used, aligned(1))) = #key "=" value

// An int parameter: its "parm" and "parmtype" strings and its `kernel_param`.
#define TAVIK_PARAM_INT(pname, var, permission, desc)                                       \
    TAVIK_MODINFO(parm, #pname ":" desc);                                                  \
    TAVIK_MODINFO(parmtype, #pname ":int");                                                \
    static const char TAVIK_CONCAT(param_name_, pname)[] = #pname;                         \
    static const kernel_param TAVIK_CONCAT(param_record_, pname)                           \
        __attribute__((section("__param"), used, aligned(8))) = {                         \
            TAVIK_CONCAT(param_name_, pname), &__this_module, &param_ops_int, (permission), \
            -1, 0, 0, &(var)}

// The module's initialisation and exit routines: the loader's names
// `init_module` and `cleanup_module` as aliases, and one pointer to each in
// ".init.data" and ".exit.data".  The routines themselves go in ".init.text"
// and ".exit.text" (TAVIK_INIT, TAVIK_EXIT).
#define TAVIK_INIT __attribute__((section(".init.text")))
#define TAVIK_EXIT __attribute__((section(".exit.text")))
#define TAVIK_MODULE_INIT(fn)                                                              \
    extern "C" int init_module(void) noexcept __attribute__((alias(#fn)));                          \
    static int (*TAVIK_CONCAT(init_pointer_, __COUNTER__))(void)                          \
        __attribute__((section(".init.data"), used, aligned(8))) = init_module
#define TAVIK_MODULE_EXIT(fn)                                                              \
    extern "C" void cleanup_module(void) noexcept __attribute__((alias(#fn)));                      \
    static void (*TAVIK_CONCAT(exit_pointer_, __COUNTER__))(void)                         \
        __attribute__((section(".exit.data"), used, aligned(8))) = cleanup_module

// Exports a symbol with C linkage.  The finishing tool sorts "__ksymtab" by
// name afterwards; the strings keep declaration order, each followed by the
// empty namespace string.
#define TAVIK_EXPORT(sym)                                                                  \
    asm(".pushsection __ksymtab_strings,\"a\"\n"                                           \
        "__kstrtab_" #sym ": .asciz \"" #sym "\"\n"                                        \
        "__kstrns_" #sym ": .asciz \"\"\n"                                                 \
        ".popsection\n"                                                                    \
        ".pushsection __ksymtab,\"a\"\n"                                                   \
        ".balign 4\n"                                                                      \
        ".long " #sym " - .\n"                                                             \
        ".long __kstrtab_" #sym " - .\n"                                                   \
        ".long __kstrns_" #sym " - .\n"                                                    \
        ".popsection\n")
