// STUB: to be replaced.
#include "structure/format.h"
void entryPath(char, const char *) {}
int entryDepth(const char *) { return 1; }
int compareEntries(const char *, const char *) { return 0; }
int compareEntryPointers(const void *, const void *) { return 0; }
DosFile *openForRead() { dosExit(2); }
DosFile *openForWrite() { dosExit(2); }
int readOffset(DosFile *, uint32_t *value) { *value = 0; return -1; }
void encodeOffset(uint8_t *, uint32_t) {}
