// Finding a directory in the structure file by partial names.
#ifndef QD_STRUCTURE_SEARCH_H
#define QD_STRUCTURE_SEARCH_H

// 0: found (n >= 1, in targetPath) or listed (n <= 0); 1: no match; any
// other value: the letter of a wanted drive without a section.
int searchStructure(int count, char **terms, int n);

#endif
