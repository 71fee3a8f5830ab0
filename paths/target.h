// Turning a typed target into targetPath, and deciding whether it is
// reached without a search.
#ifndef QD_PATHS_TARGET_H
#define QD_PATHS_TARGET_H

// Fills targetPath from the typed text (writable; may be targetPath).
void parseTarget(char *text);
// The second half of parseTarget, without the long-name full path: the
// text's drive (or the start drive), ':' and the text with '\\' separators
// and expanded dots, as the user typed it.
void spellTarget(char *text);
// 1: change to targetPath directly; 0: search for the simple name.
int tryDirect(char *text);
// 1 when the typed text is relative to the start drive's current directory
// while that directory is not the one the run started in (startDirUnnamed):
// acting on it would act somewhere else than where the user stands.
int relativeToLostStart(const char *text);
// 1 when the typed text is a single name that tryDirect would search for
// unless a subdirectory has it: no separator, no leading dot, no trailing
// '*' (a drive prefix aside).
int simpleName(const char *text);

// Set by parseTarget (and tryDirect) when the expanded target did not fit
// in targetPath: targetPath then holds only as much as fits and names no
// directory that the user typed, so a caller must not act on it.
extern int targetTooLong;

#endif
