// The '+' command: make a path and add it to the structure file.
#ifndef QD_MAINTAIN_MAKE_H
#define QD_MAINTAIN_MAKE_H

// 1 when the target exists at the end and has been added; 0 otherwise.
int makePath(char *text);
// 1 when a typed target is relative to a drive's current directory: no
// backslash (or '/') after its optional drive prefix.
int relativeTarget(const char *text);

#endif
