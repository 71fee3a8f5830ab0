// STUB: to be replaced.
#include "paths/target.h"
void parseTarget(char *) {}
int tryDirect(char *) { return 0; }
