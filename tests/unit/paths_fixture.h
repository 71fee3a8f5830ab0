// A hosted backend over sandbox drives, for the tests of the path and
// front-end operations that run inside the test process.
#ifndef QD_TESTS_UNIT_PATHS_FIXTURE_H
#define QD_TESTS_UNIT_PATHS_FIXTURE_H

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "harness.h"
#include "host_start.h"
#include "include/qd.h"
#include "paths/drive.h"
#include "platform/hosted/host.h"

class HostedPaths : public ::testing::Test {
protected:
    Sandbox box;

    // Starts the backend with cwd (default: the first drive's root) as the
    // process's working directory, and records startDir as qd does.
    void start(const std::string &cwd = "") {
        ASSERT_EQ(startHosted(box.drives, box.runtime, cwd.empty() ? box.where() : cwd), 0);
        resetLongNameCache();
        hostCounters = HostCounters{};
        setStartDir();
    }

    static std::string currentDir() {
        char dir[DOS_DIR_SIZE];
        DosResult r = dosCurrentDir(0, dir);
        if (r.carry) return "<error>";
        return std::string(1, char('A' + dosCurrentDisk())) + ":\\" + dir;
    }
};

#endif
