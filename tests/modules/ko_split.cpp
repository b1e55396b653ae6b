// ko_split: writes the signed object and the DER signature of a module file
// to two files, for verifiers that take them apart.  Optionally changes one
// byte of the object or of the signature value (the DER's last 64 bytes).
//
//   ko_split MODULE.ko OBJECT DER [--flip-object OFFSET | --flip-signature INDEX]
//
// Exit status: 0 written, 1 the file is not a signed module, 2 usage.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    if (argc >= 2 && std::strcmp(argv[1], "--help") == 0) {
        std::puts("usage: ko_split MODULE.ko OBJECT DER [--flip-object OFFSET | --flip-signature INDEX]");
        return 0;
    }
    if (argc != 4 && argc != 6) {
        std::fputs("usage: ko_split MODULE.ko OBJECT DER [--flip-object OFFSET | --flip-signature INDEX]\n", stderr);
        return 2;
    }
    std::ifstream f(argv[1], std::ios::binary);
    std::vector<unsigned char> b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const char marker[] = "~Module signature appended~\n";
    if (b.size() < 40 || std::memcmp(b.data() + b.size() - 28, marker, 28) != 0) {
        std::fprintf(stderr, "ko_split: %s: offset 0x%zx: no signature marker\n", argv[1], b.size() < 28 ? 0 : b.size() - 28);
        return 1;
    }
    const size_t d = b.size() - 40;
    const size_t sig_len = size_t(b[d + 8]) << 24 | size_t(b[d + 9]) << 16 | size_t(b[d + 10]) << 8 | b[d + 11];
    if (sig_len < 64 || sig_len > d) {
        std::fprintf(stderr, "ko_split: %s: offset 0x%zx: sig_len %zu does not fit\n", argv[1], d + 8, sig_len);
        return 1;
    }
    std::vector<unsigned char> obj(b.begin(), b.begin() + (d - sig_len));
    std::vector<unsigned char> der(b.begin() + (d - sig_len), b.begin() + d);
    if (argc == 6) {
        const size_t at = std::strtoul(argv[5], nullptr, 0);
        if (std::strcmp(argv[4], "--flip-object") == 0 && at < obj.size()) {
            obj[at] ^= 0x01;
        } else if (std::strcmp(argv[4], "--flip-signature") == 0 && at < 64) {
            der[der.size() - 64 + at] ^= 0x01;
        } else {
            std::fprintf(stderr, "ko_split: bad change %s %s\n", argv[4], argv[5]);
            return 2;
        }
    }
    std::ofstream(argv[2], std::ios::binary).write(reinterpret_cast<const char*>(obj.data()), obj.size());
    std::ofstream(argv[3], std::ios::binary).write(reinterpret_cast<const char*>(der.data()), der.size());
    return 0;
}
