// STUB: to be replaced.
#include "front/split.h"
int splitCommandTail(char *, int, char **, int) { return 0; }
