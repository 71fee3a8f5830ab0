// The long names that runs keep for the next ones: the answers are always
// those a fresh read of the disk gives, whatever changed since, and a file
// that is damaged or not the user's own is never believed.
#include <gtest/gtest.h>
#include <stdio.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "harness.h"
#include "host_start.h"
#include "platform/hosted/host.h"
#include "platform/policies.h"
#include "platform/services.h"

namespace {

// The long paths asked for, in this order: enough of them that worker
// threads find them ahead, the four that the changes below are about last.
std::vector<std::string> longPaths() {
    std::vector<std::string> paths;
    for (int project = 1; project <= 2; project++)
        for (int part = 1; part <= 6; part++)
            for (int item = 1; item <= 3; item++)
                paths.push_back("C:\\Sigma Project " + std::to_string(project) + "\\Part " +
                                std::to_string(part) + "\\Item Alpha " + std::to_string(item));
    for (const char *p : {"C:\\Sigma Project 2\\Alpha Parts", "C:\\Sigma Project 1", "C:\\Tools",
                          "C:\\Sigma Project 2\\Alpha Part"})
        paths.push_back(p);
    return paths;
}

class KeptNames : public ::testing::Test {
protected:
    Sandbox box;
    std::vector<std::string> shortPaths;
    long listed = 0;  // directories the last run listed
    long ahead = 0;   // long paths the workers of the last run found

    void SetUp() override {
        hostTest.keptNamesMargin = 20 * 1000 * 1000;  // 20 ms, waited for below
        box.drive('C');
        for (const char *p : {"Sigma Project 1/Alpha Part", "Sigma Project 2/Alpha Part",
                              "Sigma Project 2/Alpha Parts", "Tools"})
            box.mkdirs('C', p);
        for (const std::string &p : longPaths()) {
            std::string host = p.substr(3);
            std::replace(host.begin(), host.end(), '\\', '/');
            box.mkdirs('C', host);
        }
        age();
        ASSERT_EQ(startHosted(box.drives, box.runtime, box.root), 0);
        char full[260];
        for (const std::string &p : longPaths()) {
            ASSERT_FALSE(dosLongFullPath(1, p.c_str(), full).carry) << p;
            shortPaths.push_back(full);
        }
        hostFinish();
    }
    void TearDown() override { hostTest.keptNamesMargin = 3000000000LL; }

