// Replacing the structure file whole: the temporary file beside it, its
// taking the file's place, and the taking back of a temporary file that an
// interrupted run left in place of a missing structure file.
#ifndef QD_STRUCTURE_REPLACE_H
#define QD_STRUCTURE_REPLACE_H

#include "include/qd.h"

// The temporary file's name for the structure file name: the extension (what
// follows the last '.' of the last component) replaced by "$~$", or "~$~"
// when the extension is "$~$" itself, so that the two never share a name; a
// name without an extension gets one.  0 when the result does not fit in
// STRUCT_NAME_SIZE.  temporary may be name itself.
int temporaryName(const char *name, char *temporary);

// Creates the temporary file as a new file of this run's own: one left by an
// earlier run is deleted first, and from here until the file is dropped or
// put in place an interruption of the run deletes it.  0 when it cannot be
// created (nothing is printed).
DosFile *createTemporary(const char *temporary);
// Deletes the temporary file (closed already) after a failure.
void dropTemporary(const char *temporary);
// The complete, closed temporary file takes the place of the structure file
// name (fileReplace).  Carry set when it could not: the temporary file is
// left with the new content.
DosResult putTemporaryInPlace(const char *temporary, const char *name);

// 1 when the file holds a complete structure file: four zero bytes, or a
// chain of whole sections from offset 0 to the end of the file, each with
// its letter, its index pointing inside it, entry lines of at most ENTRY_MAX
// characters and its end line just in front of the next section.  The
// position is left anywhere.
int completeStructure(DosFile *in);

// 1 when the file's chain of sections reads to its end: from offset 0 each
// section has its letter, a next-section offset that leads forward past a
// section's size (0 in the last), and an end line as its last byte, and
// the last section ends with the file.  Four zero bytes (and the five that
// an older removal of the only drive left) hold no section and read too.
// Cheaper than completeStructure: it reads a few bytes per section, not the
// entries.  The position is left anywhere.
int chainReads(DosFile *in);

// Called when the structure file cannot be opened for reading: a complete
// temporary file beside a missing structure file is what a run left that was
// interrupted between deleting the old file and renaming the new one (DOS
// cannot rename over a file), and it takes the structure file's name.  1
// when the structure file is there now.
int takeBackTemporary();

// The number of bytes of the file, its position left at the start.
int32_t fileLength(DosFile *in);

#endif
