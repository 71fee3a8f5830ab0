// End-to-end runs of qd with the companion planted straight into the
// resident file, and the two lists read back from it.
#ifndef QD_TESTS_E2E_FRONT_FIXTURE_H
#define QD_TESTS_E2E_FRONT_FIXTURE_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"

namespace front {

using List = std::vector<std::string>;

const char SIGNATURE[] = "Velun   QDRes   ";
enum { NAME = 32, HISTORY = 112, STACK = 245, AREA = 133, NAME_FIELD = 80 };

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

class FrontBox : public ::testing::Test {
protected:
    Sandbox box;
    int mux = 0;

    // The companion on multiplex number n with a structure file name and
    // both lists.
    void plant(int n, const std::string &name = "C:\\QDDIRS.DAT", const List &history = {},
               const List &stack = {}) {
        mux = n;
        box.plantResident(n, 0, std::string(1, '\xFF') + SIGNATURE);
        box.plantResident(n, NAME, name + '\0');
        box.plantResident(n, HISTORY, listBytes(history));
        box.plantResident(n, STACK, listBytes(stack));
    }
    List history() { return parseList(box.residentBytes(mux, HISTORY, AREA)); }
    List stack() { return parseList(box.residentBytes(mux, STACK, AREA)); }
    std::string nameField() { return box.residentBytes(mux, NAME, NAME_FIELD); }

    // Runs qd from the host directory of path on drive (its root for "").
    ::Run qdIn(char drive, const std::string &path, const std::vector<std::string> &args) {
        return box.qd(args, box.host(drive, path));
    }
};

}  // namespace front

#endif