    // Lets the tree grow older than the margin.
    static void age() {
        struct timespec pause = {0, 60 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }

    std::string file() const { return box.runtime + "/longnames"; }

    // The entry of short path "C:\A\B" as the structure file holds it,
    // "B/A".
    static std::string entryOf(const std::string &shortPath) {
        std::string entry;
        for (size_t end = shortPath.size(), cut; end > 3; end = cut) {
            cut = shortPath.rfind('\\', end - 1);
            if (!entry.empty()) entry += '/';
            entry += shortPath.substr(cut + 1, end - cut - 1);
        }
        return entry;
    }

    // Tells the short paths' entries ahead, as a listing tells its matches,
    // so that workers find their long forms.
    void tellAhead() {
        for (const std::string &p : shortPaths) dosHintLongEntry(p[0], entryOf(p).c_str());
    }

    // The long forms of the short paths ("-" where there is none), as a
    // listing finds them: an answer found ahead when there is one, else
    // asked for.
    std::vector<std::string> formsOf(bool toldAhead) {
        std::vector<std::string> forms;
        for (const std::string &p : shortPaths) {
            char full[260];
            bool told = toldAhead && dosToldLongPath(p[0], entryOf(p).c_str(), full);
            forms.push_back(told || !dosLongFullPath(2, p.c_str(), full).carry ? full : "-");
        }
        return forms;
    }

    // One run's long forms of the short paths, told ahead or not.
    std::vector<std::string> run(bool toldAhead = true) {
        EXPECT_EQ(startHosted(box.drives, box.runtime, box.root), 0);
        if (toldAhead) tellAhead();
        std::vector<std::string> forms = formsOf(toldAhead);
        hostFinish();  // workers' counts are added as they end
        listed = hostCounters.directoryListings;
        ahead = hostCounters.answeredAhead;
        return forms;
    }

    // What a fresh read gives: a run of the main thread alone without the
    // kept names, which are put back afterwards as they were.
    std::vector<std::string> fresh() {
        std::string kept = readWhole(file());
        unlink(file().c_str());
        std::vector<std::string> forms = run(false);
        writeWhole(file(), kept);
        chmod(file().c_str(), 0600);
        return forms;
    }
};

// Where the system starts no worker thread, the main thread finds every
// long form itself, the same ones.
TEST_F(KeptNames, AreFoundWithoutWorkersWhenNoThreadStarts) {
    std::vector<std::string> before = run();  // lists and keeps
    ASSERT_EQ(before, longPaths());
    hostTest.refuseThreads = true;
    std::vector<std::string> alone = run();
    hostTest.refuseThreads = false;
    EXPECT_EQ(alone, before);
    EXPECT_EQ(ahead, 0);
    EXPECT_EQ(listed, 0) << "from the kept names";
}

TEST_F(KeptNames, AreUsedUntilTheDirectoryChanges) {
    std::vector<std::string> before = run();  // lists and keeps
    ASSERT_EQ(before, longPaths());
    EXPECT_EQ(before, run());
    EXPECT_EQ(listed, 0) << "the second run reads the kept names";
    if (platformWorksAhead()) EXPECT_EQ(ahead, long(before.size())) << "workers found them all";
    EXPECT_EQ(before, run(false));
    EXPECT_EQ(listed, 0) << "so does the main thread alone";

    struct Case {
        const char *what;
        std::function<void(const std::string &)> change;  // given drive C's folder
    } cases[] = {
        {"a sibling renamed moves an alias",
         [](const std::string &c) { rename((c + "/Sigma Project 1").c_str(), (c + "/Zeta Project 1").c_str()); }},
        {"a sibling with the same first six letters",
         [](const std::string &c) { mkdir((c + "/Sigma Proj 0").c_str(), 0755); }},
        {"a sibling of the match, deeper down",
         [](const std::string &c) { mkdir((c + "/Sigma Project 2/Alpha Pa").c_str(), 0755); }},
        {"a sibling in a directory met late in the run",
         [](const std::string &c) { mkdir((c + "/Sigma Project 2/Part 6/Item Al").c_str(), 0755); }},
        {"a match renamed in a directory met late in the run",
         [](const std::string &c) {
             rename((c + "/Sigma Project 2/Part 5/Item Alpha 2").c_str(), (c + "/Sigma Project 2/Part 5/Item Alpha 9").c_str());
         }},
        {"the match renamed",
         [](const std::string &c) {
             rename((c + "/Sigma Project 2/Alpha Parts").c_str(), (c + "/Sigma Project 2/Alpha Partz").c_str());
         }},
        {"the match removed",
         [](const std::string &c) { rmdir((c + "/Sigma Project 2/Alpha Parts").c_str()); }},
        {"an ancestor renamed",
         [](const std::string &c) { rename((c + "/Sigma Project 2").c_str(), (c + "/Sigma Project 3").c_str()); }},
        {"an ancestor made again with other contents",
         [](const std::string &c) {
             rmdir((c + "/Sigma Project 2/Alpha Parts").c_str());
             rmdir((c + "/Sigma Project 2/Alpha Part").c_str());
             rmdir((c + "/Sigma Project 2").c_str());
             mkdir((c + "/Sigma Project 2").c_str(), 0755);
             mkdir((c + "/Sigma Project 2/Alpha Parts Extra").c_str(), 0755);
         }},
    };
    std::string drive = box.host('C');
    for (auto &c : cases) {
        std::string saved = box.root + "/saved";
        ASSERT_EQ(system(("rm -rf '" + saved + "' && cp -a '" + drive + "' '" + saved + "'").c_str()), 0);
        std::vector<std::string> kept = run();  // the names are kept, now for this tree
        c.change(drive);
        std::vector<std::string> after = run();
        EXPECT_EQ(after, fresh()) << c.what;
        EXPECT_EQ(run(false), after) << c.what << ", the main thread alone";
        EXPECT_NE(after, kept) << c.what << ": the change shows";
        // The next case starts from the first tree, older than the margin.
        ASSERT_EQ(system(("rm -rf '" + drive + "' && mv '" + saved + "' '" + drive + "'").c_str()), 0);
        age();
    }
}

// A move by a short path, and the current directory taken up at the start
// of a run (from the state, or from the folder the shell is in), read the
// kept names instead of the parents' listings while they hold; once a
// parent changed, each is what that parent's listing gives.
// A listing tells its matches by their entries ("ITEMAL~1/PART1/SIGMAP~1")
// and takes the answers in the same order: each is the long form of the
// entry's path, an entry with an empty component (a damaged file's) has
// none, and an entry asked out of turn is answered the full way without
// taking the turn of the one told.
TEST_F(KeptNames, MatchesToldByTheirEntriesAreAnsweredInTheirOrder) {
    ASSERT_EQ(run(), longPaths());  // lists and keeps
    struct Told {
        std::string entry;
        std::string answer;  // "-": none
    };
    std::vector<Told> told;
    for (size_t k = 0; k < shortPaths.size(); k++) {
        std::string entry = entryOf(shortPaths[k]);
        told.push_back({entry, longPaths()[k]});
        if (k == 20) {
            told.push_back({"ITEMAL~1//SIGMAP~1", "-"});
            told.push_back({"/" + entry, "-"});
            told.push_back({entry + "/", "-"});
        }
    }
    ASSERT_EQ(startHosted(box.drives, box.runtime, box.root), 0);
    for (const Told &t : told) dosHintLongEntry('C', t.entry.c_str());
    char full[4096];
    EXPECT_FALSE(dosToldLongPath('C', "TOOLS", full)) << "not the next one told";
    EXPECT_FALSE(dosToldLongPath('D', told[0].entry.c_str(), full)) << "not on its drive";
    for (const Told &t : told) {
        bool answered = dosToldLongPath('C', t.entry.c_str(), full);
        EXPECT_EQ(answered ? std::string(full) : "-", platformWorksAhead() ? t.answer : "-") << t.entry;
    }
    hostFinish();
    EXPECT_EQ(hostCounters.directoryListings, 0) << "from the kept names";
}

TEST_F(KeptNames, AMoveAndTheCurrentDirectoryListNoParentWhileTheyHold) {
    run();  // lists and keeps
    const std::string part = shortPaths.back();                   // ...\Alpha Part
    const std::string parts = shortPaths[shortPaths.size() - 4];  // ...\Alpha Parts
    const std::string inPart = box.host('C', "Sigma Project 2/Alpha Part");
    char here[260];
    // Where a run is, as a short path, and how many directories it listed.
    auto at = [&](long &listings) {
        EXPECT_FALSE(dosCurrentDir(0, here).carry);
        listings = hostCounters.directoryListings;
        return "C:\\" + std::string(here);
    };
    long listings;
    ASSERT_EQ(startHosted(box.drives, box.runtime, box.root), 0);
    ASSERT_FALSE(dosChangeDir(parts.c_str()).carry);
    EXPECT_EQ(at(listings), parts);
    EXPECT_EQ(listings, 0);
    ASSERT_FALSE(dosChangeDir(part.c_str()).carry);
    EXPECT_EQ(at(listings), part);
    EXPECT_EQ(listings, 0);
    hostFinish();
    for (const std::string &cwd : {box.root, inPart}) {
        SCOPED_TRACE(cwd);
        ASSERT_EQ(startHosted(box.drives, box.runtime, cwd), 0);
        EXPECT_EQ(at(listings), part);
        EXPECT_EQ(listings, 0);
        hostFinish();
    }

    // A new sibling that sorts first takes Alpha Part's alias and moves it
    // on: the move by the old alias enters the newcomer, and Alpha Part
    // has its new alias, as the listing gives them.
    ASSERT_EQ(mkdir(box.host('C', "Sigma Project 2/Alpha Pa").c_str(), 0755), 0);
    age();
    ASSERT_EQ(startHosted(box.drives, box.runtime, inPart), 0);
    char moved[260];
    ASSERT_FALSE(dosLongFullPath(1, "C:\\Sigma Project 2\\Alpha Part", moved).carry);
    ASSERT_NE(std::string(moved), part);
    EXPECT_EQ(at(listings), moved);
    EXPECT_GT(listings, 0);
    ASSERT_FALSE(dosChangeDir(part.c_str()).carry);
    char full[260];
    ASSERT_FALSE(dosLongFullPath(2, (at(listings)).c_str(), full).carry);
    EXPECT_EQ(std::string(full), "C:\\Sigma Project 2\\Alpha Pa");
    hostFinish();
    ASSERT_EQ(rmdir(box.host('C', "Sigma Project 2/Alpha Pa").c_str()), 0);
}

// A directory that changed shortly before the run is listed, never kept:
// a change in the same tick of the clock would leave its times as they were.
TEST_F(KeptNames, AreNotKeptForADirectoryThatJustChanged) {
    unlink(file().c_str());
    hostTest.keptNamesMargin = 3600LL * 1000000000;
    run();
    EXPECT_GT(listed, 0);
    EXPECT_NE(access(file().c_str(), F_OK), 0);
}

// A listing cut short by a failing read is used for the run, never kept.
TEST_F(KeptNames, AreNotKeptFromAFailedRead) {
    unlink(file().c_str());
    hostTest.failListingReads = true;
    run();
    hostTest.failListingReads = false;
    EXPECT_GT(listed, 0);
    EXPECT_NE(access(file().c_str(), F_OK), 0);
    EXPECT_EQ(run(), longPaths());
    EXPECT_GT(listed, 0) << "read again, not taken from the failed run";
}

// The file cut short while a run reads it (truncate by hand, another
// program) leaves the run with what it read: the answers stay right, on
// the main thread and on the workers, and nothing ends the run.  Each run
// is made in a child process, so that a run killed by a signal fails the
// case instead of the whole suite.
TEST_F(KeptNames, AFileCutDuringARunChangesNoAnswer) {
    ASSERT_EQ(run(), longPaths());  // lists and keeps
    const std::string kept = readWhole(file());
    for (bool toldAhead : {false, true}) {
        SCOPED_TRACE(toldAhead ? "told ahead, found by the workers" : "asked one by one");
        writeWhole(file(), kept);
        chmod(file().c_str(), 0600);
        fflush(nullptr);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (startHosted(box.drives, box.runtime, box.root) != 0) _exit(2);
            char full[260];
            if (toldAhead)
                tellAhead();
            else if (dosLongFullPath(2, shortPaths[0].c_str(), full).carry)  // reads the file
                _exit(3);
            if (truncate(file().c_str(), 0) != 0) _exit(4);
            std::vector<std::string> forms = formsOf(toldAhead);
            hostFinish();
            _exit(forms == longPaths() ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_FALSE(WIFSIGNALED(status)) << "ended by signal " << WTERMSIG(status);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "exit status " << WEXITSTATUS(status) << " (1: a wrong long path)";
    }
    // A bus error on any other mapping still ends the process, as it would
    // have without the run.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        alarm(10);  // a handler that swallowed it would fault for ever
        if (startHosted(box.drives, box.runtime, box.root) != 0) _exit(2);
        char full[260];
        if (dosLongFullPath(2, shortPaths[0].c_str(), full).carry) _exit(3);
        std::string other = box.root + "/other";
        writeWhole(other, std::string(65536, 'x'));
        int fd = open(other.c_str(), O_RDONLY);
        const char *at = static_cast<const char *>(mmap(nullptr, 65536, PROT_READ, MAP_PRIVATE, fd, 0));
        if (at == MAP_FAILED || truncate(other.c_str(), 0) != 0) _exit(4);
        _exit(at[4096] == 'x' ? 5 : 6);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // By the signal, or by a sanitizer that reports it and exits.
    bool ended = WIFSIGNALED(status) ? WTERMSIG(status) == SIGBUS : WEXITSTATUS(status) > 6;
    EXPECT_TRUE(ended) << (WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                               : "exit " + std::to_string(WEXITSTATUS(status)));
}

// Each kind of damage gives the answers of a fresh read; a file that is not
// the user's own regular file is neither read nor replaced.
TEST_F(KeptNames, AFileDamagedOrNotOwnIsNotBelieved) {
    std::vector<std::string> right = run();
    ASSERT_EQ(right, fresh());
    const std::string good = readWhole(file());
    ASSERT_FALSE(good.empty());
    auto replaced = [](std::string bytes, const std::string &from, const std::string &to) {
        size_t at = bytes.find(from);
        if (at != std::string::npos) bytes.replace(at, from.size(), to);
        return bytes;
    };
    std::string header = good;
    header[8] = '\xff';  // the number of directories
    struct Case {
        const char *what;
        std::string bytes;
        bool kept;  // the file is left as it is
        std::function<void(const std::string &)> make;
    } cases[] = {
        {"empty", "", false, nullptr},
        {"cut in its header", good.substr(0, 10), false, nullptr},
        {"cut in its names", good.substr(0, good.size() / 2), false, nullptr},
        {"another kind of file", "QDNAMES2" + good.substr(8), false, nullptr},
        {"counts that do not add up", header, false, nullptr},
        {"a host name changed", replaced(good, "Alpha Parts", "Alpha Pxrts"), false, nullptr},
        {"a short name changed", replaced(good, "ALPHAP~2", "ALPHAP~3"), false, nullptr},
        {"writable by others", good, false,
         [](const std::string &f) { chmod(f.c_str(), 0666); }},
        {"a symbolic link to a good file", good, true,
         [](const std::string &f) {
             std::string target = f + "-target";
             rename(f.c_str(), target.c_str());
             if (symlink(target.c_str(), f.c_str()) != 0) {
             }
         }},
        {"a second hard link", good, true,
         [](const std::string &f) {
             if (link(f.c_str(), (f + "-link").c_str()) != 0) {
             }
         }},
    };
    for (auto &c : cases) {
        writeWhole(file(), c.bytes);
        chmod(file().c_str(), 0600);
        if (c.make) c.make(file());
        struct stat before;
        ASSERT_EQ(lstat(file().c_str(), &before), 0) << c.what;
        EXPECT_EQ(run(), right) << c.what;
        EXPECT_GT(listed, 0) << c.what << ": the directories were listed";
        struct stat after;
        ASSERT_EQ(lstat(file().c_str(), &after), 0) << c.what;
        EXPECT_EQ(after.st_ino == before.st_ino, c.kept) << c.what;
        if (!c.kept) EXPECT_EQ(readWhole(file()), good) << c.what << ": replaced by a good file";
        unlink(file().c_str());
        unlink((file() + "-target").c_str());
        unlink((file() + "-link").c_str());
    }
}

}  // namespace
