# zstd is a dependency: scripts/install-deps puts Debian's source package into
# the build tree.  Its decompression files are built twice, freestanding for
# the boot image and for the host; the host library also carries the
# compressor that the payload tool and the tests use.
set(ZSTD_LIB_DIR "${TAVIK_DEPS_DIR}/zstd/lib")
if(NOT EXISTS "${ZSTD_LIB_DIR}/decompress/zstd_decompress.c")
  message(FATAL_ERROR "zstd source not found in ${ZSTD_LIB_DIR}: run scripts/install-deps")
endif()

set(ZSTD_DECOMPRESS_SOURCES
  common/entropy_common.c common/error_private.c common/fse_decompress.c
  common/xxhash.c common/zstd_common.c
  decompress/huf_decompress.c decompress/huf_decompress_amd64.S decompress/zstd_ddict.c
  decompress/zstd_decompress.c decompress/zstd_decompress_block.c)
list(TRANSFORM ZSTD_DECOMPRESS_SOURCES PREPEND "${ZSTD_LIB_DIR}/")
file(GLOB ZSTD_COMPRESS_SOURCES "${ZSTD_LIB_DIR}/compress/*.c")
list(APPEND ZSTD_COMPRESS_SOURCES "${ZSTD_LIB_DIR}/common/debug.c" "${ZSTD_LIB_DIR}/common/pool.c"
  "${ZSTD_LIB_DIR}/common/threading.c")

# No vector intrinsics (SSE is off during the boot).  The BMI2 decoders,
# among them the assembly Huffman loop, are general-register code that zstd
# selects from CPUID; the boot link's check refuses any SSE instruction.
set(ZSTD_CONFIG_DEFINES ZSTD_NO_INTRINSICS DYNAMIC_BMI2=1 ZSTD_TRACE=0
  ZSTD_LEGACY_SUPPORT=0 DEBUGLEVEL=0)

# -O2: at -O3 the sequence decoder, which has no vector registers here, ran
# a few per cent slower in bench_unpack.
add_library(zstd_boot64 OBJECT ${ZSTD_DECOMPRESS_SOURCES})
tavik_code_model(zstd_boot64 boot64)
target_compile_options(zstd_boot64 PRIVATE -O2 -w
  "SHELL:-include ${CMAKE_SOURCE_DIR}/bootimage/extractor/zstd_freestanding.h")
target_compile_definitions(zstd_boot64 PRIVATE ${ZSTD_CONFIG_DEFINES})

add_library(zstd_host STATIC ${ZSTD_DECOMPRESS_SOURCES} ${ZSTD_COMPRESS_SOURCES})
target_compile_options(zstd_host PRIVATE -O2 -w)
target_compile_definitions(zstd_host PRIVATE ${ZSTD_CONFIG_DEFINES})
target_include_directories(zstd_host PUBLIC "${ZSTD_LIB_DIR}")
set_target_properties(zstd_host PROPERTIES POSITION_INDEPENDENT_CODE ON)
