// STUB: to be replaced.
#include "maintain/remove.h"
int removePath(char *) { return 0; }
void deleteTree() {}
