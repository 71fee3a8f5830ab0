// The '+' command: make a path and add it to the structure file.
#ifndef QD_MAINTAIN_MAKE_H
#define QD_MAINTAIN_MAKE_H

// 1 when the target exists at the end and has been added; 0 otherwise.
int makePath(char *text);

#endif
