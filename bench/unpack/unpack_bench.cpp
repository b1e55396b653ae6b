// Unpacks a 30+ MiB kernel with the extractor's routine, compiled with the
// boot flags, and decompresses the same frame with the system's zstd
// library; prints both speeds and their ratio.
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "extractor/unpack.h"

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

namespace {

packed_payload current;
void fail(const char* m) {
    std::fprintf(stderr, "unpack_bench: %s\n", m);
    std::exit(1);
}

std::vector<unsigned char> read_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

unsigned long parse_value(const std::vector<unsigned char>& text, const char* key) {
    std::string s(text.begin(), text.end());
    auto at = s.find(key);
    if (at == std::string::npos) fail("missing build value");
    return std::strtoul(s.c_str() + at + std::strlen(key) + 1, nullptr, 16);
}

template <typename F>
double best_seconds(int runs, F&& f) {
    double best = 1e9;
    for (int i = 0; i < runs; i++) {
        auto t0 = std::chrono::steady_clock::now();
        f();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    return best;
}

}  // namespace

packed_payload image_payload() { return current; }

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: unpack_bench PACKED VALUES [RUNS]\n");
        return 2;
    }
    int runs = argc > 3 ? std::atoi(argv[3]) : 5;
    auto packed = read_file(argv[1]);
    auto values = read_file(argv[2]);
    current = {packed.data(), unsigned(packed.size()), unsigned(parse_value(values, "unpacked_kernel_size")),
               unsigned(parse_value(values, "kernel_bss_offset")), unsigned(parse_value(values, "kernel_mem_size"))};
    size_t size = std::max(current.unpacked_kernel_size, current.kernel_mem_size);
    size = (size + (1 << 21) - 1) & ~size_t((1 << 21) - 1);
    auto* out = static_cast<unsigned char*>(std::aligned_alloc(1 << 21, size));
    std::memset(out, 0, size);

    void* lib = dlopen("libzstd.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!lib) fail("cannot load the system's libzstd.so.1");
    using decompress_fn = size_t (*)(void*, size_t, const void*, size_t);
    using is_error_fn = unsigned (*)(size_t);
    auto sys_decompress = reinterpret_cast<decompress_fn>(dlsym(lib, "ZSTD_decompress"));
    auto sys_is_error = reinterpret_cast<is_error_fn>(dlsym(lib, "ZSTD_isError"));
    if (!sys_decompress || !sys_is_error) fail("libzstd lacks ZSTD_decompress");
    size_t frame = packed.size() - 4;

    double ours = best_seconds(runs, [&] {
        if (unpack_kernel_image(reinterpret_cast<u64>(out), kernel_phys_base + (6u << 21), fail) == UNPACK_FAILED)
            fail("unpack failed");
    });
    double system = best_seconds(runs, [&] {
        size_t n = sys_decompress(out, size, packed.data(), frame);
        if (sys_is_error(n) || n != current.unpacked_kernel_size) fail("system zstd failed");
    });
    static unsigned char dctx_space[ZSTD_DCTX_SIZE];
    double ours_zstd = best_seconds(runs, [&] {
        ZSTD_DCtx* dctx = ZSTD_initStaticDCtx(dctx_space, sizeof dctx_space);
        size_t n = ZSTD_decompressDCtx(dctx, out, size, packed.data(), frame);
        if (ZSTD_isError(n)) fail("boot-built zstd failed");
    });
    double mb = current.unpacked_kernel_size / 1e6;
    std::printf("payload: %.1f MB unpacked from %.1f MB (best of %d runs)\n", mb, packed.size() / 1e6, runs);
    std::printf("unpack_kernel_image (boot flags, with placement and relocation): %.3f s, %.0f MB/s\n", ours,
                mb / ours);
    std::printf("  of which zstd (boot flags) alone: %.3f s, %.0f MB/s\n", ours_zstd, mb / ours_zstd);
    std::printf("system libzstd ZSTD_decompress: %.3f s, %.0f MB/s\n", system, mb / system);
    std::printf("ratio ours/system: %.2fx (target: within 1.2x)\n", ours / system);
    std::free(out);
    return 0;
}
