// The history and preserved-stack operations on the companion's block,
// with the block in the hosted resident file.
#include <string>
#include <vector>

#include "companion_block.h"
#include "front/history.h"
#include "paths_fixture.h"

namespace {

enum { MUX = 3 };
// Where a list's final NUL may lie at the latest: 132 on DOS.
const size_t LAST = LIST_AREA_SIZE - 1;

// A directory name of exactly length characters in startDir form.
std::string dirOf(char drive, size_t length) {
    // The length counts the three characters of the root but not the NUL: dirOf('C', 40) is "C:\"
    // and 37 X's, 41 bytes when stored. A length below 3 still gives the bare root.
    std::string s = std::string(1, drive) + ":\\";
    while (s.size() < length) s += 'X';
    return s;
}

// Tests plant bytes in the resident areas, set startDir and targetPath, run one operation and read
// the areas back. Loading and selecting are checked through historyList and targetPath instead.
class History : public HostedPaths {
protected:
    ResidentBlock block{MUX, RESIDENT_NAME, RESIDENT_HISTORY, RESIDENT_STACK};

    void SetUp() override {
        box.drive('C', "short");
        box.plantResident(MUX, RESIDENT_IN_USE, companionMark());
        start();
        // Set after start(), so the tests begin from this path whatever start() left there.
        strcpy(startDir, "C:\\HERE");
    }
    void plantHistory(const std::string &bytes) {
        box.plantResident(MUX, RESIDENT_HISTORY, bytes);
        // loadHistory takes no block, so the planted area has to be in historyCopy before it is
        // called.
        memcpy(historyCopy, box.residentBytes(MUX, RESIDENT_HISTORY, LIST_AREA_SIZE).data(),
               LIST_AREA_SIZE);
        loadHistory();
    }
    std::string historyArea() { return box.residentBytes(MUX, RESIDENT_HISTORY, LIST_AREA_SIZE); }
    std::string stackArea() { return box.residentBytes(MUX, RESIDENT_STACK, LIST_AREA_SIZE); }
    List shown() {
        List l;
        for (int i = 0; i < historyCount; i++) l.push_back(historyList[i]);
        return l;
    }
};

TEST_F(History, LoadLeavesOutTheStartDirectory) {
    // Every exact match of startDir goes, not just the first. The comparison respects case, so
    // "c:\here" stays.
    plantHistory(listBytes({"C:\\HERE", "C:\\A", "c:\\here", "C:\\HERE", "D:\\"}));
    EXPECT_EQ(shown(), (List{"C:\\A", "c:\\here", "D:\\"}));
    // The count must fall back to 0 from the 3 of the load before.
    plantHistory(listBytes({}));
    EXPECT_EQ(historyCount, 0);
}

TEST_F(History, LoadKeepsTwentyEntriesAndStaysInsideTheCopy) {
    List roots;
    for (int i = 0; i < 26; i++) roots.push_back(std::string(1, char('A' + i)) + ":\\");
    plantHistory(listBytes(roots).substr(0, LIST_AREA_SIZE));
    ASSERT_EQ(historyCount, 20);
    EXPECT_EQ(shown(), List(roots.begin(), roots.begin() + 20));

    // A list that is not ended inside the area is read as far as it is.
    std::string bad = listBytes({"C:\\A"}).substr(0, 5) + std::string(LIST_AREA_SIZE - 5, 'Z');
    plantHistory(bad);
    EXPECT_EQ(shown(), (List{"C:\\A"}));
}

TEST_F(History, MoreThanTwentyEntriesFallOffAtTheNextRewrite) {
    List roots;
    for (int i = 0; i < 24; i++) roots.push_back(std::string(1, char('A' + i)) + ":\\");
    plantHistory(listBytes(roots));
    // This target is neither stored nor the start, so only the limit drops entries. The 21 strings
    // take 8 + 80 bytes and the final NUL, well inside the area.
    strcpy(targetPath, "Z:\\");
    rewriteHistory(block);
    List expected{"C:\\HERE"};
    expected.insert(expected.end(), roots.begin(), roots.begin() + 20);
    EXPECT_EQ(parseList(historyArea()), expected);
}

TEST_F(History, SelectByCountOrNumber) {
    plantHistory(listBytes({"C:\\A", "C:\\B", "C:\\C"}));
    // A number after the first ';' picks that entry, otherwise the leading run of ';' is counted,
    // so ";;x;" means 2. A choice outside 1 to 3 gives startDir.
    struct Case {
        const char *argument, *chosen;
    } cases[] = {
        {";", "C:\\A"},      {";;", "C:\\B"},   {";;;", "C:\\C"},    {";;;;", "C:\\HERE"},
        {";;x;", "C:\\B"},   {";2", "C:\\B"},   {";3x", "C:\\C"},    {";0", "C:\\HERE"},
        {";9", "C:\\HERE"},  {";65537", "C:\\A"},  // low 16 bits: 1
        {";65535", "C:\\HERE"},                    // -1
        {";-1", "C:\\A"},    // no digit after ';': one ';'
    };
    for (const Case &c : cases) {
        selectHistory(c.argument);
        EXPECT_STREQ(targetPath, c.chosen) << c.argument;
    }
    plantHistory(listBytes({}));
    selectHistory(";");
    EXPECT_STREQ(targetPath, "C:\\HERE");
}

TEST_F(History, RewritePutsTheStartFirstAndDropsTheTarget) {
    plantHistory(listBytes({"C:\\A", "C:\\B", "C:\\C"}));
    strcpy(targetPath, "C:\\B");
    rewriteHistory(block);
    EXPECT_EQ(parseList(historyArea()), (List{"C:\\HERE", "C:\\A", "C:\\C"}));

    // A move into the start directory records nothing.
    box.plantResident(MUX, RESIDENT_HISTORY, listBytes({"C:\\OLD"}));
    // C:\OLD was planted in the area without being loaded, so a rewrite from the loaded list would
    // show.
    strcpy(targetPath, "C:\\HERE");
    rewriteHistory(block);
    EXPECT_EQ(parseList(historyArea()), (List{"C:\\OLD"}));
}

// The offsets in the comments are DOS's, with the last at 132.
TEST_F(History, RewriteDropsEntriesEndingPastTheLastOffset) {
    strcpy(startDir, dirOf('C', 40).c_str());  // 41 bytes: offsets 0 to 40
    std::string a = dirOf('A', LAST - 72);      // offsets 41 to 101
    std::string fits = dirOf('B', 29);          // 102 to 131: the final NUL goes to 132
    std::string over = dirOf('D', 30);          // its own NUL at 132: no room for the final one
    struct Case {
        List stored, written;
    } cases[] = {
        {{a, fits}, {startDir, a, fits}},
        {{a, over, "E:\\"}, {startDir, a}},  // a later shorter one falls off too
        {{a, fits, "E:\\"}, {startDir, a, fits}},
    };
    for (const Case &c : cases) {
        plantHistory(listBytes(c.stored));
        strcpy(targetPath, "Z:\\");
        rewriteHistory(block);
        std::string area = historyArea();
        EXPECT_EQ(parseList(area), c.written);
        EXPECT_EQ(area.find(listBytes(c.written)), 0u);
    }
}

TEST_F(History, PushFitsWhenTheFinalNulLandsAtTheLastOffset) {
    strcpy(startDir, dirOf('C', 40).c_str());
    std::string first = dirOf('A', LAST - 42);  // offsets 0 to 90 on DOS
    box.plantResident(MUX, RESIDENT_STACK, listBytes({first}));
    // 91 + 41 = 132: the new final NUL lands on the last offset.
    EXPECT_EQ(pushPreserved(block), 0);
    EXPECT_EQ(parseList(stackArea()), (List{first, startDir}));

    std::string longer = dirOf('A', LAST - 41);
    box.plantResident(MUX, RESIDENT_STACK, listBytes({longer}) + "junk");
    EXPECT_EQ(pushPreserved(block), 7);
    EXPECT_EQ(stackArea().substr(0, longer.size() + 2 + 4), listBytes({longer}) + "junk");  // unchanged
}

TEST_F(History, PopTakesTheLastStringOff) {
    box.plantResident(MUX, RESIDENT_STACK, listBytes({}));
    // Popping an empty stack must leave targetPath alone.
    strcpy(targetPath, "kept");
    EXPECT_EQ(popPreserved(block), 0);
    EXPECT_STREQ(targetPath, "kept");

    box.plantResident(MUX, RESIDENT_STACK, listBytes({"C:\\A", "D:\\B\\C", "E:\\"}));
    // What remains after each pop; strings come off in the reverse of their stored order.
    List expect[] = {{"C:\\A", "D:\\B\\C"}, {"C:\\A"}, {}};
    const char *popped[] = {"E:\\", "D:\\B\\C", "C:\\A"};
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(popPreserved(block), 1);
        EXPECT_STREQ(targetPath, popped[i]);
        EXPECT_EQ(parseList(stackArea()), expect[i]);
    }
    EXPECT_EQ(popPreserved(block), 0);
}

}  // namespace
