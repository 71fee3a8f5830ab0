// STUB: to be replaced.
#include "structure/create.h"
void createStructure(char *) {}
