#include "extractor/setup_data_walk.h"

#include "extractor/hw.h"

bool setup_data_walk(const boot_params* bp, setup_data_visitor visit, void* context) {
    u64 node = bp->hdr.setup_data;
    for (u32 count = 0; node; count++) {
        if (count == SETUP_DATA_MAX_NODES) return false;
        const setup_data& sd = *hw::phys<const setup_data>(node);
        // Read the link before the visitor runs: it may change what it sees.
        u64 next = sd.next;
        if (!visit(node, sd, context)) return true;
        node = next;
    }
    return true;
}
