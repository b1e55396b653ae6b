#pragma once
#include <tavik/types.h>

// A physical range [start, start + size).
struct mem_range {
    u64 start;
    u64 size;
};
