// What the test program sees of the kernel's services.
#pragma once
#include "module_loader.h"
#include "tavik/module/net_services.h"

// The services modules may import, for the loader.
u64 kernel_services(kernel_symbol_entry* out, u64 room);

net_device* registered_device(int i);
// Frames the device passed up, oldest first; null when none waits.
sk_buff* take_received();
unsigned long received_drops();
// Where a received frame's Ethernet header starts.
const u8* frame_start(sk_buff* skb);
// A buffer holding `len` bytes, for sending.
sk_buff* new_buffer(net_device* dev, unsigned len);
unsigned buffers_in_use();
