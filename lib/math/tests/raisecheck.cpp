// The host's integer power routine against nine rows of inputs, in one
// parameterised case.  Results are only known at run time, so this module
// reports mismatches to the framework and depends on it.
#include "tavik/module/host_services.h"
#include "tavik/module/kunit.h"
#include "tavik/module/module.h"

#define KUNIT_LOCATION_FILE "lib/math/tests/raisecheck"
#define KUNIT_MODULE_NAME "raisecheck"

extern "C" {

// One row: inputs, the result expected, and the text that describes the
// row's run.
struct test_case_params {
    u64 base;
    u32 exponent;
    u64 expected_result;
    const char* name;
};

// The failure records of `int_pow_test`.  A mismatch report names this
// file at line 36, where the comparison stands, and the texts of both
// operands as they read in the source.  Both values are reported in full:
// rows 7 and 8 need all 64 bits.
static const kunit_loc int_pow_test_loc = {36, KUNIT_LOCATION_FILE};
static const kunit_binary_assert_text int_pow_test_text = {
    "==", "tc->expected_result", "int_pow(tc->base, tc->exponent)"};

static void int_pow_test(kunit* test)
{
    const auto* tc = static_cast<const test_case_params*>(test->param_value);
    const u64 result = int_pow(tc->base, tc->exponent);

    // Record the location only now: the call above is not a check.
    TAVIK_KUNIT_MARK(test, int_pow_test_loc.line);
    if (tc->expected_result != result) {
        const kunit_binary_assert assert = {&int_pow_test_text, tc->expected_result, result};
        __kunit_do_failed_assertion(test, &int_pow_test_loc, KUNIT_EXPECTATION, &assert,
                                    kunit_binary_assert_format, nullptr);
    }
}

static const test_case_params params[] = {
    {64, 0, 1, "Power of zero"},
    {64, 1, 64, "Power of one"},
    {0, 5, 0, "Base zero"},
    {1, 64, 1, "Base one"},
    {2, 2, 4, "Two squared"},
    {2, 3, 8, "Two cubed"},
    {5, 5, 3125, "Five raised to the fifth power"},
    {~0ull, 1, ~0ull, "Max base"},
    {2, 63, 1ull << 63, "Large result"},
};

static const void* int_pow_gen_params(const void* prev, char* desc)
{
    constexpr size_t rows = sizeof(params) / sizeof(params[0]);
    const test_case_params* next =
        prev ? static_cast<const test_case_params*>(prev) + 1 : &params[0];
    if (next >= &params[rows]) return nullptr;
    sized_strscpy(desc, next->name, kunit_param_desc_size);
    return next;
}

kunit_case math_int_pow_test_cases[] = {
    TAVIK_KUNIT_PARAM_CASE(int_pow_test, int_pow_gen_params),
    {},
};

kunit_suite int_pow_test_suite = TAVIK_KUNIT_SUITE("math-int_pow", math_int_pow_test_cases);

}  // extern "C"

TAVIK_KUNIT_SUITE_ENTRY(int_pow_test_suite);

TAVIK_MODINFO(license, "GPL");
TAVIK_MODINFO(description, "math.int_pow KUnit test suite");
