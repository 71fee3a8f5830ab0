// The status display, ';' selections, the history rewrite and the
// preserved stack, end to end.
#include "front_fixture.h"

namespace front {
namespace {

class HistoryRuns : public FrontBox {
protected:
    void SetUp() override {
        box.drive('C', "short");
        for (const char *d : {"A", "B", "C", "X", "WORK/DEEP"}) box.mkdirs('C', d);
    }
    std::string status(const std::string &current, const List &previous) {
        std::string s = "\n Current directory = " + current;
        for (size_t k = 0; k < previous.size(); k++) {
            if (k == 0) {
                s += "\nPrevious directory = ";
            } else {
                std::string n = std::to_string(k + 1);
                s += "\n" + std::string(18 - n.size(), ' ') + n + " = ";
            }
            s += previous[k];
        }
        return s + "\n\nDirectory structure file = c:/qddirs.dat\n";
    }
};

TEST_F(HistoryRuns, StatusLayout) {
    plant(0);
    ::Run r = qdIn('C', "WORK/DEEP", {});
    EXPECT_EQ(r.out, status("c:/work/deep", {}));
    EXPECT_EQ(r.code, 0);

    List many;
    for (const char *d : {"C:\\A", "C:\\WORK\\DEEP", "D:\\", "C:\\B", "C:\\C", "C:\\X",
                          "C:\\A\\B", "C:\\A\\C", "C:\\A\\X", "C:\\B\\C", "C:\\B\\X"})
        many.push_back(d);
    plant(0, "C:\\QDDIRS.DAT", many);
    r = qdIn('C', "WORK/DEEP", {});  // the current directory is left out
    EXPECT_EQ(r.out, status("c:/work/deep", {"c:/a", "d:/", "c:/b", "c:/c", "c:/x", "c:/a/b",
                                             "c:/a/c", "c:/a/x", "c:/b/c", "c:/b/x"}));
}

TEST_F(HistoryRuns, StatusOnALongNameDriveShowsTheLongForm) {
    box.drive('E');
    box.mkdirs('E', "Program Files/My Tools");
    plant(0);
    ASSERT_EQ(box.qd({"e:\\program files\\my tools"}).code, 0);
    ASSERT_EQ(qdIn('E', "Program Files/My Tools", {"c:\\a"}).code, 0);
    ::Run r = qdIn('C', "A", {});
    EXPECT_EQ(r.out, status("c:/a", {"e:/Program Files/My Tools", "c:/"}));
    // What the history holds is the short form.
    List h = history();
    ASSERT_EQ(h.size(), 2u);
    EXPECT_EQ(h[0].find(' '), std::string::npos) << h[0];
}

// A resident file of the layout with 512-byte slots and lists of 133
// bytes, as an older qdres left it, is taken over: the companions in it
// keep their names, histories and stacks, in slots of the new size.
TEST_F(HistoryRuns, AResidentFileOfTheShortLayoutIsTakenOver) {
    std::string old(size_t(RESIDENT_SLOTS) * RESIDENT_SHORT_SLOT_SIZE, '\0');
    auto slot = [&](int mux, const std::string &name, const List &history, const List &stack) {
        size_t at = size_t(mux) * RESIDENT_SHORT_SLOT_SIZE;
        old[at + RESIDENT_IN_USE] = char(0xFF);
        old.replace(at + RESIDENT_SIGNATURE, COMPANION_SIGNATURE_SIZE, COMPANION_SIGNATURE);
        old.replace(at + RESIDENT_NAME, name.size() + 1, name.c_str(), name.size() + 1);
        std::string h = listBytes(history), st = listBytes(stack);
        old.replace(at + RESIDENT_SHORT_HISTORY, h.size(), h);
        old.replace(at + RESIDENT_SHORT_STACK, st.size(), st);
    };
    slot(0, "C:\\QDDIRS.DAT", {"C:\\A", "C:\\B"}, {"C:\\C", "C:\\X"});
    slot(255, "C:\\OTHER.DAT", {"C:\\X"}, {});  // the last slot moves too
    std::string path = box.runtime + "/resident";
    writeWhole(path, old);
    chmod(path.c_str(), 0600);

    ::Run r = qdIn('C', "WORK/DEEP", {});
    EXPECT_EQ(r.out, status("c:/work/deep", {"c:/a", "c:/b"}));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(readWhole(path).size(), size_t(RESIDENT_SLOTS) * RESIDENT_SLOT_SIZE);
    EXPECT_EQ(box.residentBytes(255, RESIDENT_NAME, 13), std::string("C:\\OTHER.DAT") + '\0');
    EXPECT_EQ(box.residentBytes(255, RESIDENT_HISTORY, 6), listBytes({"C:\\X"}));
    ASSERT_EQ(qdIn('C', "A", {"!"}).code, 0);
    EXPECT_EQ(box.cwd(), box.host('C', "X"));
    ASSERT_EQ(qdIn('C', "X", {"!"}).code, 0);
    EXPECT_EQ(box.cwd(), box.host('C', "C"));
    EXPECT_EQ(qdIn('C', "C", {"!"}).code, 6);
}

TEST_F(HistoryRuns, TwoSemicolonsGoToTheSecondEntry) {
    plant(0, "C:\\QDDIRS.DAT", {"C:\\A", "C:\\B", "C:\\C"});
    ::Run r = qdIn('C', "X", {";;"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(box.cwd(), box.host('C', "B"));
    EXPECT_EQ(history(), (List{"C:\\X", "C:\\A", "C:\\C"}));
}

TEST_F(HistoryRuns, SelectionsOutsideTheHistoryStayPut) {
    List stored{"C:\\A", "C:\\B", "C:\\C"};
    for (const char *arg : {";0", ";9", ";;;;"}) {
        plant(0, "C:\\QDDIRS.DAT", stored);
        ::Run r = qdIn('C', "X", {arg});
        EXPECT_EQ(r.code, 0) << arg;
        EXPECT_EQ(r.out, "") << arg;
        EXPECT_EQ(box.cwd(), box.host('C', "X")) << arg;
        EXPECT_EQ(history(), stored) << arg;
    }
    plant(0);
    ::Run r = qdIn('C', "X", {";"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(box.cwd(), box.host('C', "X"));
    EXPECT_EQ(history(), List{});
}

TEST_F(HistoryRuns, AStoredEntryEqualToTheCurrentDirectory) {
    plant(0, "C:\\QDDIRS.DAT", {"C:\\X", "C:\\A", "C:\\B"});
    ::Run r = qdIn('C', "X", {});
    EXPECT_EQ(r.out, status("c:/x", {"c:/a", "c:/b"}));
    r = qdIn('C', "X", {";"});
    EXPECT_EQ(box.cwd(), box.host('C', "A"));
    EXPECT_EQ(history(), (List{"C:\\X", "C:\\B"}));
}

TEST_F(HistoryRuns, OrdinaryMovesRecordAndAMoveToTheStartDoesNot) {
    plant(0, "C:\\QDDIRS.DAT", {"C:\\A"});
    ASSERT_EQ(qdIn('C', "X", {"..\\b"}).code, 0);
    EXPECT_EQ(history(), (List{"C:\\X", "C:\\A"}));
    ASSERT_EQ(qdIn('C', "B", {"."}).code, 0);  // the start directory itself
    EXPECT_EQ(history(), (List{"C:\\X", "C:\\A"}));
    ASSERT_EQ(qdIn('C', "B", {"\\a"}).code, 0);
    EXPECT_EQ(history(), (List{"C:\\B", "C:\\X"}));
    ASSERT_EQ(qdIn('C', "A", {"c:\\nosuch"}).code, 3);  // a failed move records nothing
    EXPECT_EQ(history(), (List{"C:\\B", "C:\\X"}));
}

// As many 8-character components as fit the path limit (seven, a
// 62-character DOS path on DOS): about the longest that a start directory
// holds.  Each k gives other names.
std::string deepPath(int k) { return levelNames(FIT_LEVELS, "DEEP" + std::string(1, char('A' + k)), 0); }
std::string dosForm(const std::string &host) {
    std::string s = "C:\\" + host;
    for (char &ch : s)
        if (ch == '/') ch = '\\';
    return s;
}

// The numbers in the comments are DOS's: strings of 66 bytes in areas of 133.
TEST_F(HistoryRuns, LongestPathsKeepBothListsInsideTheirAreas) {
    const size_t bytes = dosForm(deepPath(0)).size() + 1;  // 66
    const size_t fit = (COMPANION_LIST_SIZE - 1) / bytes;   // 2: they end at 132 exactly
    std::vector<std::string> p;
    for (size_t k = 0; k <= fit; k++) {
        p.push_back(deepPath(int(k)));
        box.mkdirs('C', p.back());
    }
    plant(0);
    // fit strings end the list inside the area; one more falls off.
    for (size_t k = 0; k < fit; k++) ASSERT_EQ(qdIn('C', p[k], {"\\" + p[k + 1]}).code, 0);
    List expected;
    for (size_t k = fit; k-- > 0;) expected.push_back(dosForm(p[k]));
    EXPECT_EQ(history(), expected);
    ASSERT_EQ(qdIn('C', p[fit], {"\\"}).code, 0);
    expected.clear();
    for (size_t k = fit + 1; k-- > 1;) expected.push_back(dosForm(p[k]));
    EXPECT_EQ(history(), expected);
    ASSERT_EQ(qdIn('C', "", {"\\" + p[0]}).code, 0);
    // Behind "C:\" (4 bytes) only as many fit as end by the last offset.
    expected.insert(expected.begin(), "C:\\");
    expected.resize(1 + (COMPANION_LIST_SIZE - 1 - 4) / bytes);  // 4 + 66 + 66 would end at 136
    EXPECT_EQ(history(), expected);

    // The stack takes fit of them; the next push is refused with exit 7
    // after the move, and neither list changes.
    List stacked;
    for (size_t k = 0; k < fit; k++) {
        ASSERT_EQ(qdIn('C', p[k], {"!", "\\"}).code, 0);
        stacked.push_back(dosForm(p[k]));
    }
    EXPECT_EQ(stack(), stacked);
    List before = history();
    ::Run r = qdIn('C', p[fit], {"!", "\\"});
    EXPECT_EQ(r.code, 7);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(box.cwd(), box.host('C'));
    EXPECT_EQ(stack(), stacked);
    EXPECT_EQ(history(), before);
}

TEST_F(HistoryRuns, TheDeepestDirectoryIsNeverRecordedCut) {
    // 7-character components up to the path limit exactly (eight: 63
    // characters, as deep as DOS goes).
    std::string host;
    for (size_t i = 0; i < (PATH_LIMIT + 1) / 8; i++) host += (i ? "/" : "") + std::string(7, char('A' + i % 26));
    ASSERT_EQ(host.size(), PATH_LIMIT);
    box.mkdirs('C', host);
    std::string full = dosForm(host);
    plant(0, "C:\\QDDIRS.DAT", {"C:\\A"});
    ::Run r = qdIn('C', host, {"\\"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(box.cwd(), box.host('C'));
    // The whole directory is recorded, never a cut form of it.
    EXPECT_EQ(history(), (List{full, "C:\\A"}));
    r = qdIn('C', host, {"!", "\\"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(stack(), (List{full}));
}

TEST_F(HistoryRuns, PushLimitIsTheLastOffset) {
    // Stacked: "C:\A" (5 bytes) and a string of 3 + n characters; the start
    // directory C:\WORK\DEEP takes 13 bytes more.
    const size_t last = COMPANION_LIST_SIZE - 1;  // 132 on DOS
    struct Case {
        size_t nameLength;
        int code;
    } cases[] = {{last - 22, 0}, {last - 21, 7}};  // the new final NUL at 132, at 133
    for (const Case &c : cases) {
        std::string stored = "D:\\" + std::string(c.nameLength, 'S');
        plant(0, "C:\\QDDIRS.DAT", {"C:\\A"}, {"C:\\A", stored});
        ::Run r = qdIn('C', "WORK/DEEP", {"!", "\\x"});
        size_t finalNul = 5 + stored.size() + 1 + 12 + 1;  // "C:\A", stored, "C:\WORK\DEEP"
        EXPECT_EQ(finalNul, c.code == 0 ? last : last + 1);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(box.cwd(), box.host('C', "X"));
        EXPECT_EQ(history(), (List{"C:\\A"}));  // "!" moves never touch the history
        List expected{"C:\\A", stored};
        if (c.code == 0) expected.push_back("C:\\WORK\\DEEP");
        EXPECT_EQ(stack(), expected);
    }
}

TEST_F(HistoryRuns, ThreePushesThenThreePops) {
    plant(0, "C:\\QDDIRS.DAT", {"C:\\B"});
    ASSERT_EQ(qdIn('C', "A", {"!", "\\x"}).code, 0);
    ASSERT_EQ(qdIn('C', "X", {"!", "..\\c"}).code, 0);
    ASSERT_EQ(qdIn('C', "C", {"!", "\\work\\deep"}).code, 0);
    EXPECT_EQ(stack(), (List{"C:\\A", "C:\\X", "C:\\C"}));
    const char *back[] = {"C", "X", "A"};
    for (const char *dir : back) {
        ::Run r = qdIn('C', "WORK/DEEP", {"!"});
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(box.cwd(), box.host('C', dir));
    }
    EXPECT_EQ(stack(), List{});
    ::Run r = qdIn('C', "WORK/DEEP", {"!"});
    EXPECT_EQ(r.code, 6);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(box.cwd(), box.host('C', "WORK/DEEP"));
    EXPECT_EQ(history(), (List{"C:\\B"}));
}

TEST_F(HistoryRuns, BangDetails) {
    plant(0, "C:\\QDDIRS.DAT", {"C:\\B"}, {"Q:\\GONE"});
    // A pop whose move fails leaves the entry removed.
    ::Run r = box.qd({"!"});
    EXPECT_EQ(r.out, "Q: is an invalid drive.\n");
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(stack(), List{});
    // After "!" an argument beginning with ';' is a target; "!x" is a target.
    box.drive('E');
    box.mkdirs('E', ";s");
    box.mkdirs('C', "!X");
    r = qdIn('E', "", {"!", ";s"});
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(box.cwd(), box.host('E', ";s"));
    EXPECT_EQ(stack(), (List{"E:\\"}));
    plant(0, "C:\\QDDIRS.DAT", {"C:\\B"}, {"C:\\"});
    r = box.qd({"!x"});
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(box.cwd(), box.host('C', "!X"));
    EXPECT_EQ(stack(), (List{"C:\\"}));
    // "! ." stays put but still pushes the start directory.
    r = qdIn('C', "A", {"!", "."});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(stack(), (List{"C:\\", "C:\\A"}));
    EXPECT_EQ(history(), (List{"C:\\", "C:\\B"}));
}

}  // namespace
}  // namespace front
