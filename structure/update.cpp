// STUB: to be replaced.
#include "structure/update.h"
void updateDriveSection(int) {}
void copyBytes(DosFile *, DosFile *, int32_t) {}
void mergeEntries(char *, int, int, DosFile *, int) {}
