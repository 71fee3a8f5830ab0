// The temporary file's name and the check that decides whether a temporary
// file left in place of a missing structure file is taken back.
#include <gtest/gtest.h>

#include <string>

#include "structure/format.h"
#include "structure/replace.h"
#include "structure_fixture.h"

namespace {

TEST(TemporaryName, ReplacesTheExtensionOfTheLastComponent) {
    const struct {
        const char *name, *temporary;
    } cases[] = {
        {"C:\\QDDIRS.DAT", "C:\\QDDIRS.$~$"},
        {"c:/qddirs.dat", "c:/qddirs.$~$"},
        {"C:\\QDDIRS", "C:\\QDDIRS.$~$"},
        {"C:\\DIR.X\\QDDIRS", "C:\\DIR.X\\QDDIRS.$~$"},
        {"C:QD.", "C:QD.$~$"},
        // The temporary file must never be the structure file itself.
        {"C:\\QDDIRS.$~$", "C:\\QDDIRS.~$~"},
    };
    for (const auto &c : cases) {
        char temporary[STRUCT_NAME_SIZE];
        ASSERT_EQ(temporaryName(c.name, temporary), 1) << c.name;
        EXPECT_STREQ(temporary, c.temporary);
    }
    // The name may turn into its temporary name in place, and one that
    // would not fit is refused.
    char name[STRUCT_NAME_SIZE] = "C:\\QDDIRS.DAT";
    ASSERT_EQ(temporaryName(name, name), 1);
    EXPECT_STREQ(name, "C:\\QDDIRS.$~$");
    // The name has STRUCT_NAME_SIZE - 2 characters and fits with its terminator, but without a dot
    // it gains four more and no longer does.
    std::string longest = "C:\\" + std::string(STRUCT_NAME_SIZE - 5, 'A');
    char out[STRUCT_NAME_SIZE];
    EXPECT_EQ(temporaryName(longest.c_str(), out), 0);
}

class CompleteStructure : public StructureDrives {
protected:
    void SetUp() override {
        StructureDrives::SetUp();
        // The drive must exist before start(), which hands the drives to the backend and begins in
        // the first one's root.
        drive('C');
        start();
    }
    int check(const std::string &bytes) {
        writeWhole(host('C', "T.DAT"), bytes);
        DosFile *f = fileOpen("C:\\T.DAT", FILE_READ);
        EXPECT_NE(f, nullptr);
        int whole = completeStructure(f);
        fileClose(f);
        return whole;
    }
};

TEST_F(CompleteStructure, TakesOnlyAFileThatEndsWhereItsChainEnds) {
    const std::string worked = workedExample();
    auto with = [&](size_t at, const std::string &bytes) {
        std::string f = worked;
        f.replace(at, bytes.size(), bytes);
        return f;
    };
    const struct {
        const char *what;
        std::string bytes;
        int whole;
    } cases[] = {
        {"the worked file", worked, 1},
        {"four zero bytes", std::string(4, '\0'), 1},
        {"one empty section", emptySection('E'), 1},
        {"empty", "", 0},
        {"cut in the last section", worked.substr(0, 240), 0},
        {"cut where the first section ends", worked.substr(0, 128), 0},
        {"a byte too many", worked + "\n", 0},
        {"the next section behind the end", with(1, number(249)), 0},
        {"the next section pointing back", with(129, number(5)), 0},
        {"a next section that is not where one ends", with(1, number(127)), 0},
        {"an index slot outside its section", with(5 + 4 * ('D' - 'A'), number(200)), 0},
        {"no letter as the drive", with(128, "1"), 0},
        // A build with a longer path limit wrote it: whole all the same.
        {"a line longer than an entry here", emptySection('E').substr(0, 109) + std::string(ENTRY_MAX + 1, 'A') + "\n\n", 1},
        {"a line as long as a buffer, and one more", emptySection('E').substr(0, 109) + std::string(LINE_SIZE - 1, 'A') + "\n" + std::string(2 * LINE_SIZE + 1, 'B') + "\n\n", 1},
        {"cut inside a long line", emptySection('E').substr(0, 109) + std::string(ENTRY_MAX + 9, 'A'), 0},
    };
    for (const auto &c : cases) EXPECT_EQ(check(c.bytes), c.whole) << c.what;
}

}  // namespace
