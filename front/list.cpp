// The history and the matches of a search as data, for a caller that
// offers them instead of showing them.  Kept apart from the run itself so
// that a program that never asks for them (QD.COM) links none of it.
#include "front/dispatch.h"
#include "front/history.h"
#include "include/exitcode.h"
#include "structure/search.h"

int qdListHistory(const NumberedList &list) {
    if (!startRun()) return EXIT_NO_RESIDENT;
    listHistory(list);
    return EXIT_OK;
}

int qdListMatches(int count, char **terms, const NumberedList &list) {
    if (!startRun()) return EXIT_NO_RESIDENT;
    if (count > 0) searchStructure(count, terms, 0, &list);
    return EXIT_OK;
}
