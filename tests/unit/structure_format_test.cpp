// The entry form, the entry order and the file's numbers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "structure/format.h"

namespace {

// A drive of 0 asks for the way from path to entry, a letter for the way back to a full path on
// that drive. Both ways reverse the components: 'C' with BIN/UTIL gives C:\UTIL\BIN.
struct PathCase {
    char drive;
    const char *text;
    const char *expected;
};

TEST(StructureEntryPath, ConvertsBothWays) {
    const PathCase cases[] = {
        {'C', "BIN/UTIL", "C:\\UTIL\\BIN"},
        {'C', "SAVE/WG/GAMES", "C:\\GAMES\\WG\\SAVE"},
        {'C', "DOS", "C:\\DOS"},
        {'C', "", "C:\\"},
        {0, "UTIL\\BIN", "BIN/UTIL"},
        {0, "GAMES\\WG\\SAVE", "SAVE/WG/GAMES"},
        {0, "DOS", "DOS"},
        {0, "", ""},
        // Separators at the ends or doubled, as a damaged line may hold.
        {0, "\\A", "A"},
        {0, "A\\", "A"},
        {0, "A\\\\B", "B//A"},
        {'C', "A//B", "C:\\B\\\\A"},
    };
    for (const PathCase &c : cases) {
        // The result goes to the shared targetPath, so the text passed in must come out unchanged.
        std::string before = c.text;
        entryPath(c.drive, c.text);
        EXPECT_STREQ(targetPath, c.expected) << c.text;
        EXPECT_EQ(before, c.text);
    }
}

TEST(StructureEntryPath, AcceptsTargetPathItselfAsText) {
    strcpy(targetPath, "A\\BB\\CCC");
    // Input and output are one buffer here. Names of one, two and three letters change their
    // offsets when reversed, so overwriting text still to be read would show.
    entryPath(0, targetPath);
    EXPECT_STREQ(targetPath, "CCC/BB/A");
    entryPath('D', targetPath);
    EXPECT_STREQ(targetPath, "D:\\A\\BB\\CCC");
}

TEST(StructureEntryPath, RoundTripOfALongestDosPath) {
    // 63 characters: the deepest current directory DOS reports.
    std::string path;
    while (path.size() + 9 <= 63) path += (path.empty() ? "" : "\\") + std::string("ABCDEFGH");
    entryPath(0, path.c_str());
    std::string entry = targetPath;
    EXPECT_EQ(entry.size(), path.size());
    entryPath('C', entry.c_str());
    EXPECT_EQ(std::string(targetPath), "C:\\" + path);
}

TEST(StructureEntryPath, RoundTripOfHundredsOfComponents) {
    std::string path;
    while (path.size() + 4 < TARGET_PATH_SIZE - 4) path += (path.empty() ? "" : "\\") + std::to_string(path.size() % 997);
    entryPath(0, path.c_str());
    std::string entry = targetPath;
    EXPECT_EQ(entry.size(), path.size());
    EXPECT_EQ(entry.substr(0, entry.find('/')), path.substr(path.rfind('\\') + 1));
    entryPath('C', entry.c_str());
    EXPECT_EQ(std::string(targetPath), "C:\\" + path);
}

TEST(StructureEntryDepth, CountsComponents) {
    // Depth is the number of separators plus one, so the empty entry of a root counts as 1, just
    // as DOS does.
    EXPECT_EQ(entryDepth(""), 1);
    EXPECT_EQ(entryDepth("DOS"), 1);
    EXPECT_EQ(entryDepth("BIN/UTIL"), 2);
    EXPECT_EQ(entryDepth("SAVE/WG/GAMES"), 3);
}

TEST(StructureCompareEntries, GivesTheSectionOrder) {
    // Non-letters first, then by initial, depth, and the text.  The order
    // key that the hosted store sorts by, with strcmp between equal keys,
    // must give the same order.
    const std::vector<const char *> ordered = {
        "1994", "1994/X", "9/9/9", "@", "[", "_TMP", "`", "{", "\x80" "X", "\x80/Y", "A", "AB", "A/X", "A/X/Y",
        "B", "BIN/UTIL", "Z", "Z/Q", "a", "a/b"};
    for (size_t i = 0; i < ordered.size(); i++) {
        EXPECT_EQ(compareEntries(ordered[i], ordered[i]), 0) << ordered[i];
        // Every later entry is compared in both directions, so a new string must go in at its
        // exact place in the list.
        for (size_t j = i + 1; j < ordered.size(); j++) {
            EXPECT_LT(compareEntries(ordered[i], ordered[j]), 0) << ordered[i] << " " << ordered[j];
            EXPECT_GT(compareEntries(ordered[j], ordered[i]), 0) << ordered[j] << " " << ordered[i];
            uint32_t keyI = entryOrderKey(ordered[i]), keyJ = entryOrderKey(ordered[j]);
            // Equal keys are fine only where strcmp agrees. AB and A/X need different keys: depth
            // puts AB first, but strcmp would put A/X first, as '/' is below 'B'.
            EXPECT_TRUE(keyI < keyJ || (keyI == keyJ && strcmp(ordered[i], ordered[j]) < 0))
                << ordered[i] << " " << ordered[j];
        }
    }
}

TEST(StructureOffsets, EncodeLittleEndian) {
    uint8_t bytes[4];
    encodeOffset(bytes, 0x12345678u);
    EXPECT_EQ(bytes[0], 0x78);
    EXPECT_EQ(bytes[1], 0x56);
    EXPECT_EQ(bytes[2], 0x34);
    EXPECT_EQ(bytes[3], 0x12);
    // The buffer still holds the first value, so a small offset must also clear the upper bytes:
    // bytes[3] goes from 0x12 to 0.
    encodeOffset(bytes, 0xF2);
    EXPECT_EQ(bytes[0], 0xF2);
    EXPECT_EQ(bytes[3], 0);
}

}  // namespace
