// STUB: to be replaced.
#include "maintain/make.h"
int makePath(char *) { return 0; }
