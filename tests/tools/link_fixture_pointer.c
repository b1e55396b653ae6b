/* An initialised pointer in data needs a load-time relocation. */
static int target;
int* const table[] = {&target};
int* first(void) { return table[0]; }
