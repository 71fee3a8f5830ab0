// Finding a directory in the structure file by partial names.
#ifndef QD_STRUCTURE_SEARCH_H
#define QD_STRUCTURE_SEARCH_H

#include "include/qd.h"

// What searchStructure gives back besides a drive letter.  Neither value is
// a letter, so a result that is neither of them is the letter of a wanted
// drive that has no section.
enum SearchOutcome {
    SEARCH_FOUND = 0,     // found (n >= 1, in targetPath) or listed (n <= 0)
    SEARCH_NO_MATCH = 1,
};
// A listing (n <= 0) is printed, a match a line, or handed to list when
// one is given.
int searchStructure(int count, char **terms, int n, const NumberedList *list = 0);

#endif
