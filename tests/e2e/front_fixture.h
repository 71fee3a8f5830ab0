// End-to-end runs of qd with the companion planted straight into the
// resident file, and the two lists read back from it.
#ifndef QD_TESTS_E2E_FRONT_FIXTURE_H
#define QD_TESTS_E2E_FRONT_FIXTURE_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "companion_block.h"
#include "harness.h"

namespace front {

class FrontBox : public ::testing::Test {
protected:
    Sandbox box;
    int mux = 0;

    // The companion on multiplex number n with a structure file name and
    // both lists.
    void plant(int n, const std::string &name = COMPANION_DEFAULT_FILE, const List &history = {},
               const List &stack = {}) {
        mux = n;
        plantCompanion(box, n, name, listBytes(history), listBytes(stack));
    }
    List history() { return listIn(RESIDENT_HISTORY); }
    List stack() { return listIn(RESIDENT_STACK); }
    std::string nameField() { return box.residentBytes(mux, RESIDENT_NAME, COMPANION_NAME_SIZE); }
    List listIn(int area) { return parseList(box.residentBytes(mux, area, COMPANION_LIST_SIZE)); }

    // Runs qd from the host directory of path on drive (its root for "").
    ::Run qdIn(char drive, const std::string &path, const std::vector<std::string> &args) {
        return box.qd(args, box.host(drive, path));
    }
};

}  // namespace front

#endif
