// A walk over enough directories to start the workers that read ahead: it
// records what a walk without them records, and the changes the run itself
// makes meanwhile are seen, not the listings read before them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "harness.h"
#include "host_start.h"
#include "platform/hosted/host.h"
#include "platform/services.h"
#include "structure/scan.h"

namespace {

class ReadAhead : public ::testing::Test {
protected:
    Sandbox box;
    std::vector<std::string> expected;  // entries of the tree, sorted

    // Six directories of six of six: 258 in all, far more than the walk
    // enumerates before the workers start.
    void SetUp() override {
        box.drive('C');
        for (char a = 'A'; a < 'G'; a++)
            for (char b = 'A'; b < 'G'; b++)
                for (char c = 'A'; c < 'G'; c++) {
                    box.mkdirs('C', std::string(1, a) + "/" + b + "/" + c);
                    expected.push_back(std::string(1, c) + "/" + b + "/" + a);
                }
        for (char a = 'A'; a < 'G'; a++) {
            expected.push_back(std::string(1, a));
            for (char b = 'A'; b < 'G'; b++) expected.push_back(std::string(1, b) + "/" + a);
        }
        std::sort(expected.begin(), expected.end());
        ASSERT_EQ(startHosted(box.drives, box.runtime, box.host('C')), 0);
    }

    static std::vector<std::string> names(const char *pattern) {
        std::vector<std::string> found;
        FindBlock b;
        for (DosResult r = dosFindFirst(&b, pattern, 0x16); !r.carry; r = dosFindNext(&b))
            if (b.name[0] != '.') found.push_back(b.name);
        return found;
    }
};

TEST_F(ReadAhead, AWalkRecordsEveryDirectoryOnce) {
    for (int round = 0; round < 2; round++) {
        ASSERT_TRUE(entryListAllocate());
        scanTree();
        std::vector<std::string> entries;
        for (int i = 0; i < entryCount; i++) {
            char text[ENTRY_TEXT_ROOM];
            entryStoreRead(i, text);
            entries.push_back(text);
        }
        entryListRelease();
        std::sort(entries.begin(), entries.end());
        EXPECT_EQ(entries, expected) << "round " << round;
    }
}

TEST_F(ReadAhead, OurOwnChangesAreSeenAfterTheListingsWereRead) {
    // Enumerating the deepest directories below A and B starts the
    // workers; enumerating the middle level of C to F then has them read
    // the deepest directories there, which change before they are listed.
    for (char a = 'A'; a < 'C'; a++)
        for (char b = 'A'; b < 'G'; b++)
            for (char c = 'A'; c < 'G'; c++)
                names((std::string("C:\\") + a + "\\" + b + "\\" + c + "\\*.*").c_str());
    for (char a = 'C'; a < 'G'; a++)
        for (char b = 'A'; b < 'G'; b++) names((std::string("C:\\") + a + "\\" + b + "\\*.*").c_str());
    usleep(100000);  // time for the workers to read them
    EXPECT_FALSE(dosMakeDir("C:\\F\\F\\F\\NEW").carry);
    EXPECT_FALSE(dosRemoveDir("C:\\E\\E\\E").carry);
    EXPECT_FALSE(dosRemoveDir("C:\\D\\D\\D").carry);
    EXPECT_FALSE(dosMakeDir("C:\\D\\D\\D").carry);
    EXPECT_FALSE(dosMakeDir("C:\\D\\D\\D\\INSIDE").carry);
    EXPECT_EQ(names("C:\\F\\F\\F\\*.*"), (std::vector<std::string>{"NEW"}));
    EXPECT_EQ(names("C:\\E\\E\\*.*"), (std::vector<std::string>{"A", "B", "C", "D", "F"}));
    EXPECT_EQ(names("C:\\D\\D\\D\\*.*"), (std::vector<std::string>{"INSIDE"}));
    EXPECT_EQ(names("C:\\E\\E\\E\\*.*"), (std::vector<std::string>{}));
}

}  // namespace
