// In-process drives for the structure file's tests: temporary folders as
// drives through QD_DRIVES and the hosted backend started over them.
#ifndef QD_TESTS_UNIT_STRUCTURE_FIXTURE_H
#define QD_TESTS_UNIT_STRUCTURE_FIXTURE_H

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "harness.h"
#include "host_start.h"
#include "include/qd.h"
#include "paths/drive.h"
#include "platform/hosted/host.h"
#include "structure_bytes.h"

// The drives are a Sandbox's (harness.h), whose members the fixture takes
// as its own: a test writes drive('D'), host('C', "DOS") and mkdirs.
class StructureDrives : public ::testing::Test, protected Sandbox {
protected:
    void SetUp() override { getcwd(savedCwd, sizeof savedCwd); }
    void TearDown() override {
        hostFinish();
        if (chdir(savedCwd) != 0) {
        }
    }

    // Starts the backend in the first drive's root (or in cwd below it) and
    // sets what the front end would: the start directory and the file name.
    void start(const std::string &fileName = "C:\\QDDIRS.DAT", const std::string &cwd = "") {
        ASSERT_EQ(startHosted(drives, runtime, cwd.empty() ? where() : cwd), 0);
        resetLongNameCache();
        setStartDir();
        strcpy(structFileName, fileName.c_str());
    }

    // Runs body and returns what it printed on standard output.
    static std::string output(const std::function<void()> &body) {
        fflush(stdout);
        ::testing::internal::CaptureStdout();
        body();
        fflush(stdout);
        return ::testing::internal::GetCapturedStdout();
    }

    // The current directory of drive letter as DOS reports it.
    static std::string currentDir(char letter) {
        char buffer[DOS_DIR_SIZE];
        if (dosCurrentDir(uint8_t(letter - 'A' + 1), buffer).carry) return "?";
        return buffer;
    }

private:
    char savedCwd[4096];
};

#endif
