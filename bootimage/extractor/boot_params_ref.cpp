/*
 * Holds the shared record pointer, and cleans a record in place by way of a zeroed copy that
 * receives only the table's spans.
 */
#include "extractor/boot_params_ref.h"

#include "extractor/memory.h"

boot_params* boot_params_ref;

void boot_params_clean(boot_params* bp) {
    if (!bp->sentinel) return;
    boot_params work;
    memset(&work, 0, sizeof(work));
    const u8* from = reinterpret_cast<const u8*>(bp);
    u8* to = reinterpret_cast<u8*>(&work);
    for (const auto& span : bootparam_preserve_table)
        memcpy(to + span.offset, from + span.offset, span.length);
    memcpy(bp, &work, sizeof(work));
}
