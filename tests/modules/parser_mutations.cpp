// Drives the module-file fuzz entry, built with the sanitizers, over
// deterministic mutations of the real module files: byte changes, runs of
// changes, truncations and the bare objects.  A fault is the sanitizers'
// to report; the run itself only has to finish.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size);

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fputs("usage: parser_mutations MODULE.ko...\n", stderr);
        return 2;
    }
    std::mt19937_64 rng(0x7a71c);
    size_t runs = 0;
    for (int a = 1; a < argc; ++a) {
        std::ifstream f(argv[a], std::ios::binary);
        std::vector<unsigned char> ko((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        if (ko.size() < 64) {
            std::fprintf(stderr, "parser_mutations: %s: cannot read\n", argv[a]);
            return 1;
        }
        LLVMFuzzerTestOneInput(ko.data(), ko.size());
        for (int i = 0; i < 6000; ++i) {
            auto copy = ko;
            const int changes = 1 + int(rng() % 4);
            for (int c = 0; c < changes; ++c) {
                const size_t at = rng() % copy.size();
                switch (rng() % 4) {
                case 0: copy[at] ^= u_char(1u << (rng() % 8)); break;
                case 1: copy[at] = u_char(rng()); break;
                case 2: copy[at] = 0xFF; break;
                default: copy[at] = 0; break;
                }
            }
            if (rng() % 8 == 0) copy.resize(rng() % copy.size());
            LLVMFuzzerTestOneInput(copy.data(), copy.size());
            ++runs;
        }
    }
    std::printf("parser_mutations: %zu mutated files read\n", runs);
    return 0;
}
