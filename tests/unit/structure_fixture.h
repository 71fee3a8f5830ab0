// In-process drives for the structure file's tests: temporary folders as
// drives through QD_DRIVES, the hosted backend started over them, and the
// worked two-drive file built byte by byte.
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

class StructureDrives : public ::testing::Test {
protected:
    std::string root;
    std::string table;  // QD_DRIVES
    std::string firstRoot;

    void SetUp() override {
        char templ[] = "/tmp/qdstruct.XXXXXX";
        ASSERT_TRUE(mkdtemp(templ));
        root = templ;
        mkdir((root + "/.runtime").c_str(), 0700);
        getcwd(savedCwd, sizeof savedCwd);
    }
    void TearDown() override {
        hostFinish();
        if (chdir(savedCwd) != 0) {
        }
        std::string cmd = "chmod -R u+rwx '" + root + "'; rm -rf '" + root + "'";
        if (system(cmd.c_str()) != 0) {
        }
    }

    std::string host(char letter, const std::string &path = "") const {
        std::string dir = root + "/" + std::string(1, letter);
        return path.empty() ? dir : dir + "/" + path;
    }
    void drive(char letter, const std::string &flags = "") {
        bool nodisk = flags.find("nodisk") != std::string::npos;
        if (!nodisk) mkdir(host(letter).c_str(), 0755);
        if (!table.empty()) table += ";";
        table += std::string(1, letter) + "=" + (nodisk ? "" : host(letter));
        if (!flags.empty()) table += "," + flags;
        if (firstRoot.empty() && !nodisk) firstRoot = host(letter);
    }
    void mkdirs(char letter, const std::string &path) {
        std::string cmd = "mkdir -p '" + host(letter, path) + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }

    // Starts the backend in the first drive's root (or in cwd below it) and
    // sets what the front end would: the start directory and the file name.
    void start(const std::string &fileName = "C:\\QDDIRS.DAT", const std::string &cwd = "") {
        ASSERT_EQ(startHosted(table, root + "/.runtime", cwd.empty() ? firstRoot : cwd), 0);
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

// The worked file: C:\DOS, C:\UTIL, C:\UTIL\BIN written first, then
// D:\GAMES and D:\_TMP; 249 bytes.
inline std::string workedExample() {
    std::string f(249, '\0');
    auto put = [&f](size_t at, uint32_t v) {
        for (int i = 0; i < 4; i++) f[at + i] = char((v >> (8 * i)) & 0xFF);
    };
    f[0] = 'C';
    put(1, 128);
    put(5 + 4 * ('B' - 'A'), 109);
    put(5 + 4 * ('D' - 'A'), 118);
    put(5 + 4 * ('U' - 'A'), 122);
    f.replace(109, 19, "BIN/UTIL\nDOS\nUTIL\n\n");
    f[128] = 'D';
    put(129, 0);
    put(133 + 4 * ('G' - 'A'), 242);
    f.replace(237, 12, "_TMP\nGAMES\n\n");
    return f;
}

#endif
