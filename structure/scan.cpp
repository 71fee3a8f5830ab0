// STUB: to be replaced.
#include "structure/scan.h"
int entryListAllocate() { return 0; }
int entryListAppend(const char *) { return 0; }
void entryListRelease() {}
void scanTree() {}
int32_t writeDriveSection(DosFile *, char) { return 1; }
