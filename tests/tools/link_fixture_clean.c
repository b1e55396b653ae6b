/* Position-independent code with hidden data: links without run-time
   relocations. */
static int counter;
int bump(int by) { return counter += by; }
