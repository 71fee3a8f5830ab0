// The '-' command: remove a path from the structure file and from disk.
#ifndef QD_MAINTAIN_REMOVE_H
#define QD_MAINTAIN_REMOVE_H

// text is what follows the first '-'.  1 once the target was entered and
// removed from the structure file; 0 when it could not be reached.
int removePath(char *text);
// Empties the current directory, depth first; never follows a link.
void deleteTree();

#endif
