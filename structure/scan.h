// Collecting a directory tree into the entry list and writing it as one
// drive section.
#ifndef QD_STRUCTURE_SCAN_H
#define QD_STRUCTURE_SCAN_H

#include "include/qd.h"

// The entry list's life: allocate (room for ENTRY_LIST_CAPACITY, entryCount
// 0), append heap copies (growing where memory allows; 0 when the entry
// could not be stored), release with every text still held.
int entryListAllocate();
int entryListAppend(const char *text);
void entryListRelease();

// Records the current directory (unless it is the root) and every directory
// below it; ends in the directory where it began.
void scanTree();
// Writes the sorted entries as one section at the stream's position and
// releases their texts; returns the position of its next-section field.
int32_t writeDriveSection(DosFile *out, char drive);

#endif
