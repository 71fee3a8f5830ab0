// Runs that could not see or do everything: a scan short of descriptors or
// met by unreadable directories, a removal that left part of its tree, and
// a structure file whose chain of sections does not read.  None may report
// success over a database that no longer matches the disk.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "maintain_fixture.h"

namespace {

bool has(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

// Every file and directory below dir, one a line, sorted.
std::string treeOf(const std::string &dir) {
    std::string out;
    FILE *p = popen(("cd '" + dir + "' && find . | LC_ALL=C sort").c_str(), "r");
    char buf[4096];
    size_t n;
    while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    if (p) pclose(p);
    return out;
}

class Incomplete : public MaintainBox {
protected:
    // qd run with at most limit descriptors (0: as the test runs).
    ::Run limited(int limit, const std::vector<std::string> &args) {
        if (limit == 0) return box.qd(args);
        std::vector<std::string> shell = {"-c", "ulimit -n " + std::to_string(limit) +
                                                    " && exec \"$0\" \"$@\"",
                                          QD_BINARY};
        shell.insert(shell.end(), args.begin(), args.end());
        return runProgram("/bin/sh", shell, box.environment(), box.where(), box.root);
    }

    // qd run as a user whom permissions bind: root without the capabilities
    // that pass over them.
    ::Run bound(const std::vector<std::string> &args) {
        if (geteuid() != 0) return box.qd(args);
        std::vector<std::string> line = {"--bounding-set", "-dac_override,-dac_read_search", "--",
                                         QD_BINARY};
        line.insert(line.end(), args.begin(), args.end());
        return runProgram("/usr/bin/setpriv", line, box.environment(), box.where(), box.root);
    }

    // Drive C with TREE: six levels of two directories below it, a file in
    // each of the deepest, and KEEP beside it.
    void layTree() {
        useDriveC("short");
        std::vector<std::string> level = {"TREE"};
        for (int depth = 0; depth < 6; depth++) {
            std::vector<std::string> below;
            for (const std::string &dir : level)
                for (const char *name : {"/A", "/B"}) below.push_back(dir + name);
            level = below;
        }
        for (const std::string &dir : level) {
            box.mkdirs('C', dir);
            box.file('C', dir + "/F.TXT", "x");
        }
        box.mkdirs('C', "KEEP");
    }
};

// With few descriptors a scan cannot open the deeper directories.  It must
// say so and keep the file it would have replaced (with no file it writes
// what it saw, still with 2), and an add or a removal whose scan cannot
// see the whole tree changes neither the file nor the disk.  With enough
// descriptors each command does its whole work.
TEST_F(Incomplete, TooFewDescriptorsNeverCutTheDatabase) {
    layTree();
    ASSERT_EQ(box.qd({"@c"}).code, 0);
    const std::string whole = bytes();
    const std::string disk = treeOf(box.host('C'));
    const std::string told = "Unable to read ";
    int cut = 0;
    int cutAt = 0;
    for (int limit : {8, 9, 10, 11, 12, 13, 14, 16, 0}) {
        SCOPED_TRACE("ulimit -n " + std::to_string(limit));
        ::Run scan = limited(limit, {"@"});
        EXPECT_EQ(bytes(), whole) << scan.out << scan.err;
        if (scan.code == 0) {
            EXPECT_FALSE(has(scan.out, told));
            EXPECT_EQ(scan.err, "");
        } else if (has(scan.out, told)) {
            cut++;
            EXPECT_EQ(scan.code, 2);
            EXPECT_TRUE(has(scan.out, " directories: the scan is incomplete.\nThe old \"c:/qddirs.dat\""
                                      " is kept.\n"))
                << scan.out;
            EXPECT_TRUE(has(scan.err, "(Too many open files), such as\n    " + box.host('C', "TREE")))
                << scan.err;
            if (!cutAt) {
                // Without an old file the scan writes what it saw, and
                // still says so.
                cutAt = limit;
                ::Run first = limited(limit, {"#new", "@c"});
                EXPECT_EQ(first.code, 2);
                EXPECT_TRUE(has(first.out, told)) << first.out;
                StructureCheck written = checkStructure(readWhole(box.host('C', "QDDIRS.NEW")));
                EXPECT_EQ(written.error, "");
                EXPECT_GT(written.entriesOf('C').size(), 0u);
                EXPECT_LT(written.entriesOf('C').size(), checkStructure(whole).entriesOf('C').size());
                unlink(box.host('C', "QDDIRS.NEW").c_str());
            }
        }

        ::Run add = limited(limit, {"+\\tree"});
        EXPECT_EQ(bytes(), whole) << add.out;
        if (has(add.out, told)) {
            EXPECT_EQ(add.code, 2);
            EXPECT_TRUE(has(add.out, "The old \"c:/qddirs.dat\" is kept.\n")) << add.out;
        }

        ::Run removal = limited(limit, {"-\\tree"});
        if (removal.code == 0) {
            EXPECT_EQ(limit, 0) << removal.out;
            EXPECT_FALSE(exists(box.host('C', "TREE")));
            EXPECT_EQ(structure().entriesOf('C'), (Entries{"KEEP"}));
        } else {
            EXPECT_EQ(bytes(), whole) << removal.out;
            EXPECT_EQ(treeOf(box.host('C')), disk) << removal.out;
            if (has(removal.out, told)) {
                EXPECT_EQ(removal.code, 5);
                EXPECT_TRUE(has(removal.out, "Unable to remove \"C:\\tree\".\n")) << removal.out;
            }
        }
    }
    EXPECT_GE(cut, 2) << "no limit cut the scan short";
}

// With little memory a scan's listings, its read-ahead workers, its
// entries or the update of a section run short at one point or another.  Each run
// either does its whole work or says what ran out, ends with 2 and keeps
// the file byte for byte; none aborts or leaves its temporary file.
TEST_F(Incomplete, LittleMemoryNeverCutsTheDatabase) {
    useDriveC("short");
    for (int a = 0; a < 40; a++)
        for (int b = 0; b < 50; b++)
            box.mkdirs('C', "TREE" + std::to_string(a) + "/SUBDIR" + std::to_string(b) + ".LNG");
    ASSERT_EQ(box.qd({"@c"}).code, 0);
    const std::string whole = bytes();
    auto limited = [&](int megabytes, const char *command) {
        std::vector<std::string> shell = {"-c",
                                          "ulimit -v " + std::to_string(megabytes << 10) +
                                              " && exec \"$0\" \"$@\"",
                                          QD_BINARY, command};
        return runProgram("/bin/sh", shell, box.environment(), box.where(), box.root);
    };
    // A sanitizer's runtime or an emulator that runs qd needs more room than
    // the smallest limit leaves before qd itself starts: it ends without a
    // word on standard output and not by a signal.
    ::Run probe = limited(8, "@");
    if (probe.out.empty() && probe.code != 0 && probe.code != 2 && probe.code < 128)
        GTEST_SKIP() << "qd cannot start in 8 MB of address space here: " << probe.err;
    // Where memory runs out first depends on the machine and on the threads'
    // timing, so no limit is bound to cut the scan: every one must hold.
    for (int megabytes = 8; megabytes <= 64; megabytes += 2) {
        for (const char *command : {"@", "+"}) {
            SCOPED_TRACE("ulimit -v of " + std::to_string(megabytes) + " MB, qd " + command);
            ::Run r = limited(megabytes, command);
            EXPECT_TRUE(bytes() == whole) << r.out << r.err;
            EXPECT_FALSE(exists(temporaryPath()));
            if (r.code == 0) continue;
            EXPECT_EQ(r.code, 2) << r.out << r.err;
            EXPECT_TRUE(has(r.err, "(Cannot allocate memory)") || has(r.err, "qd: out of memory") ||
                        has(r.out, "Not enough memory for more directories") ||
                        has(r.out, "Not enough memory to update \"c:/qddirs.dat\".\n"))
                << r.out << r.err;
            unlink(temporaryPath().c_str());
        }
    }
}

// Directories that may not be read are left out as find leaves them out:
// the scan writes its file, names how many on standard error, and ends
// well.  One that may be entered but not listed is recorded itself.
TEST_F(Incomplete, UnreadableDirectoriesAreLeftOutAndCounted) {
    useDriveC("short");
    box.mkdirs('C', "OPEN/SUB");
    box.mkdirs('C', "SHUT/SUB");
    box.mkdirs('C', "BLIND/SUB");
    chmod(box.host('C', "SHUT").c_str(), 0);
    chmod(box.host('C', "BLIND").c_str(), 0311);  // searched, not read
    ::Run r = bound({"@c"});
    chmod(box.host('C', "SHUT").c_str(), 0755);
    chmod(box.host('C', "BLIND").c_str(), 0755);
    EXPECT_EQ(r.out, "Creating \"c:/qddirs.dat\".\nDrive C has 3 directories.\n");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "qd: the scan left out 2 directories that may not be read, such as\n    " +
                         box.host('C', "BLIND") + "\n");
    EXPECT_EQ(structure().entriesOf('C'), (Entries{"BLIND", "OPEN", "SUB/OPEN"}));
}

// A removal that could not delete everything says so, ends with 5, and
// the file lists every directory still on disk, no more and no less.
TEST_F(Incomplete, ARemovalThatLeftPartOfItsTreeKeepsThatPart) {
    useDriveC("short");
    box.mkdirs('C', "TREE/A/X");
    box.mkdirs('C', "TREE/B/E/H");
    box.mkdirs('C', "TREE/C");
    box.mkdirs('C', "KEEP");
    box.file('C', "TREE/A/X/G.TXT", "x");
    box.file('C', "TREE/B/E/H/F.TXT", "x");
    // The files of TREE/B/E/H may not be deleted, so it and its parents stay.
    chmod(box.host('C', "TREE/B/E/H").c_str(), 0555);
    ASSERT_EQ(box.qd({"@c"}).code, 0);
    ::Run r = bound({"-\\tree"});
    chmod(box.host('C', "TREE/B/E/H").c_str(), 0755);
    EXPECT_EQ(r.out, "Unable to remove \"C:\\tree\".\n");
    EXPECT_EQ(r.code, 5);
    EXPECT_EQ(treeOf(box.host('C', "TREE")), ".\n./B\n./B/E\n./B/E/H\n./B/E/H/F.TXT\n");
    EXPECT_EQ(structure().entriesOf('C'), (Entries{"B/TREE", "E/B/TREE", "H/E/B/TREE", "KEEP", "TREE"}));
    EXPECT_FALSE(exists(temporaryPath()));
}

// On a write-protected disk a removal deletes nothing: the file stays
// byte for byte, as the tree does.
TEST_F(Incomplete, ARemovalOnAWriteProtectedDiskChangesNothing) {
    useDriveC();
    box.drive('D', "readonly");
    box.mkdirs('D', "DOCS/OLD");
    box.file('D', "DOCS/F.TXT", "x");
    plant({{'C', {}}, {'D', {"DOCS", "OLD/DOCS"}}});
    const std::string before = bytes();
    for (const char *target : {"-d:\\docs", "-d:\\docs\\old"}) {
        ::Run r = run({target});
        EXPECT_EQ(r.code, 5) << target;
        EXPECT_TRUE(has(r.out, "Unable to remove \"D:\\DOCS")) << r.out;
        EXPECT_EQ(bytes(), before) << target;
        EXPECT_TRUE(exists(box.host('D', "DOCS/OLD")));
    }
}

// A file whose chain of sections does not read to its end is refused by
// the commands that rewrite one section, before anything changes; a search
// keeps what it finds and says once that the file is damaged.
TEST_F(Incomplete, ADamagedFileIsNamedAndNotUpdated) {
    useDriveC();
    box.drive('D');
    box.drive('E');
    box.mkdirs('C', "DOS");
    box.mkdirs('C', "WORK/X");
    box.mkdirs('D', "GAMES");
    plant({{'C', {"DOS", "WORK", "X/WORK"}}, {'D', {"GAMES"}}});
    const std::string good = bytes();
    const uint32_t d = structure().sections[1].start;
    auto offset = [](uint32_t v) { return std::string{char(v & 0xFF), char(v >> 8), 0, 0}; };
    struct Case {
        const char *name;
        std::string bytes;
    } cases[] = {
        {"a chain that runs in a circle", std::string(good).replace(d + 1, 4, offset(d))},
        {"a next offset past the end", std::string(good).replace(1, 4, offset(uint32_t(good.size()) + 9))},
        {"garbage behind the last section", good + "C\1\2\3"},
        {"a section cut short", good.substr(0, good.size() - 3)},
        {"a drive byte that is no letter", std::string(good).replace(d, 1, "?")},
        {"a file of one byte", "x"},
    };
    const std::string refusal =
        "Unable to update \"c:/QDDIRS.DAT\": the file is damaged; rebuild it with qd @.\n";
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        for (const char *command : {"+\\work", "-\\work", "--\\work", "+e:\\"}) {
            writeWhole(filePath(), k.bytes);
            ::Run r = box.qd({command});
            EXPECT_EQ(r.out, "") << command;
            EXPECT_EQ(r.err, refusal) << command;
            EXPECT_EQ(r.code, 2) << command;
            EXPECT_TRUE(bytes() == k.bytes) << command;
            EXPECT_TRUE(exists(box.host('C', "WORK/X"))) << command;
            EXPECT_FALSE(exists(temporaryPath())) << command;
        }
        ::Run search = box.qd({"0,games"});
        EXPECT_EQ(search.err, "The file \"c:/QDDIRS.DAT\" is damaged; rebuild it with qd @.\n");
        EXPECT_EQ(box.qd({"x"}, box.host('C')).code, k.bytes.size() > 1 ? 0 : 3)
            << "what can be read is found";
        if (k.bytes.size() == 1) continue;
        // A rescan rebuilds it from the drives that its chain still names.
        ::Run rescan = box.qd({"@"});
        EXPECT_EQ(rescan.err, "");
        EXPECT_EQ(structure().error, "");
    }
    writeWhole(filePath(), good);
    ::Run intact = box.qd({"0,games"});
    EXPECT_EQ(intact.out, " 1 = d:/GAMES\n");
    EXPECT_EQ(intact.err, "");
}

}  // namespace
