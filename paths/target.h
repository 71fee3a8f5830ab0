// Turning a typed target into targetPath, and deciding whether it is
// reached without a search.
#ifndef QD_PATHS_TARGET_H
#define QD_PATHS_TARGET_H

// Fills targetPath from the typed text (writable; may be targetPath).
void parseTarget(char *text);
// 1: change to targetPath directly; 0: search for the simple name.
int tryDirect(char *text);

// Set by parseTarget (and tryDirect) when the expanded target did not fit
// in targetPath: targetPath then holds only as much as fits and names no
// directory that the user typed, so a caller must not act on it.
extern int targetTooLong;

#endif
