// Collecting a directory tree into the entry list and writing it as one
// drive section.
#ifndef QD_STRUCTURE_SCAN_H
#define QD_STRUCTURE_SCAN_H

#include "include/qd.h"

// The entry list: the platform's entry store (platform/services.h), whose
// entries the core reads by number, and entryCount, the number in it.  Its
// life: allocate (empty; nonzero on success, 0 when there is no memory for
// it), append copies of texts (nonzero when stored, 0 when memory is
// exhausted; depth, where the caller knows it, is the text's number of
// components, which the store then need not count), clear for the next drive, release.  Sort puts the entries in
// entry order; merge does it for a list whose first sorted entries are in
// entry order and whose others may be (0 when they are not, or when the
// platform has no room to merge: the caller sorts then); drop-first takes
// the first count out, the rest move down.
int entryListAllocate();
int entryListAppend(const char *text, int depth = 0);
void entryListClear();
void entryListSort();
int entryListMerge(int sorted);
void entryListDropFirst(int count);
void entryListRelease();

// Records the current directory (unless it is the root) and every directory
// below it; ends in the directory where it began.  A subdirectory that is
// gone, too deep for a DOS path, or one the user may not read is passed
// over, as a listing that ends so.  When the list cannot grow any more the
// walk stops, keeps what it recorded and sets scanIncomplete (0 otherwise).
// A directory that could not be read for any other reason (a read or
// critical error, no handle or memory left on the system) is counted in
// scanUnread, and the walk goes on with the rest.  Either way what was
// recorded is not the whole tree: the caller tells the user with
// reportScanIncomplete after its count and keeps the structure file.
void scanTree();
extern int scanIncomplete;
extern long scanUnread;
inline bool scanLeftOut() { return scanIncomplete || scanUnread; }
void reportScanIncomplete();
// The line of reportScanIncomplete about the directories not read.
void reportUnread();

// Writes the sorted entries as one section at the stream's position; the
// list keeps them until it is cleared or released.  Returns the position of
// its next-section field.  A write that fails (a full disk) is reported and
// ends the run with exit code 2 (endOnWriteFailure, structure/format.h).
int32_t writeDriveSection(DosFile *out, char drive);
// The same for a caller with more to undo after a failed write (a temporary
// file to delete, drives to put back): a failure prints nothing and ends
// nothing.  The result is the same, and
// *failed is 1 after a write that failed, 0 when all went through; the
// caller reports a failure with reportWriteFailure.
int32_t writeDriveSectionChecked(DosFile *out, char drive, int *failed);

#endif
