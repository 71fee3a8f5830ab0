// Structure files written by hand for the tests: the worked two-drive file
// byte by byte, and files built from a list of sections by the format's own
// rules (entry order from validator.h, not from the program).
#ifndef QD_TESTS_STRUCTURE_BYTES_H
#define QD_TESTS_STRUCTURE_BYTES_H

#include <stdint.h>

#include <algorithm>
#include <string>
#include <vector>

#include "validator.h"

// A 32-bit number as the file stores it: four bytes, lowest first.
inline std::string number(uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; i++) s[i] = char((v >> (8 * i)) & 0xFF);
    return s;
}

// The worked file: C:\DOS, C:\UTIL, C:\UTIL\BIN written first, then
// D:\GAMES and D:\_TMP; 249 bytes.
inline std::string workedExample() {
    std::string f(249, '\0');
    f[0] = 'C';
    f.replace(1, 4, number(128));
    f.replace(5 + 4 * ('B' - 'A'), 4, number(109));
    f.replace(5 + 4 * ('D' - 'A'), 4, number(118));
    f.replace(5 + 4 * ('U' - 'A'), 4, number(122));
    f.replace(109, 19, "BIN/UTIL\nDOS\nUTIL\n\n");
    f[128] = 'D';
    f.replace(133 + 4 * ('G' - 'A'), 4, number(242));
    f.replace(237, 12, "_TMP\nGAMES\n\n");
    return f;
}

// A section moved by delta bytes, with next as its next-section offset:
// every nonzero slot moves with it.
inline std::string moved(std::string section, int64_t delta, uint32_t next) {
    section.replace(1, 4, number(next));
    for (int slot = 0; slot < 26; slot++) {
        size_t at = 5 + 4 * size_t(slot);
        uint32_t v = validator::number(section, at);
        if (v) section.replace(at, 4, number(uint32_t(v + delta)));
    }
    return section;
}

// A section without entries: the drive letter, a zero chain offset and
// index, and the end line.
inline std::string emptySection(char letter) {
    std::string s(110, '\0');
    s[0] = letter;
    s[109] = '\n';
    return s;
}

// One drive section as a test describes it: the letter and its entries in
// any order.
struct SectionEntries {
    char drive;
    Entries entries;
};

// The bytes of a structure file for sections: entries sorted in entry
// order, the letter index, the chain.
inline std::string structureBytes(const std::vector<SectionEntries> &sections) {
    if (sections.empty()) return std::string(4, '\0');
    std::string f;
    for (size_t s = 0; s < sections.size(); s++) {
        Entries e = sections[s].entries;
        std::sort(e.begin(), e.end(), validator::before);
        size_t start = f.size();
        f += sections[s].drive;
        f += std::string(108, '\0');
        unsigned char previous = 0;
        for (auto &entry : e) {
            unsigned char first = (unsigned char)entry[0];
            if (first >= 'A' && first <= 'Z' && first != previous)
                f.replace(start + 5 + 4 * (first - 'A'), 4, number(uint32_t(f.size())));
            previous = first;
            f += entry + "\n";
        }
        f += "\n";
        f.replace(start + 1, 4, number(s + 1 < sections.size() ? uint32_t(f.size()) : 0));
    }
    return f;
}

#endif
