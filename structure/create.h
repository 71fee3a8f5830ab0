// The '@' command: a new structure file for a list of drives, or a rescan
// of every drive in the existing one.
#ifndef QD_STRUCTURE_CREATE_H
#define QD_STRUCTURE_CREATE_H

void createStructure(char *text);

#endif
