// The '@' command: a new structure file for a list of drives, or a rescan
// of every drive in the existing one.
#ifndef QD_STRUCTURE_CREATE_H
#define QD_STRUCTURE_CREATE_H

// EXIT_OK, or EXIT_NOT_REACHED when not one drive could be scanned: the
// structure file is then left as it was; EXIT_STRUCTURE_FILE when a drive
// had more directories than memory holds: the file holds those its scan
// kept.  A file that cannot be read,
// created, written or replaced ends the run with exit code 2.
int createStructure(char *text);

#endif
