#include "extractor/build_ident.h"

// The build system may name the builder; without it the text still differs
// between tool chains and build dates.
#ifndef TAVIK_BUILD_USER
#define TAVIK_BUILD_USER "builder"
#endif
#ifndef TAVIK_BUILD_HOST
#define TAVIK_BUILD_HOST "buildhost"
#endif
#ifndef TAVIK_BUILD_NUMBER
#define TAVIK_BUILD_NUMBER "1"
#endif

// The date comes from the build (SOURCE_DATE_EPOCH or the last commit), not
// from the compiler's clock: the same sources give the same image.  Builds
// that do not generate it (the fuzzers) say so.
#if __has_include("build_date.h")
#include "build_date.h"
#else
#define TAVIK_BUILD_DATE "undated"
#endif

#define TAVIK_BUILD_IDENT_TEXT                                                              \
    "tavik boot image 1.0 (" TAVIK_BUILD_USER "@" TAVIK_BUILD_HOST ") (g++ " __VERSION__ \
    ", GNU ld) #" TAVIK_BUILD_NUMBER " SMP " TAVIK_BUILD_DATE

const char boot_build_ident[] = TAVIK_BUILD_IDENT_TEXT;
const size_t boot_build_ident_size = sizeof(TAVIK_BUILD_IDENT_TEXT);
