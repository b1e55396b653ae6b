// Event records that the FireWire character device hands to user programs.
// Programs are compiled against these layouts separately from the host, so
// the sizes and member offsets are an interface of their own.
#pragma once
#include "tavik/types.h"

// Reply to an outbound transaction.
struct fw_cdev_event_response {
    u64 closure;
    u32 type;
    u32 rcode;
    u32 length;
    u32 data[];
};

// Inbound request, third form: with node IDs, card and time stamp.
struct fw_cdev_event_request3 {
    u64 closure;
    u32 type;
    u32 tcode;
    u64 offset;
    u32 source_node_id;
    u32 destination_node_id;
    u32 card;
    u32 generation;
    u32 handle;
    u32 length;
    u32 tstamp;
    u32 padding;
    u32 data[];
};

// Reply to an outbound transaction, second form: with both time stamps.
struct fw_cdev_event_response2 {
    u64 closure;
    u32 type;
    u32 rcode;
    u32 length;
    u32 request_tstamp;
    u32 response_tstamp;
    u32 padding;
    u32 data[];
};

// Sent or received PHY packet, second form: with its time stamp.
struct fw_cdev_event_phy_packet2 {
    u64 closure;
    u32 type;
    u32 rcode;
    u32 length;
    u32 tstamp;
    u32 data[];
};
