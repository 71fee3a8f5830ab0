// STUB: to be replaced.
#include "structure/search.h"
int searchStructure(int, char **, int) { return 1; }
