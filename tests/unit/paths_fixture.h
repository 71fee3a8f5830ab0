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
#include "include/qd.h"
#include "paths/drive.h"
#include "platform/hosted/host.h"

class HostedPaths : public ::testing::Test {
protected:
    Sandbox box;

    // Starts the backend with cwd (default: the first drive's root) as the
    // process's working directory, and records startDir as qd does.
    void start(const std::string &cwd = "") {
        setenv("QD_DRIVES", box.drives.c_str(), 1);
        setenv("QD_RUNTIME_DIR", box.runtime.c_str(), 1);
        unsetenv("QD_CDFILE");
        char here[4096];
        ASSERT_TRUE(getcwd(here, sizeof here));
        ASSERT_EQ(chdir(cwd.empty() ? box.where().c_str() : cwd.c_str()), 0);
        int code = hostStart();
        ASSERT_EQ(chdir(here), 0);
        ASSERT_EQ(code, 0);
        resetLongNameCache();
        hostCounters = HostCounters{};
        recordStart();
    }

    static void recordStart() {
        char dir[64];
        startDir[0] = char('A' + dosCurrentDisk());
        startDir[1] = ':';
        startDir[2] = '\\';
        dosCurrentDir(0, dir);
        strcpy(startDir + 3, dir);
    }

    static std::string currentDir() {
        char dir[64];
        DosResult r = dosCurrentDir(0, dir);
        if (r.carry) return "<error>";
        return std::string(1, char('A' + dosCurrentDisk())) + ":\\" + dir;
    }
};

#endif
