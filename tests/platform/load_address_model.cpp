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

struct Walk {
    const Machine& m;
    std::vector<Range> runs;
    uint64_t gb_left;

    bool full() const { return runs.size() >= TABLE_LIMIT; }

    void store(uint64_t start, uint64_t size) {
        if (full()) return;
        runs.push_back({start, (size - m.image_size) / STEP + 1});
    }

    // Whole 1 GiB pages in the middle of a run are kept out while pages are
    // still wanted for the huge-page pool.
    void record(uint64_t start, uint64_t size) {
        if (gb_left == 0) return store(start, size);
        uint64_t end = start + size;
        uint64_t first_page = up(start, GIB), end_pages = down(end, GIB);
        if (first_page >= end_pages) return store(start, size);
        if (first_page >= start + m.image_size) store(start, first_page - start);
        uint64_t pages = (end_pages - first_page) / GIB;
        if (gb_left >= pages) {
            gb_left -= pages;
        } else {
            end_pages = first_page + gb_left * GIB;
            gb_left = 0;
        }
        if (end >= end_pages + m.image_size) store(end_pages, end - end_pages);
    }

    void cut(uint64_t start, uint64_t size) {
        uint64_t lo = std::max(start, m.minimum);
        uint64_t hi = std::min(start + size, m.mem_limit);
        while (!full()) {
            lo = up(lo, STEP);
            if (lo > hi || hi - lo < m.image_size) return;
            // The avoided piece with the lowest start wins; the eight fixed
            // ranges are looked at before the setup_data list.
            std::vector<Range> all = m.avoid;
            all.insert(all.end(), m.setup_data.begin(), m.setup_data.end());
            const Range* lowest = nullptr;
            for (const Range& r : all) {
                bool touches = r.start < hi && lo < r.start + r.size;
                if (touches && r.start < (lowest ? lowest->start : hi)) lowest = &r;
            }
            if (!lowest) return record(lo, hi - lo);
            if (lowest->start >= lo + m.image_size) record(lo, lowest->start - lo);
            lo = lowest->start + lowest->size;
        }
    }

    bool region(const Range& u) {
        if (m.immovable.empty()) {
            cut(u.start, u.size);
            return full();
        }
        for (const Range& r : m.immovable) {
            if (!(r.start < u.start + u.size && u.start < r.start + r.size)) continue;
            uint64_t s = std::max(r.start, u.start), e = std::min(r.start + r.size, u.start + u.size);
            cut(s, e - s);
            if (full()) return true;
        }
        return false;
    }
};

}  // namespace

Runs candidates(const Machine& m) {
    Walk w{m, {}, m.gb_huge_pages};
    for (const Range& u : m.usable)
        if (w.region(u)) break;
    Runs out;
    out.runs = w.runs;
    for (const Range& r : w.runs)
        for (uint64_t i = 0; i < r.size; i++) out.candidates.push_back(r.start + i * STEP);
    return out;
}

std::vector<uint64_t> allowed_positions(const Machine& m) {
    auto overlaps = [](uint64_t s, uint64_t e, const Range& r) { return r.size && s < r.start + r.size && r.start < e; };
    auto inside = [](uint64_t s, uint64_t e, const Range& r) { return r.start <= s && e <= r.start + r.size; };
    std::set<uint64_t> out;
    for (const Range& u : m.usable) {
        for (uint64_t p = up(std::max(u.start, m.minimum), STEP); p + m.image_size <= u.start + u.size; p += STEP) {
            uint64_t e = p + m.image_size;
            if (e > m.mem_limit) break;
            bool in_range = m.immovable.empty();
            for (const Range& r : m.immovable) in_range = in_range || inside(p, e, r);
            bool clear = in_range;
            for (const Range& r : m.avoid) clear = clear && !overlaps(p, e, r);
            for (const Range& r : m.setup_data) clear = clear && !overlaps(p, e, r);
            if (clear) out.insert(p);
        }
    }
    return {out.begin(), out.end()};
}

}  // namespace model
