// Records through which a self-test module hands its suite to the host's
// unit-test framework, and the framework's entry points it may call.  The
// framework is the module host's "kunit"; the layouts are its own.
#pragma once
#include "tavik/module/module.h"
#include "tavik/types.h"

struct kunit;

// A source location as a check records it.  `line` is stored last: the
// framework takes a location as complete when its line is written.
struct kunit_loc {
    u32 line;
    const char* file;
};
static_assert(sizeof(kunit_loc) == 16);
static_assert(offsetof(kunit_loc, file) == 8);

enum kunit_speed : u32 {
    KUNIT_SPEED_UNSET = 0,
    KUNIT_SPEED_VERY_SLOW = 1,
    KUNIT_SPEED_SLOW = 2,
    KUNIT_SPEED_NORMAL = 3,
};

struct kunit_attributes {
    kunit_speed speed;
};
static_assert(sizeof(kunit_attributes) == 4);

enum kunit_status : u32 {
    KUNIT_SUCCESS = 0,
    KUNIT_FAILURE = 1,
    KUNIT_SKIPPED = 2,
};

// The test context.  A case reads `param_value` and writes `last_seen`;
// everything else is the framework's.
struct kunit {
    const char* name;
    const void* param_value;
    u32 param_index;
    kunit_status status;
    kunit_loc last_seen;
};
static_assert(sizeof(kunit) == 40);
static_assert(offsetof(kunit, param_value) == 8);
static_assert(offsetof(kunit, last_seen) == 24);

struct kunit_case {
    void (*run_case)(kunit* test);
    const char* name;
    const void* (*generate_params)(const void* prev, char* desc);
    kunit_attributes attr;
    kunit_status status;
    const char* module_name;
    char* log;
};
static_assert(sizeof(kunit_case) == 48);
static_assert(offsetof(kunit_case, name) == 8);
static_assert(offsetof(kunit_case, generate_params) == 16);
static_assert(offsetof(kunit_case, attr) == 24);
static_assert(offsetof(kunit_case, status) == 28);
static_assert(offsetof(kunit_case, module_name) == 32);
static_assert(offsetof(kunit_case, log) == 40);

inline constexpr size_t kunit_name_size = 256;
inline constexpr size_t kunit_param_desc_size = 128;

struct kunit_suite {
    char name[kunit_name_size];
    int (*suite_init)(kunit_suite* suite);
    void (*suite_exit)(kunit_suite* suite);
    int (*init)(kunit* test);
    void (*exit)(kunit* test);
    kunit_case* test_cases;
    kunit_attributes attr;
    u32 reserved;
    char status_comment[kunit_name_size];
    void* debugfs;
    char* log;
    int suite_init_err;
    bool is_init;
};
static_assert(offsetof(kunit_suite, suite_init) == 256);
static_assert(offsetof(kunit_suite, test_cases) == 288);
static_assert(offsetof(kunit_suite, attr) == 296);
static_assert(offsetof(kunit_suite, status_comment) == 304);
static_assert(offsetof(kunit_suite, debugfs) == 560);
static_assert(offsetof(kunit_suite, suite_init_err) == 576);
static_assert(offsetof(kunit_suite, is_init) == 580);
static_assert(sizeof(kunit_suite) == 584);

enum kunit_assert_type : u32 {
    KUNIT_ASSERTION = 0,
    KUNIT_EXPECTATION = 1,
};

struct kunit_binary_assert_text {
    const char* operation;
    const char* left_text;
    const char* right_text;
};
static_assert(sizeof(kunit_binary_assert_text) == 24);

// Both values are held as unsigned 64-bit words: the checks compare sizes,
// offsets, register fields and powers, none of them negative.
struct kunit_binary_assert {
    const kunit_binary_assert_text* text;
    u64 left_value;
    u64 right_value;
};
static_assert(sizeof(kunit_binary_assert) == 24);
static_assert(offsetof(kunit_binary_assert, left_value) == 8);
static_assert(offsetof(kunit_binary_assert, right_value) == 16);

struct kunit_mem_assert {
    const kunit_binary_assert_text* text;
    const void* left_value;
    const void* right_value;
    u64 size;
};
static_assert(sizeof(kunit_mem_assert) == 32);
static_assert(offsetof(kunit_mem_assert, size) == 24);

// The framework's output buffer; opaque to modules.
struct kunit_stream;

using kunit_assert_format_t = void (*)(const void* assert, const char* message,
                                       kunit_stream* stream);

extern "C" {
void __kunit_do_failed_assertion(kunit* test, const kunit_loc* loc, kunit_assert_type type,
                                 const void* assert, kunit_assert_format_t format,
                                 const char* fmt, ...);
void kunit_binary_assert_format(const void* assert, const char* message, kunit_stream* stream);
void kunit_mem_assert_format(const void* assert, const char* message, kunit_stream* stream);
}

