// What the harnesses need of code they do not link: the paging-depth switch
// is not part of them, so the depth stays at four levels.
#include <tavik/types.h>

u32 five_level_paging;
