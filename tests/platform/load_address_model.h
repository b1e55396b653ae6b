// Independent oracles of the physical address choice, for the exhaustive
// tests.  From a description of the machine (the memory map in order, the
// avoided memory, the SRAT's immovable ranges, the limits) they say which
// positions the choice may pick, without the routine's cutting walk:
// every 16 MiB-aligned position is tested on its own, and free memory is
// found as the pieces between range ends that no avoided range covers.
#pragma once
#include <cstdint>
#include <vector>

namespace model {

struct Range {
    uint64_t start, size;
};

struct Machine {
    // Usable regions in the order the firmware map lists them, after the
    // map-specific filters (type, soft reserve, mirroring).
    std::vector<Range> usable;
    // The eight avoided ranges (unused ones {0, 0}) and, in list order, the
    // setup_data nodes and the indirect data they point to.
    std::vector<Range> avoid;
    std::vector<Range> setup_data;
    std::vector<Range> immovable;   // empty: no restriction
    uint64_t mem_limit;
    uint64_t minimum;
    uint64_t image_size;
    uint64_t gb_huge_pages;
};

struct Runs {
    std::vector<Range> runs;            // each run as {first position, number of positions}
    std::vector<uint64_t> candidates;   // every position, runs expanded in order
};

// The positions in the order in which a random value r picks them: usable
// regions in map order (each cut to the immovable ranges, in SRAT order),
// within one the free pieces from low to high; whole 1 GiB pages held back
// for huge pages split a piece into a head and a tail run.  At most 100
// runs, the slot table's size.
Runs candidates(const Machine& m);

// Every 16 MiB-aligned position where the image fits in one usable region
// (inside one immovable range when there are any) without touching avoided
// memory, from the minimum up to the limit, each once and in ascending
// order.  The candidates hold exactly these when no huge pages are held
// back and the slot table does not fill.
std::vector<uint64_t> allowed_positions(const Machine& m);

}  // namespace model
