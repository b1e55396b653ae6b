#include "load_address_model.h"

#include <algorithm>
#include <set>

namespace model {

namespace {

constexpr uint64_t STEP = 16ull << 20;
constexpr uint64_t GIB = 1ull << 30;
constexpr size_t TABLE_LIMIT = 100;

uint64_t up(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }
uint64_t down(uint64_t v, uint64_t a) { return v / a * a; }

// A range touches [s, e) when it starts before e and ends after s; an empty
// range is a point that touches whatever lies strictly around it.
bool touches(const Range& r, uint64_t s, uint64_t e) { return r.start < e && s < r.start + r.size; }

std::vector<Range> all_avoided(const Machine& m) {
    std::vector<Range> all = m.avoid;
    all.insert(all.end(), m.setup_data.begin(), m.setup_data.end());
    return all;
}

// The free pieces of [lo, hi): split [lo, hi) at every range start and end
// inside it; a piece is free when no range covers it.  Two free pieces
// never meet except at an empty range, which keeps them apart.
std::vector<Range> free_pieces(uint64_t lo, uint64_t hi, const std::vector<Range>& avoided) {
    std::set<uint64_t> cuts = {lo, hi};
    for (const Range& r : avoided)
        for (uint64_t x : {r.start, r.start + r.size})
            if (lo < x && x < hi) cuts.insert(x);
    std::vector<Range> out;
    for (auto it = cuts.begin(); std::next(it) != cuts.end(); ++it) {
        uint64_t a = *it, b = *std::next(it);
        bool covered = std::any_of(avoided.begin(), avoided.end(),
                                   [&](const Range& r) { return r.size && r.start <= a && b <= r.start + r.size; });
        if (!covered) out.push_back({a, b - a});
    }
    return out;
}

}  // namespace

Runs candidates(const Machine& m) {
    const std::vector<Range> avoided = all_avoided(m);
    uint64_t pages_left = m.gb_huge_pages;
    Runs out;
    auto add_run = [&](uint64_t first, uint64_t last) {   // positions first..last, both included
        if (first > last || out.runs.size() >= TABLE_LIMIT) return;
        out.runs.push_back({first, (last - first) / STEP + 1});
        for (uint64_t p = first; p <= last; p += STEP) out.candidates.push_back(p);
    };
    for (const Range& u : m.usable) {
        std::vector<Range> parts;
        if (m.immovable.empty()) parts.push_back(u);
        for (const Range& r : m.immovable) {
            uint64_t s = std::max(r.start, u.start), e = std::min(r.start + r.size, u.start + u.size);
            if (s < e) parts.push_back({s, e - s});
        }
        for (const Range& part : parts) {
            uint64_t lo = std::max(part.start, m.minimum), hi = std::min(part.start + part.size, m.mem_limit);
            if (lo >= hi) continue;
            for (const Range& f : free_pieces(lo, hi, avoided)) {
                uint64_t first = up(f.start, STEP), end = f.start + f.size;
                if (first + m.image_size > end) continue;   // no position: nothing held back either
                uint64_t last = down(end - m.image_size - first, STEP) + first;
                // Whole pages inside the piece, the lowest first, while pages
                // are wanted.
                uint64_t page = up(first, GIB), pages = page < down(end, GIB) ? (down(end, GIB) - page) / GIB : 0;
                uint64_t held = std::min(pages, pages_left);
                pages_left -= held;
                if (held == 0) {
                    add_run(first, last);
                    continue;
                }
                uint64_t held_end = page + held * GIB;
                if (page >= first + m.image_size) add_run(first, down(page - m.image_size - first, STEP) + first);
                if (end >= held_end + m.image_size) add_run(held_end, last);
            }
            if (out.runs.size() >= TABLE_LIMIT) return out;
        }
    }
    return out;
}

std::vector<uint64_t> allowed_positions(const Machine& m) {
    const std::vector<Range> avoided = all_avoided(m);
    auto inside = [](uint64_t s, uint64_t e, const Range& r) { return r.start <= s && e <= r.start + r.size; };
    std::set<uint64_t> out;
    for (const Range& u : m.usable) {
        for (uint64_t p = up(std::max(u.start, m.minimum), STEP); p + m.image_size <= u.start + u.size; p += STEP) {
            uint64_t e = p + m.image_size;
            if (e > m.mem_limit) break;
            bool in_range = m.immovable.empty();
            for (const Range& r : m.immovable) in_range = in_range || inside(p, e, r);
            bool clear = in_range;
            for (const Range& r : avoided) clear = clear && !touches(r, p, e);
            if (clear) out.insert(p);
        }
    }
    return {out.begin(), out.end()};
}

}  // namespace model
