// Directories far below DOS's 63 characters on the hosted build: every
// command works at depths of 100, 300 and 1,000 characters of short path,
// with long names shown as they are.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "companion_block.h"
#include "harness.h"
#include "validator.h"

namespace {

// levels of "Level NNN of the tree" (short name LEVELN~1 each, 9 characters
// of short path a level) and the leaf "Target leaf" (TARGET~1) below them.
struct DeepTree {
    int levels;
    std::string host;  // below the drive's root, '/' separators
    std::string shown;  // the display form: "c:/Level 000 of the tree/..."
};

DeepTree deepTree(int levels) {
    DeepTree t{levels, "", "c:"};
    char name[32];
    for (int i = 0; i < levels; i++) {
        snprintf(name, sizeof name, "Level %03d of the tree", i);
        t.host += (i ? "/" : "") + std::string(name);
    }
    t.host += "/Target leaf";
    t.shown += "/" + t.host;
    return t;
}

std::string runOut(const std::string &command) {
    FILE *p = popen(command.c_str(), "r");
    std::string s;
    char buf[4096];
    for (size_t n; p && (n = fread(buf, 1, sizeof buf, p)) > 0;) s.append(buf, n);
    if (p) pclose(p);
    return s;
}

class DeepPaths : public ::testing::TestWithParam<int> {
protected:
    Sandbox box;

    void SetUp() override {
        box.drive('C');
        plantCompanion(box, 0);
    }
    std::string structure() { return readWhole(box.host('C', "qddirs.dat")); }
    // Runs qd in dir (below C) and checks the structure file after it.
    RunResult qdIn(const std::string &dir, const std::vector<std::string> &args) {
        RunResult r = box.qd(args, box.host('C', dir));
        EXPECT_EQ(checkStructure(structure()).error, "") << "after qd " << args[0];
        return r;
    }
};

// The number of directories below dir, as find counts them.
long findCountOf(const std::string &dir) {
    return atol(runOut("find '" + dir + "' -mindepth 1 -type d | wc -l").c_str());
}

TEST_P(DeepPaths, EveryCommandWorksThere) {
    const int depth = GetParam();
    DeepTree t = deepTree(depth / 9);
    const std::string leaf = t.host;
    const size_t shortLength = size_t(9 * t.levels + 8);
    ASSERT_GE(shortLength, size_t(depth));
    ASSERT_LE(shortLength + 10, PATH_LIMIT);  // room for NEW\BELOW below the leaf
    box.mkdirs('C', leaf);
    box.mkdirs('C', "Level 000 of the tree/Side branch");

    // The scan records every directory, as find counts them.
    RunResult r = qdIn("", {"@c"});
    EXPECT_EQ(r.out, "Creating \"c:/qddirs.dat\".\nDrive C has " +
                         std::to_string(findCountOf(box.host('C'))) + " directories.\n");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "");  // nothing left out

    // A search, the listing, a direct move by the short path.
    r = qdIn("", {"targ"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(box.cwd(), box.host('C', leaf));
    r = qdIn("", {"0,lev", "targ"});
    EXPECT_EQ(r.out, " 1 = " + t.shown + "\n");
    std::string dos = "c:";
    for (int i = 0; i < t.levels; i++) dos += "\\LEVEL" + std::to_string(i / 100) + "~1";
    r = qdIn("", {dos + "\\TARGET~1"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(box.cwd(), box.host('C', leaf));

    // The history and the stack hold the deep directory.
    ASSERT_EQ(qdIn("", {"targ"}).code, 0);
    r = qdIn(leaf, {";"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(box.cwd(), box.host('C'));
    r = qdIn("", {";"});
    EXPECT_EQ(box.cwd(), box.host('C', leaf));
    r = qdIn(leaf, {});
    EXPECT_EQ(r.out.substr(0, 22 + t.shown.size()), "\n Current directory = " + t.shown);
    ASSERT_EQ(qdIn(leaf, {"!", "\\"}).code, 0);
    EXPECT_EQ(box.cwd(), box.host('C'));
    r = qdIn("", {"!"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(box.cwd(), box.host('C', leaf));

    // + and ++ from the deep directory make and add there; relative moves
    // work from it.
    r = qdIn(leaf, {"+new/below"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(isDir(box.host('C', leaf + "/new/below")));
    ASSERT_EQ(qdIn("", {"below"}).code, 0);
    EXPECT_EQ(box.cwd(), box.host('C', leaf + "/new/below"));
    r = qdIn(leaf, {"++made"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(box.cwd(), box.host('C', leaf + "/made"));
    r = qdIn(leaf + "/made", {".."});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(box.cwd(), box.host('C', leaf));

    // - and -- from there.
    r = qdIn(leaf, {"-new"});
    EXPECT_EQ(r.code, 0);
    EXPECT_FALSE(exists(box.host('C', leaf + "/new")));
    EXPECT_EQ(qdIn("", {"below"}).out, "No match found.\n");
    r = qdIn(leaf, {"--made"});
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(isDir(box.host('C', leaf + "/made")));
    EXPECT_EQ(qdIn("", {"0,made"}).out, "");
    EXPECT_EQ(qdIn("", {"0,targ"}).out, " 1 = " + t.shown + "\n");
}

INSTANTIATE_TEST_SUITE_P(Depths, DeepPaths, testing::Values(100, 300, 1000));

// A wide tree whose branches go down to the limit: the scan counts what
// find counts, and what lies past the limit is all that is left out.
TEST(DeepScan, CountsWhatFindCountsUpToTheLimit) {
    Sandbox box;
    box.drive('C');
    plantCompanion(box, 0);
    for (int branch = 0; branch < 6; branch++) {
        std::string path;
        for (int level = 0; level < FIT_LEVELS; level++) {
            path += (level ? "/" : "") + std::string(1, char('A' + branch)) + "Name" + std::to_string(level);
            if (level % 17 == 0) box.mkdirs('C', path + "/Leaf of " + std::to_string(level));
        }
        box.mkdirs('C', path);
    }
    RunResult r = box.qd({"@c"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "Creating \"c:/qddirs.dat\".\nDrive C has " +
                         std::to_string(findCountOf(box.host('C'))) + " directories.\n");
    EXPECT_EQ(checkStructure(readWhole(box.host('C', "qddirs.dat"))).error, "");
}

}  // namespace
