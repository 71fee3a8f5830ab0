// The texts of the entry list from entry first on, for tests that look at
// what a scan or a merge left there.
#ifndef QD_TESTS_UNIT_ENTRY_TEXTS_H
#define QD_TESTS_UNIT_ENTRY_TEXTS_H

#include <string>
#include <vector>

#include "include/qd.h"

inline std::vector<std::string> entryTexts(int first = 0) {
    std::vector<std::string> texts;
    for (int i = first; i < entryCount; i++) {
        char text[ENTRY_TEXT_ROOM];
        entryStoreRead(i, text);
        texts.push_back(text);
    }
    return texts;
}

#endif
