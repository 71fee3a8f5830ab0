// Checks a structure file's bytes against the invariants of its format and
// takes it apart for comparisons:
//
//   - the chain starts at offset 0, every next-section offset but the last
//     points just past its section's end line, the last is 0, and nothing
//     follows the last section;
//   - every drive letter is 'A'-'Z';
//   - entry lines are 1 to ENTRY_MAX characters (65 on DOS; the build's
//     PLATFORM_ENTRY_MAX), without '\' or empty components,
//     and stand in entry order (non-letter initials first, then by first
//     byte, depth, and bytes), each once;
//   - each letter's slot holds the offset of the first line of its run, and
//     letters without entries hold 0.
//
// A file of four zero bytes holds no section and is well formed.
//
//     StructureCheck c = checkStructure(readWhole(path));
//     EXPECT_EQ(c.error, "");
//     EXPECT_EQ(c.sections[0].entries, (Entries{"BIN/UTIL", "DOS"}));
#ifndef QD_TESTS_VALIDATOR_H
#define QD_TESTS_VALIDATOR_H

#include <stdint.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform_limits.h"  // the longest entry a reader takes

using Entries = std::vector<std::string>;

struct CheckedSection {
    char drive = 0;
    uint32_t start = 0;  // offset of the drive letter
    uint32_t next = 0;   // the next-section offset as stored
    uint32_t end = 0;    // offset just past the end line
    uint32_t slots[26] = {};
    Entries entries;
};

struct StructureCheck {
    std::string error;  // empty when the file is well formed
    std::vector<CheckedSection> sections;
    // The drive letters in chain order, e.g. "CD".
    std::string drives() const {
        std::string s;
        for (auto &c : sections) s += c.drive;
        return s;
    }
    // The entries of the first section of drive, or an empty list.
    Entries entriesOf(char drive) const {
        for (auto &c : sections)
            if (c.drive == drive) return c.entries;
        return Entries();
    }
};

namespace validator {

inline bool letter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

inline int depth(const std::string &e) {
    int d = 1;
    for (char c : e)
        if (c == '/') d++;
    return d;
}

// The entry order, written out from its definition independently of the
// program's own comparison.
inline bool before(const std::string &a, const std::string &b) {
    unsigned char fa = (unsigned char)a[0], fb = (unsigned char)b[0];
    if (fa == fb && depth(a) != depth(b)) return depth(a) < depth(b);
    if (letter(fa) != letter(fb)) return !letter(fa);
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](char x, char y) {
                                            return (unsigned char)x < (unsigned char)y;
                                        });
}

inline uint32_t number(const std::string &b, size_t at) {
    return uint32_t((unsigned char)b[at]) | uint32_t((unsigned char)b[at + 1]) << 8 |
           uint32_t((unsigned char)b[at + 2]) << 16 | uint32_t((unsigned char)b[at + 3]) << 24;
}

inline std::string at(uint32_t offset) { return " (at " + std::to_string(offset) + ")"; }

}  // namespace validator

inline StructureCheck checkStructure(const std::string &b) {
    using namespace validator;
    StructureCheck result;
    if (b == std::string(4, '\0')) return result;
    uint32_t position = 0;
    for (int guard = 0;; guard++) {
        if (guard > 64) {
            result.error = "more than 64 sections";
            return result;
        }
        CheckedSection s;
        s.start = position;
        if (b.size() < position + 110) {
            result.error = "section cut short" + at(position);
            return result;
        }
        s.drive = b[position];
        if (s.drive < 'A' || s.drive > 'Z') {
            result.error = "drive letter is not A-Z" + at(position);
            return result;
        }
        s.next = number(b, position + 1);
        for (int i = 0; i < 26; i++) s.slots[i] = number(b, position + 5 + 4 * i);
        uint32_t expected[26] = {};
        uint32_t line = position + 109;
        for (;;) {
            size_t nl = b.find('\n', line);
            if (nl == std::string::npos) {
                result.error = "entry line without its end" + at(line);
                return result;
            }
            std::string e = b.substr(line, nl - line);
            if (e.empty()) {
                s.end = uint32_t(nl + 1);
                break;
            }
            if (e.size() > PLATFORM_ENTRY_MAX)
                result.error = "entry longer than " + std::to_string(PLATFORM_ENTRY_MAX) + " characters" + at(line);
            if (e.find('\\') != std::string::npos || e.front() == '/' || e.back() == '/' ||
                e.find("//") != std::string::npos)
                result.error = "malformed entry \"" + e + "\"" + at(line);
            if (!s.entries.empty() && !before(s.entries.back(), e))
                result.error = "\"" + e + "\" out of order after \"" + s.entries.back() + "\"" +
                               at(line);
            unsigned char first = (unsigned char)e[0];
            if (first >= 'A' && first <= 'Z' &&
                (s.entries.empty() || (unsigned char)s.entries.back()[0] != first))
                expected[first - 'A'] = line;
            if (!result.error.empty()) return result;
            s.entries.push_back(e);
            line = uint32_t(nl + 1);
        }
        for (int i = 0; i < 26; i++) {
            if (s.slots[i] != expected[i]) {
                result.error = std::string("slot ") + char('A' + i) + " of drive " + s.drive +
                               " holds " + std::to_string(s.slots[i]) + ", not " +
                               std::to_string(expected[i]);
                return result;
            }
        }
        result.sections.push_back(s);
        if (s.next == 0) {
            if (s.end != b.size())
                result.error = std::to_string(b.size() - s.end) + " bytes after the last section";
            return result;
        }
        if (s.next != s.end) {
            result.error = std::string("next-section offset of drive ") + s.drive + " is " +
                           std::to_string(s.next) + ", not " + std::to_string(s.end);
            return result;
        }
        position = s.next;
    }
}

#endif