// The framework module's name and the routines it exports: a module that
// imports one of them depends on it, and the finishing tool writes that
// dependency into the module's `depends`.
inline constexpr char kunit_module_name[] = "kunit";
inline constexpr const char* kunit_exports[] = {"__kunit_do_failed_assertion", "kunit_binary_assert_format",
                                                 "kunit_mem_assert_format"};

// Checks.  Each one records its location in `last_seen` through volatile
// stores (file, then line), so every check leaves its mark even when the
// comparison itself is decided at build time.  A module defines
// KUNIT_LOCATION_FILE, the file text of its locations, before using them.
#define TAVIK_KUNIT_MARK(test, at_line)                                       \
    do {                                                                      \
        volatile kunit_loc* seen_ = &(test)->last_seen;                       \
        seen_->file = KUNIT_LOCATION_FILE;                                    \
        seen_->line = (at_line);                                              \
    } while (0)

#define TAVIK_EXPECT_BINARY(test, left, op, right)                                        \
    do {                                                                                  \
        TAVIK_KUNIT_MARK(test, __LINE__);                                                 \
        const u64 left_ = (u64)(left);                                                    \
        const u64 right_ = (u64)(right);                                                  \
        if (!(left_ op right_)) {                                                         \
            /* A local class keeps the static records out of the module */                \
            /* when the comparison is decided at build time. */                           \
            struct failure_ {                                                             \
                static void report(kunit* t, u64 l, u64 r)                                \
                {                                                                         \
                    static const kunit_loc loc = {__LINE__, KUNIT_LOCATION_FILE};         \
                    static const kunit_binary_assert_text text = {#op, #left, #right};    \
                    const kunit_binary_assert a = {&text, l, r};                          \
                    __kunit_do_failed_assertion(t, &loc, KUNIT_EXPECTATION, &a,           \
                                                kunit_binary_assert_format, nullptr);     \
                }                                                                         \
            };                                                                            \
            failure_::report((test), left_, right_);                                      \
        }                                                                                 \
    } while (0)

#define TAVIK_EXPECT_EQ(test, left, right) TAVIK_EXPECT_BINARY(test, left, ==, right)
#define TAVIK_EXPECT_TRUE(test, cond) TAVIK_EXPECT_BINARY(test, cond, ==, true)

// Byte comparison written as a loop: a module may not call memcmp.  Unrolled
// so that a comparison of build-time values folds away with its report.
#define TAVIK_EXPECT_MEMEQ(test, left, right, size)                                       \
    do {                                                                                  \
        TAVIK_KUNIT_MARK(test, __LINE__);                                                 \
        const u8* lp_ = (const u8*)(left);                                                \
        const u8* rp_ = (const u8*)(right);                                               \
        bool same_ = true;                                                                \
        _Pragma("GCC unroll 64")                                                          \
        for (size_t i_ = 0; i_ < (size); ++i_)                                            \
            if (lp_[i_] != rp_[i_]) same_ = false;                                        \
        if (!same_) {                                                                     \
            struct failure_ {                                                             \
                static void report(kunit* t, const u8* l, const u8* r, u64 n)             \
                {                                                                         \
                    static const kunit_loc loc = {__LINE__, KUNIT_LOCATION_FILE};         \
                    static const kunit_binary_assert_text text = {"==", #left, #right};   \
                    const kunit_mem_assert a = {&text, l, r, n};                          \
                    __kunit_do_failed_assertion(t, &loc, KUNIT_EXPECTATION, &a,           \
                                                kunit_mem_assert_format, nullptr);        \
                }                                                                         \
            };                                                                            \
            failure_::report((test), lp_, rp_, (size));                                   \
        }                                                                                 \
    } while (0)

// One case record; KUNIT_MODULE_NAME is the module's name text.
#define TAVIK_KUNIT_CASE(fn) {fn, #fn, nullptr, {KUNIT_SPEED_UNSET}, KUNIT_SUCCESS, KUNIT_MODULE_NAME, nullptr}
#define TAVIK_KUNIT_PARAM_CASE(fn, gen) \
    {fn, #fn, gen, {KUNIT_SPEED_UNSET}, KUNIT_SUCCESS, KUNIT_MODULE_NAME, nullptr}

// A suite record with every framework-owned field zero.
#define TAVIK_KUNIT_SUITE(text, cases) \
    {text, nullptr, nullptr, nullptr, nullptr, cases, {KUNIT_SPEED_UNSET}, 0, {}, nullptr, nullptr, 0, false}

// The module's one entry in ".kunit_test_suites".
#define TAVIK_KUNIT_SUITE_ENTRY(suite)                                                    \
    static kunit_suite* const TAVIK_CONCAT(suite_entry_, __COUNTER__)                     \
        __attribute__((section(".kunit_test_suites"), used, aligned(8))) = &(suite)
