// The companion's block as the tests plant it in the hosted resident file
// and read it back: the slot layout of platform/hosted/host.h, the values
// of include/companion.h, and the string lists of the two areas.
#ifndef QD_TESTS_COMPANION_BLOCK_H
#define QD_TESTS_COMPANION_BLOCK_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"
#include "include/companion.h"
#include "platform/hosted/host.h"

using List = std::vector<std::string>;

// A string list as stored: each string and its NUL, then the final NUL.
inline std::string listBytes(const List &list) {
    std::string s;
    for (auto &e : list) s += e + '\0';
    return s + '\0';
}

// The strings of a list area; fails the test unless the list keeps the
// string-list format with its final NUL inside the area.
inline List parseList(const std::string &area) {
    List list;
    size_t at = 0;
    while (at < area.size() && area[at] != '\0') {
        size_t end = area.find('\0', at);
        if (end == std::string::npos) {
            ADD_FAILURE() << "a string runs past its area";
            return list;
        }
        list.push_back(area.substr(at, end - at));
        at = end + 1;
    }
    EXPECT_LT(at, area.size()) << "the list's final NUL lies outside its area";
    return list;
}

// The in-use byte and the signature, as a companion's slot begins.
inline std::string companionMark() { return std::string(1, '\xFF') + COMPANION_SIGNATURE; }

// The signature with the byte at index at replaced by c: a near miss, which
// must not be taken for the companion.
inline std::string signatureWith(size_t at, char c) {
    std::string s(COMPANION_SIGNATURE, COMPANION_SIGNATURE_SIZE);
    s[at] = c;
    return s;
}

// A slot as qdres writes it at load: in use, the signature, the name and
// two empty lists, zeros elsewhere.
inline std::string companionSlot(const std::string &name) {
    std::string s(RESIDENT_SLOT_SIZE, '\0');
    s.replace(RESIDENT_IN_USE, 1 + COMPANION_SIGNATURE_SIZE, companionMark());
    s.replace(RESIDENT_NAME, name.size(), name);
    return s;
}

// The companion on multiplex number mux with the structure file name (its
// field zero-filled behind it) and the bytes of both list areas; the rest
// of the slot is left as it was.
inline void plantCompanion(Sandbox &box, int mux, const std::string &name = COMPANION_DEFAULT_FILE,
                           const std::string &history = listBytes({}),
                           const std::string &stack = listBytes({})) {
    std::string field = name + '\0';
    if (field.size() < COMPANION_NAME_SIZE) field.resize(COMPANION_NAME_SIZE, '\0');
    box.plantResident(mux, RESIDENT_IN_USE, companionMark());
    box.plantResident(mux, RESIDENT_NAME, field);
    box.plantResident(mux, RESIDENT_HISTORY, history);
    box.plantResident(mux, RESIDENT_STACK, stack);
}

#endif
