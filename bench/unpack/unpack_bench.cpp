// Unpacks a 30+ MiB kernel with the extractor's routine, compiled with the
// boot flags, and decompresses the same frame with the system's zstd
// library.  On a busy machine one timing of each says little: each round
// times ours and the system's back to back (the order alternating) in
// processor time of the thread, and the ratios of the rounds give the median
// and its spread.
#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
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

double thread_seconds() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Processor time of this thread: time spent waiting for a processor that
// other work holds does not count.
template <typename F>
double seconds(F&& f) {
    double t0 = thread_seconds();
    f();
    return thread_seconds() - t0;
}

double quantile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    double at = q * double(v.size() - 1);
    size_t i = size_t(at);
    return i + 1 < v.size() ? v[i] + (at - double(i)) * (v[i + 1] - v[i]) : v[i];
}

struct Contender {
    const char* name;
    std::vector<double> times, ratios;   // ratios: this time over the system's in the same round
};

}  // namespace

packed_payload image_payload() { return current; }

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: unpack_bench PACKED VALUES [ROUNDS]\n");
        return 2;
    }
    int rounds = argc > 3 ? std::atoi(argv[3]) : 61;
    if (rounds < 1) fail("ROUNDS must be at least 1");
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
    using version_fn = const char* (*)();
    auto sys_decompress = reinterpret_cast<decompress_fn>(dlsym(lib, "ZSTD_decompress"));
    auto sys_is_error = reinterpret_cast<is_error_fn>(dlsym(lib, "ZSTD_isError"));
    auto sys_version = reinterpret_cast<version_fn>(dlsym(lib, "ZSTD_versionString"));
    if (!sys_decompress || !sys_is_error || !sys_version) fail("libzstd lacks ZSTD_decompress");
    size_t frame = packed.size() - 4;

    static unsigned char dctx_space[ZSTD_DCTX_SIZE];
    // The boot build's library alone, with the Huffman decoder it picks on
    // this processor, and with the assembly loop turned off.
    auto boot_zstd = [&](bool huffman_assembly) {
        ZSTD_DCtx* dctx = ZSTD_initStaticDCtx(dctx_space, sizeof dctx_space);
        if (!huffman_assembly && ZSTD_isError(ZSTD_DCtx_setParameter(dctx, ZSTD_d_disableHuffmanAssembly, 1)))
            fail("cannot turn the Huffman assembly off");
        size_t n = ZSTD_decompressDCtx(dctx, out, size, packed.data(), frame);
        if (ZSTD_isError(n) || n != current.unpacked_kernel_size) fail("boot-built zstd failed");
    };
    auto unpack = [&] {
        if (unpack_kernel_image(reinterpret_cast<u64>(out), kernel_phys_base + (6u << 21), fail) == UNPACK_FAILED)
            fail("unpack failed");
    };
    auto system = [&] {
        size_t n = sys_decompress(out, size, packed.data(), frame);
        if (sys_is_error(n) || n != current.unpacked_kernel_size) fail("system zstd failed");
    };

    Contender ours[] = {{"zstd, boot build", {}, {}},
                        {"zstd, boot build, no Huffman assembly", {}, {}},
                        {"unpack_kernel_image (zstd, placement, relocation)", {}, {}}};
    std::vector<double> system_times;
    system();   // warm up: page the buffer and both libraries in
    unpack();
    for (int r = 0; r < rounds; r++) {
        for (int c = 0; c < 3; c++) {
            auto run = [&] {
                if (c == 2)
                    unpack();
                else
                    boot_zstd(c == 0);
            };
            double a, s;
            if ((r + c) % 2) {
                a = seconds(run);
                s = seconds(system);
            } else {
                s = seconds(system);
                a = seconds(run);
            }
            ours[c].times.push_back(a);
            ours[c].ratios.push_back(a / s);
            system_times.push_back(s);
        }
    }

    double mb = current.unpacked_kernel_size / 1e6;
    std::printf("payload: %.1f MB unpacked from %.1f MB; system libzstd %s; %d rounds, each timing one of ours "
                "and the system's back to back (thread processor time)\n",
                mb, packed.size() / 1e6, sys_version(), rounds);
    std::printf("system libzstd ZSTD_decompress: median %.0f MB/s\n", mb / quantile(system_times, 0.5));
    for (const auto& c : ours)
        std::printf("%s: median %.0f MB/s; ratio to the system's: median %.3fx, quartiles %.3f-%.3f, range %.3f-%.3f\n",
                    c.name, mb / quantile(c.times, 0.5), quantile(c.ratios, 0.5), quantile(c.ratios, 0.25),
                    quantile(c.ratios, 0.75), quantile(c.ratios, 0), quantile(c.ratios, 1));
    std::free(out);
    return 0;
}
