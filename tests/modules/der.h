// A small DER reader for the tests: walks tag-length-value items with every
// length checked, and encodes dotted OIDs for comparison.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace der {

struct item {
    uint8_t tag = 0;
    std::span<const uint8_t> body;  // contents
    std::span<const uint8_t> whole; // tag, length and contents
};

// Reads the item at the start of `in`; nullopt when malformed.
inline std::optional<item> read(std::span<const uint8_t> in)
{
    if (in.size() < 2) return std::nullopt;
    item it;
    it.tag = in[0];
    size_t len = in[1], hdr = 2;
    if (len & 0x80) {
        const size_t n = len & 0x7F;
        if (n == 0 || n > 4 || in.size() < 2 + n) return std::nullopt;
        len = 0;
        for (size_t i = 0; i < n; ++i) len = (len << 8) | in[2 + i];
        hdr = 2 + n;
    }
    if (in.size() - hdr < len) return std::nullopt;
    it.body = in.subspan(hdr, len);
    it.whole = in.subspan(0, hdr + len);
    return it;
}

// The items of a constructed item's contents, in order.
inline std::optional<std::vector<item>> children(const item& parent)
{
    std::vector<item> out;
    auto rest = parent.body;
    while (!rest.empty()) {
        auto it = read(rest);
        if (!it) return std::nullopt;
        out.push_back(*it);
        rest = rest.subspan(it->whole.size());
    }
    return out;
}

// DER contents of an OBJECT IDENTIFIER given in dotted form.
inline std::vector<uint8_t> oid(const std::string& dotted)
{
    std::vector<uint64_t> arcs;
    size_t pos = 0;
    while (pos <= dotted.size()) {
        size_t dot = dotted.find('.', pos);
        if (dot == std::string::npos) dot = dotted.size();
        arcs.push_back(std::stoull(dotted.substr(pos, dot - pos)));
        pos = dot + 1;
    }
    std::vector<uint8_t> out;
    auto put = [&](uint64_t v) {
        uint8_t tmp[10];
        int n = 0;
        do {
            tmp[n++] = v & 0x7F;
            v >>= 7;
        } while (v);
        while (n--) out.push_back(tmp[n] | (n ? 0x80 : 0));
    };
    put(arcs[0] * 40 + arcs[1]);
    for (size_t i = 2; i < arcs.size(); ++i) put(arcs[i]);
    return out;
}

inline bool is_oid(const item& it, const std::string& dotted)
{
    const auto want = oid(dotted);
    return it.tag == 0x06 && std::equal(it.body.begin(), it.body.end(), want.begin(), want.end());
}

}  // namespace der
