// Bringing one drive's section up to date for the current directory's
// subtree, through a temporary file.
#ifndef QD_STRUCTURE_UPDATE_H
#define QD_STRUCTURE_UPDATE_H

#include "include/qd.h"

enum { UPDATE_ADD = 0, UPDATE_REMOVE = 1 };

void updateDriveSection(int mode);
void copyBytes(DosFile *in, DosFile *out, int32_t count);
void mergeEntries(char *line, int first, int end, DosFile *in, int part);

#endif
