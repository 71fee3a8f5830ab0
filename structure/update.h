// Bringing one drive's section up to date for the current directory's
// subtree, through a temporary file.
#ifndef QD_STRUCTURE_UPDATE_H
#define QD_STRUCTURE_UPDATE_H

#include "include/qd.h"

enum { UPDATE_ADD = 0, UPDATE_REMOVE = 1 };

void updateDriveSection(int mode);
// 0 after an update that took effect (or a removal for a drive without a
// section); 2 when the writers' lock could not be had, the structure file or
// the temporary file could not be opened or written, there was not memory
// enough, or the structure file could not be replaced (its message is
// printed; the old file, or the temporary file after a failed replacement,
// holds the content).  The caller puts the drives back and ends the run
// with it.
extern int updateFailure;
void copyBytes(DosFile *in, DosFile *out, int32_t count);
// The two parts of a section that the merge walks one after the other: the
// entries that begin with a non-letter, then those that begin with a letter.
enum MergePart { MERGE_NON_LETTERS = 0, MERGE_LETTERS = 1 };
void mergeEntries(char *line, int first, int end, DosFile *in, MergePart part);

#endif
