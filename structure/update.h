// Bringing one drive's section up to date for the current directory's
// subtree, through a temporary file.
#ifndef QD_STRUCTURE_UPDATE_H
#define QD_STRUCTURE_UPDATE_H

#include "include/qd.h"

// UPDATE_RESTORE adds as UPDATE_ADD does, but only to a drive that has a
// section: a removal puts back what it could not delete.
enum { UPDATE_ADD = 0, UPDATE_REMOVE = 1, UPDATE_RESTORE = 2 };

void updateDriveSection(int mode);
// 0 after an update that took effect (or a removal for a drive without a
// section); 2 when the writers' lock could not be had, the structure file
// could not be opened or its chain of sections does not read to its end
// (the file is damaged), the temporary file could not be opened or
// written, there was not memory enough, the scan left directories out, or
// the structure file could not be replaced (its message is
// printed; the old file, or the temporary file after a failed replacement,
// holds the content).  The caller puts the drives back and ends the run
// with it.
extern int updateFailure;
// Set besides updateFailure when the update was given up because the scan
// of the subtree left directories out (reportScanIncomplete has said so,
// and for an add that the old file is kept): a removal then removes
// nothing and fails as a removal, without ending the run.
extern int updateIncomplete;
void copyBytes(DosFile *in, DosFile *out, int32_t count);
// The two parts of a section that the merge walks one after the other: the
// entries that begin with a non-letter, then those that begin with a letter.
enum MergePart { MERGE_NON_LETTERS = 0, MERGE_LETTERS = 1 };
void mergeEntries(char *line, int first, int end, DosFile *in, MergePart part);

#endif
