// Turning a typed target into targetPath, and deciding whether it is
// reached without a search.
#ifndef QD_PATHS_TARGET_H
#define QD_PATHS_TARGET_H

// Fills targetPath from the typed text (writable; may be targetPath).
void parseTarget(char *text);
// 1: change to targetPath directly; 0: search for the simple name.
int tryDirect(char *text);

#endif
