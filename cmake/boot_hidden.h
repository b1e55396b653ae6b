/* Every symbol of the boot image is local to it: references need no GOT and
   leave no run-time relocation. */
#pragma GCC visibility push(hidden)
