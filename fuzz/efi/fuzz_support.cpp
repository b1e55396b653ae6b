// What the harnesses need of code they do not link: no firmware runs here,
// so there is no system table (nothing prints either: the harnesses set the
// log level to 0).
#include <tavik/types.h>

u64 efi_systab_ptr;

// Recording unaccepted memory needs a confidential guest (the real routine
// accepts memory or stops the boot): the harness checks only the conversion.
void efi_record_unaccepted(u64, u64) {}
