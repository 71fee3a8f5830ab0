// Drive selection, the long-name cache, the display form and the
// subdirectory enumeration, over the hosted backend.
#include <string>
#include <vector>

#include "paths_fixture.h"

namespace {

using Drives = HostedPaths;

TEST_F(Drives, SelectDriveLeavesTheDriveAsItsResultSays) {
    box.drive('C', "short");
    box.drive('D', "short");
    box.drive('A', "nodisk");
    box.mkdirs('C', "WORK");
    box.mkdirs('D', "DATA");
    start(box.host('C', "WORK"));
    ASSERT_EQ(dosChangeDir("D:\\DATA").carry, 0);

    // 0: the drive is current, its directory unchanged.
    EXPECT_EQ(selectDrive('D'), 0);
    EXPECT_EQ(currentDir(), "D:\\DATA");
    EXPECT_EQ(selectDrive('D'), 0);  // already current
    EXPECT_EQ(currentDir(), "D:\\DATA");

    // 2: no such drive, the current drive stays D.
    EXPECT_EQ(selectDrive('Q'), 2);
    EXPECT_EQ(currentDir(), "D:\\DATA");
    EXPECT_EQ(selectDrive('@'), 2);

    // 1: no medium, the start drive C is current again.
    EXPECT_EQ(selectDrive('A'), 1);
    EXPECT_EQ(currentDir(), "C:\\WORK");
    EXPECT_EQ(errorNumber, 0);  // a critical error
}

TEST_F(Drives, OneVolumeInformationCallPerDrive) {
    box.drive('C');
    box.drive('D', "short");
    start();
    EXPECT_EQ(hasLongNames('C'), 1);
    EXPECT_EQ(hasLongNames('c'), 1);  // shares C's entry
    EXPECT_EQ(hasLongNames('C'), 1);
    EXPECT_EQ(hasLongNames('D'), 0);
    EXPECT_EQ(hasLongNames('d'), 0);
    EXPECT_EQ(hostCounters.volumeInfoCalls, 2);
    EXPECT_EQ(hasLongNames('1'), 0);  // no letter, no entry, no call
    EXPECT_EQ(hostCounters.volumeInfoCalls, 2);
    EXPECT_EQ(hasLongNames('Q'), 0);  // a drive that does not exist answers no
    EXPECT_EQ(hostCounters.volumeInfoCalls, 3);
    resetLongNameCache();
    EXPECT_EQ(hasLongNames('C'), 1);
    EXPECT_EQ(hostCounters.volumeInfoCalls, 4);
}

TEST_F(Drives, DisplayFormOnAShortDrive) {
    box.drive('C', "short");
    box.mkdirs('C', "GAMES/WG");
    start();
    struct Case {
        const char *path, *shown;
    } cases[] = {
        {"C:\\", "c:/"},
        {"C:.", "c:."},
        {"C:\\GAMES\\WG", "c:/games/wg"},
        {"C:\\\\X", "c://x"},     // a '\' at index 2 gets '/' too
        {"C:..\\Ab_1", "c:../ab_1"},
    };
    strcpy(targetPath, "untouched");
    for (const Case &c : cases) {
        char buffer[TARGET_PATH_SIZE];
        strcpy(buffer, c.path);
        char *shown = displayPathInPlace(buffer);
        EXPECT_EQ(shown, buffer) << c.path;  // rewritten in place
        EXPECT_STREQ(shown, c.shown) << c.path;
    }
    EXPECT_STREQ(targetPath, "untouched");
}

TEST_F(Drives, DisplayFormOnALongNameDrive) {
    box.drive('C');
    box.mkdirs('C', "Program Files/Tools");
    start();
    char longPath[TARGET_PATH_SIZE];
    ASSERT_EQ(longTruename(TRUENAME_SHORT, "C:\\Program Files\\Tools", longPath), 0);
    std::string shortForm = longPath;
    EXPECT_EQ(shortForm.find(' '), std::string::npos) << shortForm;

    char buffer[TARGET_PATH_SIZE];
    strcpy(buffer, shortForm.c_str());
    char *shown = displayPathInPlace(buffer);
    EXPECT_EQ(shown, targetPath);
    EXPECT_STREQ(shown, "c:/Program Files/Tools");
    EXPECT_EQ(std::string(buffer), shortForm);  // the argument is left alone

    // Without a long form (the path does not exist) the short text is
    // lower-cased in place.
    strcpy(targetPath, "untouched");
    strcpy(buffer, "C:\\NO\\SUCH");
    EXPECT_STREQ(displayPathInPlace(buffer), "c:/no/such");
    EXPECT_STREQ(targetPath, "untouched");
}

TEST_F(Drives, ErrorNumbersOfBothKindsOfService) {
    box.drive('C');
    box.drive('D', "short");
    box.drive('E', "readonly");
    start();
    struct Case {
        int result, error;
        DosResult outcome;
    } classic[] = {
        {0, -7, {0, 0, 0}}, {-1, 2, {1, 2, 0}}, {-1, 2, {1, 3, 0}},
        {-1, 5, {1, 5, 0}}, {-1, 0, {1, 0, 0}}, {-1, 18, {1, 18, 0}},
    };
    for (const Case &c : classic) {
        errorNumber = -7;
        EXPECT_EQ(classicResult(c.outcome), c.result);
        EXPECT_EQ(errorNumber, c.error) << c.outcome.ax;
    }
    errorNumber = -7;
    EXPECT_EQ(longCallResult(DosResult{1, 0x7100, 0}), -1);
    EXPECT_EQ(errorNumber, 1);

    EXPECT_EQ(longChdir("C:\\NOSUCH"), -1);
    EXPECT_EQ(errorNumber, 3);  // the long services keep DOS's 3
    EXPECT_EQ(longChdir("D:\\"), -1);
    EXPECT_EQ(errorNumber, 1);  // not supported on a short drive
    EXPECT_EQ(longMkdir("E:\\NEW"), -1);
    EXPECT_EQ(errorNumber, 0);  // write protected: a critical error
    EXPECT_EQ(longMkdir("C:\\New Dir"), 0);
    EXPECT_TRUE(isDir(box.host('C', "New Dir")));
    EXPECT_EQ(longChdir("C:\\new dir"), 0);

    char result[TARGET_PATH_SIZE] = "unchanged";
    EXPECT_EQ(longTruename(TRUENAME_LONG, "C:\\NOSUCH\\X", result), -1);
    EXPECT_STREQ(result, "unchanged");
    EXPECT_EQ(longTruename(TRUENAME_LONG, "C:.", result), 0);
    EXPECT_STREQ(result, "C:\\New Dir");
}

std::vector<std::string> subdirs(const char *pattern) {
    std::vector<std::string> names;
    FindBlock block;
    for (int r = findSubdir(&block, pattern); r == 0; r = findSubdir(&block, nullptr))
        names.push_back(block.name);
    return names;
}

TEST_F(Drives, FindSubdirYieldsOnlyRealSubdirectories) {
    box.drive('C', "short");
    box.mkdirs('C', "A/AB");
    box.mkdirs('C', "A/.HID");
    box.mkdirs('C', "A/ZED");
    box.file('C', "A/FILE.TXT");
    box.file('C', "A/ONLYF");
    box.mkdirs('C', "E");
    start();
    using V = std::vector<std::string>;
    // ".HID" is hidden and found under its alias, which has no leading dot.
    V all = subdirs("C:\\A\\*.*");
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].substr(0, 2), "HI");
    EXPECT_EQ(V(all.begin() + 1, all.end()), (V{"AB", "ZED"}));
    EXPECT_EQ(subdirs("C:\\A\\ONLY*"), V{});   // files only
    EXPECT_EQ(subdirs("C:\\E\\*.*"), V{});     // only "." and ".."
    EXPECT_EQ(subdirs("C:\\"), V{});           // a root is not found
    EXPECT_EQ(subdirs("C:\\NOSUCH\\*.*"), V{});
    EXPECT_EQ(subdirs("Q:\\*.*"), V{});
}

}  // namespace
