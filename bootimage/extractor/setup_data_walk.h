// The one walker over the loader's setup_data list.  The list lives in
// loader-provided memory: a looped or overlong chain ends the walk after a
// fixed number of nodes (some walks run before any console exists), and the
// walker says so, for callers to whom an unseen node matters.
#pragma once
#include <tavik/boot_params.h>

constexpr u32 SETUP_DATA_MAX_NODES = 256;

// Calls visit(node address, node, context) for each node from the head in
// bp->hdr.setup_data until next is 0, visit answers false, or the bound is
// reached.  False only when the bound stopped the walk with nodes left.
using setup_data_visitor = bool (*)(u64 node, const setup_data& sd, void* context);
bool setup_data_walk(const boot_params* bp, setup_data_visitor visit, void* context);
