// The scan's read-ahead: worker threads that open and list the directories
// the walk enters next.  The walk must record exactly what it records on
// its own, enter nothing that was swapped in after a worker read it, and
// start no thread where it has nothing to read ahead.
#include <gtest/gtest.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <dirent.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "entry_texts.h"
#include "harness.h"
#include "host_start.h"
#include "include/qd.h"
#include "platform/hosted/host.h"
#include "platform/policies.h"
#include "platform/services.h"
#include "structure/scan.h"

namespace {

std::function<void(const char *, const char *)> onStep;
std::mutex stepLock;  // the walk and a worker may both reach a step

void callHook(HostStep step, const char *name) {
    std::lock_guard<std::mutex> held(stepLock);
    if (onStep) onStep(stepName(step), name);
}

class ReadAhead : public ::testing::Test {
protected:
    Sandbox box;

    void SetUp() override { box.drive('C'); }
    void TearDown() override {
        hostFinish();
        hostTest.hook = nullptr;
        onStep = nullptr;
        hostTest.readAhead = HostReadAheadForTests();
        hostTest.entryLimit = 0;
        hostTest.refuseThreads = false;
        unsetenv("QD_PRUNE");
    }

    // The entries a scan of drive C from its root records, in the order
    // the walk found them, with the read-ahead as given.
    std::vector<std::string> scan(HostReadAheadForTests readAhead, long limit = 0) {
        hostTest.readAhead = readAhead;
        EXPECT_EQ(startHosted(box.drives, box.runtime, box.host('C')), 0);
        hostTest.entryLimit = limit;
        EXPECT_TRUE(entryListAllocate());
        scanTree();
        std::vector<std::string> entries = entryTexts();
        entryListRelease();
        EXPECT_EQ(dosChangeDir("C:\\").carry, 0);
        hostFinish();
        hostTest.entryLimit = 0;
        return entries;
    }

    // Makes VICTIM, with INNER, outside every drive of fresh (so the walk can
    // reach it only through a swap), scans fresh's drives from now on, and
    // at one step swaps TREE/SUB (name "SUB") or TREE/SUB/DEEP ("DEEP")
    // for a link to VICTIM, or for VICTIM itself; done once it has.
    void swapAt(Sandbox &fresh, const char *atStep, const char *atName, bool withLink, bool &done) {
        std::string victim = fresh.root + "/VICTIM";
        ASSERT_EQ(mkdir(victim.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((victim + "/INNER").c_str(), 0755), 0);
        box.drives = fresh.drives;
        box.runtime = fresh.runtime;
        std::string sub = fresh.host('C', "TREE/SUB");
        std::string target = std::string(atName) == "DEEP" ? sub + "/DEEP" : sub;
        std::string moved = fresh.host('C', "MOVED");
        onStep = [=, &done](const char *step, const char *name) {
            if (done || strcmp(step, atStep) != 0 || strcmp(name, atName) != 0) return;
            done = true;
            EXPECT_EQ(rename(target.c_str(), moved.c_str()), 0);
            if (withLink)
                EXPECT_EQ(symlink(victim.c_str(), target.c_str()), 0);
            else
                EXPECT_EQ(rename(victim.c_str(), target.c_str()), 0);
        };
    }
};

bool recorded(const std::vector<std::string> &entries, const std::string &entry) {
    return std::find(entries.begin(), entries.end(), entry) != entries.end();
}

// A tree with what the walk passes over or treats apart: aliases of
// clashing long names, a pruned directory, a chain too deep for a DOS path,
// a link to a directory, files, and more directories than the read-ahead's
// window holds.
TEST_F(ReadAhead, TheWalkRecordsWhatItRecordsAlone) {
    for (int a = 0; a < 6; a++)
        for (int b = 0; b < 8; b++)
            for (int c = 0; c < 8; c++)
                box.mkdirs('C', "Level One " + std::to_string(a) + "/Part " + std::to_string(b) +
                                    "/Item " + std::to_string(c));
    box.mkdirs('C', "Program Files/Common Files");
    box.mkdirs('C', "Program Data/x");
    box.mkdirs('C', "PROGRA~1/y");
    box.mkdirs('C', ".hidden/inner");
    box.mkdirs('C', "node_modules/pkg/lib");
    box.mkdirs('C', "AAAAAAAA/BBBBBBBB/CCCCCCCC/DDDDDDDD/EEEEEEEE/FFFFFFFF/GGGGGGGG/HHHHHHHH/I");
    // A chain as deep as a DOS path goes, with siblings all the way down:
    // the walk holds a descriptor a level.
    std::string deep = "D";
    for (int level = 0; level < 30; level++, deep += "/d")
        for (int s = 0; s < 3; s++) box.mkdirs('C', deep + "/s" + std::to_string(s) + "/x");
    box.file('C', "Level One 0/file.txt", "x");
    ASSERT_EQ(symlink(box.host('C', "Program Files").c_str(), box.host('C', "Level One 1/link").c_str()), 0);
    setenv("QD_PRUNE", "node_modules", 1);

    std::vector<std::string> alone = scan({-1, false, 0});
    ASSERT_GT(alone.size(), 400u);
    EXPECT_EQ(hostCounters.readAheadWorkers, 0);
    // Out of room after 150 entries, the walk ends early: the read-ahead
    // stops with it and the entries kept are the same.
    std::vector<std::string> cut = scan({-1, false, 0}, 150);
    ASSERT_EQ(cut.size(), 150u);

    // A window of one or two directories fills with directories the walk
    // reaches later (a parent's siblings read before its kids), and the
    // workers must read past it.
    // With few descriptors allowed, the read-ahead's own must never make
    // the walk's open fail; with fewer than the walk needs for its own and
    // a window beside them, the walk goes alone.  Workers started while the
    // walk runs, as where it reads from the disk, join the others.
    struct Case {
        HostReadAheadForTests readAhead;
        rlim_t files;  // the process's descriptors at most (0: as they are)
        bool ahead;    // the read-ahead runs
    } cases[] = {{{3, false, 0}, 0, true},  {{3, true, 0}, 0, true},   {{1, true, 0}, 0, true},
                 {{8, false, 0}, 0, true},  {{4, false, 1}, 0, true},  {{4, false, 2}, 0, true},
                 {{4, false, 0}, 100, true}, {{4, true, 0}, 100, true}, {{4, false, 0}, 40, false},
                 {{2, false, 0, 3}, 0, true}, {{1, true, 1, 4}, 0, true},   {{2, false, 0, 3}, 100, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.readAhead.workers) + " workers" +
                     (c.readAhead.everyDirectory ? ", every directory" : "") + ", window " +
                     std::to_string(c.readAhead.window) + ", files " + std::to_string(c.files) +
                     ", from the disk " + std::to_string(c.readAhead.diskWorkers));
        struct rlimit was;
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &was), 0);
        if (c.files) {
            struct rlimit low = was;
            low.rlim_cur = c.files;
            ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
        }
        std::vector<std::string> entries = scan(c.readAhead);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &was), 0);
        EXPECT_EQ(entries, alone);
        EXPECT_EQ(hostCounters.readAheadWorkers,
                  c.ahead ? c.readAhead.workers + c.readAhead.diskWorkers : 0);
        // How far the workers get ahead otherwise depends on the machine.
        if (c.readAhead.everyDirectory) {
            // Every directory but the root and the first it enters.
            EXPECT_GE(hostCounters.readAheadSteps, long(alone.size()) - 2);
        }
        EXPECT_EQ(scan(c.readAhead, 150), cut);
    }
}

// Where the system starts no worker thread, the walk reads every directory
// itself and records the same entries, also when it would otherwise wait
// for the workers at every directory.
TEST_F(ReadAhead, TheWalkGoesAloneWhenNoThreadStarts) {
    for (int a = 0; a < 4; a++)
        for (int b = 0; b < 4; b++) box.mkdirs('C', "A" + std::to_string(a) + "/B" + std::to_string(b) + "/C");
    std::vector<std::string> alone = scan({-1, false, 0});
    ASSERT_EQ(alone.size(), 36u);
    for (bool everyDirectory : {false, true}) {
        SCOPED_TRACE(everyDirectory ? "every directory" : "as usual");
        hostTest.refuseThreads = true;
        std::vector<std::string> entries = scan({3, everyDirectory, 0});
        hostTest.refuseThreads = false;
        EXPECT_EQ(entries, alone);
        EXPECT_EQ(hostCounters.readAheadWorkers, 0);
        EXPECT_EQ(hostCounters.readAheadSteps, 0);
    }
}

// A directory too large for the read-ahead to hold is opened by a worker,
// which stops reading it partway, and listed by the walk from its start:
// every entry of it and below it is recorded as the walk alone records it.
TEST_F(ReadAhead, ADirectoryTooLargeToHoldAheadIsListedWhole) {
    for (int i = 0; i < 2500; i++) box.mkdirs('C', "Wide/Directory " + std::to_string(i));
    for (int i = 0; i < 2500; i += 500) box.mkdirs('C', "Wide/Directory " + std::to_string(i) + "/Below");
    box.mkdirs('C', "After/x");
    std::vector<std::string> alone = scan({-1, false, 0});
    ASSERT_EQ(alone.size(), 1u + 2500u + 5u + 2u);
    for (bool everyDirectory : {false, true}) {
        SCOPED_TRACE(everyDirectory ? "every directory" : "as usual");
        EXPECT_EQ(scan({3, everyDirectory, 0}), alone);
        EXPECT_EQ(hostCounters.readAheadWorkers, 3);
        // With the walk waiting for the workers, a worker opened Wide.
        if (everyDirectory) EXPECT_GE(hostCounters.readAheadSteps, long(alone.size()) - 2);
    }
}

// A worker whose memory runs out while it reads a directory leaves that
// directory to the walk, which records exactly what it records alone.
TEST_F(ReadAhead, AWorkerShortOfMemoryLeavesItsDirectoriesToTheWalk) {
    for (int a = 0; a < 6; a++)
        for (int b = 0; b < 6; b++) box.mkdirs('C', "T" + std::to_string(a) + "/S" + std::to_string(b) + "/x");
    std::vector<std::string> alone = scan({-1, false, 0});
    ASSERT_EQ(alone.size(), 6u + 36u + 36u);
    for (const char *name : {"S1", "x"}) {
        SCOPED_TRACE(std::string("out of memory at every ") + name);
        hostTest.hook = callHook;
        onStep = [name](const char *step, const char *at) {
            if (!strcmp(step, stepName(HostStep::READ_AHEAD)) && !strcmp(at, name)) throw std::bad_alloc();
        };
        EXPECT_EQ(scan({3, true, 0}), alone);
        EXPECT_GT(hostCounters.readAheadWorkers, 0);
    }
}

// A worker held up in a directory it took (put off its CPU on a loaded
// machine, or slow at the rest of its batch) does not hold up the walk: the
// walk steps into that directory while the worker still waits, reading it
// itself, and records what it records alone.  The walk waits at its first
// step into a second level until a worker holds a directory it has not
// entered yet.
struct HeldUpWorker {
    static std::mutex lock;
    static std::condition_variable changed;
    static std::set<std::string> entered;
    static std::string heldIn;  // the directory the worker is held in
    static bool walkWentOn, timedOut;

    static void hook(HostStep step, const char *name) {
        std::unique_lock<std::mutex> held(lock);
        auto wait = [&](const std::function<bool()> &until) {
            if (!changed.wait_for(held, std::chrono::seconds(5), until)) timedOut = true;
        };
        if (step == HostStep::READ_AHEAD && heldIn.empty() && !entered.count(name)) {
            heldIn = name;
            changed.notify_all();
            wait([] { return walkWentOn; });
        } else if (step == HostStep::ENTER) {
            entered.insert(name);
            if (name == heldIn) {
                walkWentOn = true;
                changed.notify_all();
            } else if (heldIn.empty() && strncmp(name, "in ", 3) == 0) {
                wait([] { return !heldIn.empty(); });
            }
        }
    }
};
std::mutex HeldUpWorker::lock;
std::condition_variable HeldUpWorker::changed;
std::set<std::string> HeldUpWorker::entered;
std::string HeldUpWorker::heldIn;
bool HeldUpWorker::walkWentOn, HeldUpWorker::timedOut;

TEST_F(ReadAhead, AWorkerHeldUpDoesNotHoldUpTheWalk) {
    // Every name its own, so that the walk's step into the one held is known.
    for (int t = 0; t < 10; t++) {
        std::string top = "T" + std::to_string(t);
        box.mkdirs('C', top + "/in " + top + "/x " + top);
    }
    std::vector<std::string> alone = scan({-1, false, 0});
    hostTest.hook = HeldUpWorker::hook;
    std::vector<std::string> entries = scan({1, false, 0});
    hostTest.hook = nullptr;
    EXPECT_FALSE(HeldUpWorker::timedOut) << "held in " << HeldUpWorker::heldIn;
    EXPECT_TRUE(HeldUpWorker::walkWentOn) << "held in " << HeldUpWorker::heldIn;
    EXPECT_EQ(entries, alone);
}

// Mounts, undone last first however a test ends.
struct Mounts {
    std::vector<std::string> at;
    ~Mounts() {
        for (auto it = at.rbegin(); it != at.rend(); ++it) umount2(it->c_str(), MNT_DETACH);
    }
};

// Mounts a fresh btrfs image, a sparse file in box's root, at dir (which
// exists); false when it could not.
bool mountBtrfs(const Sandbox &box, const std::string &dir, Mounts &mounts) {
    std::string image = box.root + "/btrfs.img";
    int fd = open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return false;
    bool sized = ftruncate(fd, 160 << 20) == 0;
    close(fd);
    if (!sized || system(("mkfs.btrfs -q -f " + ::quoted(image) + " >/dev/null 2>&1").c_str()) != 0 ||
        system(("mount -o loop " + ::quoted(image) + " " + ::quoted(dir)).c_str()) != 0)
        return false;
    mounts.at.push_back(dir);
    return true;
}

// Someone swaps TREE/SUB (or TREE/SUB/DEEP) for a link to VICTIM, a folder
// outside the drive, or for VICTIM itself, at one step: just before a worker opens it, or after the
// worker read it and before the walk steps in.  VICTIM's own directory is
// never recorded, whatever the step; a directory the worker read is the
// one the walk enters, found where it was listed.  The same on btrfs (as
// root, with btrfs-progs), whose directories show no leaf by their links
// and whose listings give the inodes' own numbers: the whole sandbox,
// VICTIM too, on one image, so that VICTIM may be moved in.
TEST_F(ReadAhead, ASwapAheadOfTheWalkIsNeverEntered) {
    struct Case {
        const char *step, *name;
        bool withLink;  // a link to VICTIM, else VICTIM moved in
        bool subRecorded, deepRecorded;
        bool walkAlone = false;  // no worker: the walk opens every directory itself
    } cases[] = {
        {"read ahead", "SUB", true, false, false},   // the worker's open refuses the link
        {"read ahead", "SUB", false, false, false},  // and another directory than listed
        {"read ahead", "DEEP", true, true, false},   // one level further down
        {"enter", "SUB", true, true, true},          // read ahead: the one listed is entered
        {"enter", "SUB", false, true, true},
        {"enter", "DEEP", false, true, true},  // a leaf read ahead without a descriptor
        {"enter", "DEEP", true, true, true},
        // Once the walk has opened it, before its check: the name no
        // longer gives what was opened.
        {"opened", "SUB", true, false, false, true},
        {"opened", "SUB", false, false, false, true},
    };
    std::vector<bool> beds = {false};
    if (geteuid() == 0 && system("mkfs.btrfs --version >/dev/null 2>&1") == 0)
        beds.push_back(true);
    else
        std::cout << "[   NOTE   ] the cases on btrfs need root and mkfs.btrfs\n";
    for (bool onBtrfs : beds) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.step) + " " + c.name + (c.withLink ? " link" : " dir") +
                         (onBtrfs ? " on btrfs" : ""));
            Sandbox fresh;
            Mounts mounts;
            if (onBtrfs) {
                ASSERT_TRUE(mountBtrfs(box, fresh.root, mounts));
                ASSERT_EQ(mkdir(fresh.runtime.c_str(), 0700), 0);
            }
            fresh.drive('C');
            fresh.mkdirs('C', "TREE/SUB/DEEP");
            bool done = false;
            swapAt(fresh, c.step, c.name, c.withLink, done);
            hostTest.hook = callHook;
            std::vector<std::string> entries = scan(c.walkAlone ? HostReadAheadForTests{-1, false, 0}
                                                                : HostReadAheadForTests{2, true, 0});
            hostTest.hook = nullptr;
            EXPECT_TRUE(done);
            EXPECT_EQ(hostCounters.readAheadWorkers, c.walkAlone ? 0 : 2);
            EXPECT_EQ(recorded(entries, "SUB/TREE"), c.subRecorded);
            EXPECT_EQ(recorded(entries, "DEEP/SUB/TREE"), c.deepRecorded);
            for (const std::string &e : entries) {
                EXPECT_EQ(e.find("INNER"), std::string::npos) << e;
                EXPECT_EQ(e.find("MOVED"), std::string::npos) << e;
            }
            onStep = nullptr;
        }
    }
}

// The inode number that the listing of dir gives name, or 0.
ino_t listedInode(const std::string &dir, const char *name) {
    ino_t found = 0;
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d))
            if (strcmp(e->d_name, name) == 0) found = e->d_ino;
        closedir(d);
    }
    return found;
}

// The same swaps on an overlay whose layers lie on two tmpfs mounts, where
// a listing's inode numbers are not the directories' own: the walk and the
// workers check what they opened against what the name gives once it is
// open, so a link is never entered, and the tree as it stands is recorded.
TEST_F(ReadAhead, ASwapForALinkIsNeverEnteredWhereListingsGiveOtherInodes) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting an overlay needs root";
    struct Case {
        const char *step, *name;
        bool everyDirectory;  // the workers read every directory, else the walk alone
        bool subRecorded, deepRecorded;
    } cases[] = {
        {"read ahead", "SUB", true, false, false}, {"read ahead", "DEEP", true, true, false},
        {"enter", "SUB", true, true, true},        {"enter", "SUB", false, false, false},
        {"enter", "DEEP", false, true, false},
        // Swapped once the walk has opened it: the name no longer gives it.
        {"opened", "SUB", false, false, false},    {"opened", "DEEP", false, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.step) + " " + c.name +
                     (c.everyDirectory ? ", read ahead" : ", the walk alone"));
        Sandbox fresh;
        std::string layers = fresh.root + "/layers";
        ASSERT_EQ(mkdir(layers.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((layers + "/lower").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((layers + "/upper").c_str(), 0755), 0);
        struct Mounts {
            std::vector<std::string> at;  // undone last first, however the case ends
            ~Mounts() {
                for (auto it = at.rbegin(); it != at.rend(); ++it) umount2(it->c_str(), MNT_DETACH);
            }
        } mounts;
        for (const char *layer : {"/lower", "/upper"}) {
            ASSERT_EQ(mount("qdlayer", (layers + layer).c_str(), "tmpfs", 0, nullptr), 0);
            mounts.at.push_back(layers + layer);
            ASSERT_EQ(mkdir((layers + layer + "/d").c_str(), 0755), 0);
        }
        ASSERT_EQ(mkdir((layers + "/upper/w").c_str(), 0755), 0);
        fresh.drive('C');
        std::string options = "lowerdir=" + layers + "/lower/d,upperdir=" + layers +
                              "/upper/d,workdir=" + layers + "/upper/w";
        ASSERT_EQ(mount("qdoverlay", fresh.host('C').c_str(), "overlay", 0, options.c_str()), 0);
        mounts.at.push_back(fresh.host('C'));
        fresh.mkdirs('C', "TREE/SUB/DEEP");
        ASSERT_NE(listedInode(fresh.host('C', "TREE"), "SUB"), 0u);
        struct stat st;
        ASSERT_EQ(lstat(fresh.host('C', "TREE/SUB").c_str(), &st), 0);
        if (listedInode(fresh.host('C', "TREE"), "SUB") == st.st_ino)
            GTEST_SKIP() << "this overlay lists its directories' own inode numbers";
        bool done = false;
        swapAt(fresh, c.step, c.name, true, done);
        hostTest.hook = callHook;
        std::vector<std::string> entries =
            scan(c.everyDirectory ? HostReadAheadForTests{2, true, 0} : HostReadAheadForTests{-1, false, 0});
        hostTest.hook = nullptr;
        EXPECT_TRUE(done);
        EXPECT_TRUE(recorded(entries, "TREE"));
        EXPECT_EQ(recorded(entries, "SUB/TREE"), c.subRecorded);
        EXPECT_EQ(recorded(entries, "DEEP/SUB/TREE"), c.deepRecorded);
        for (const std::string &e : entries) EXPECT_EQ(e.find("INNER"), std::string::npos) << e;
        onStep = nullptr;
    }
}

// On btrfs an empty directory has size 0, and the walk records it without
// reading it, as a leaf by its links elsewhere: one that not everyone may
// search too, once it is open.  One holding only files or a subdirectory
// is read.  An overlay shows the size of the upper layer's directory also
// where the lower one adds subdirectories (MERGED, empty in the upper
// layer, holds LOWER), so there, even on btrfs layers, every directory is
// read.  Alone or with workers, the walk records what is there.
TEST_F(ReadAhead, AnEmptyDirectoryIsALeafOnlyWhereItsSizeSaysSo) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a loop image needs root";
    if (system("mkfs.btrfs --version >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "mkfs.btrfs (btrfs-progs) is missing";
    for (bool overlay : {false, true}) {
        SCOPED_TRACE(overlay ? "overlay on btrfs" : "btrfs");
        Sandbox fresh;
        Mounts mounts;
        fresh.drive('C');
        std::string disk = overlay ? fresh.root + "/layers" : fresh.host('C');
        ASSERT_TRUE(overlay ? mkdir(disk.c_str(), 0755) == 0 : true);
        ASSERT_TRUE(mountBtrfs(fresh, disk, mounts));
        if (overlay) {
            for (const char *d : {"/lower/MERGED/LOWER", "/upper/MERGED", "/work"})
                ASSERT_EQ(system(("mkdir -p " + ::quoted(disk + d)).c_str()), 0);
            std::string options = "lowerdir=" + disk + "/lower,upperdir=" + disk + "/upper,workdir=" +
                                  disk + "/work";
            ASSERT_EQ(mount("qdoverlay", fresh.host('C').c_str(), "overlay", 0, options.c_str()), 0)
                << strerror(errno);
            mounts.at.push_back(fresh.host('C'));
            struct stat merged;
            ASSERT_EQ(stat(fresh.host('C', "MERGED").c_str(), &merged), 0);
            EXPECT_EQ(merged.st_size, 0);  // what the fixture is for
        }
        fresh.mkdirs('C', "EMPTY");
        fresh.mkdirs('C', "LOCKED");
        fresh.mkdirs('C', "SUB/INNER");
        fresh.mkdirs('C', "FILES");
        fresh.file('C', "FILES/only a file", "x");
        ASSERT_EQ(chmod(fresh.host('C', "LOCKED").c_str(), 0750), 0);
        box.drives = fresh.drives;
        box.runtime = fresh.runtime;
        std::vector<std::string> expected = {"EMPTY", "FILES", "INNER/SUB", "LOCKED", "SUB"};
        if (overlay) expected.insert(expected.end(), {"LOWER/MERGED", "MERGED"});
        std::sort(expected.begin(), expected.end());
        for (HostReadAheadForTests readAhead :
             {HostReadAheadForTests{-1, false, 0}, HostReadAheadForTests{2, true, 0},
              HostReadAheadForTests{2, false, 0}}) {
            SCOPED_TRACE(std::to_string(readAhead.workers) + " workers" +
                         (readAhead.everyDirectory ? ", every directory" : ""));
            std::vector<std::string> entries = scan(readAhead);
            std::sort(entries.begin(), entries.end());
            EXPECT_EQ(entries, expected);
            // btrfs: the root, FILES and SUB; the overlay: every directory.
            EXPECT_EQ(hostCounters.directoryListings, overlay ? 8 : 3);
        }
    }
}

// On btrfs a listing of the walk ends once the names read take what the
// directory's size said when the step into it was made, without the read
// that finds the end (the call that a listing of one read spares is
// counted).  It still holds every entry that stood then and
// stands still: in a directory larger than one read, after someone else
// removed an entry and made others since (btrfs lists entries in the order
// they were made, so the sum reached early covers the old ones), and after
// our own services made or renamed one there, which the listing shows.
TEST_F(ReadAhead, AListingEndedByItsSizeHoldsEveryEntryThatStood) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a loop image needs root";
    if (system("mkfs.btrfs --version >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "mkfs.btrfs (btrfs-progs) is missing";
    enum Change { NONE, OTHERS_REMOVE_AND_MAKE, WE_MAKE, WE_RENAME };
    struct Case {
        const char *dir;
        Change change;
        std::vector<std::string> found, notFound;  // short names
    } cases[] = {
        {"BIG", NONE, {}, {}},
        {"E", NONE, {"AAAA", "BBBB", "CCCC"}, {}},
        {"E", OTHERS_REMOVE_AND_MAKE, {"AAAA", "CCCC"}, {"BBBB"}},
        {"E", WE_MAKE, {"AAAA", "BBBB", "CCCC", "NEW"}, {}},
        {"E", WE_RENAME, {"AAAA", "CCCC", "QQQQ"}, {"BBBB"}},
    };
    const uint16_t walk = ATTR_HIDDEN | ATTR_SYSTEM | ATTR_DIRECTORY;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.dir) + ", change " + std::to_string(c.change));
        Sandbox fresh;
        Mounts mounts;
        fresh.drive('C');
        ASSERT_TRUE(mountBtrfs(fresh, fresh.host('C'), mounts));
        // Names of 60 characters: 400 of them take more than two reads.
        const int big = 400;
        for (int i = 0; i < big; i++) {
            std::string name = "a directory whose name is long enough to fill reads " + std::to_string(1000 + i);
            fresh.mkdirs('C', "BIG/" + name);
        }
        for (const char *sub : {"AAAA", "BBBB", "CCCC"}) fresh.mkdirs('C', std::string("E/") + sub);
        box.drives = fresh.drives;
        box.runtime = fresh.runtime;
        hostTest.readAhead = HostReadAheadForTests{-1, false, 0};  // the walk alone
        ASSERT_EQ(startHosted(box.drives, box.runtime, fresh.host('C')), 0);
        ASSERT_FALSE(dosChangeDir("C:\\").carry);
        scanWalkBegin();
        // Stepped into as the walk does: found by its find, entered by name.
        FindBlock b;
        DosResult r = dosFindFirst(&b, "*.*", walk);
        while (!r.carry && strcmp(b.name, c.dir) != 0) r = dosFindNext(&b);
        ASSERT_FALSE(r.carry);
        ASSERT_FALSE(dosChangeDir(c.dir).carry);
        std::string e = fresh.host('C', "E");
        if (c.change == OTHERS_REMOVE_AND_MAKE) {
            ASSERT_EQ(rmdir((e + "/BBBB").c_str()), 0);
            ASSERT_EQ(mkdir((e + "/XXXX").c_str(), 0755), 0);
            ASSERT_EQ(mkdir((e + "/ZZZZ").c_str(), 0755), 0);
        } else if (c.change == WE_MAKE) {
            ASSERT_FALSE(dosMakeDir("NEW").carry);
        } else if (c.change == WE_RENAME) {
            ASSERT_FALSE(dosRename("BBBB", "QQQQ").carry);
        }
        std::set<std::string> names;
        long reads = hostCounters.directoryReads;
        for (r = dosFindFirst(&b, "*.*", walk); !r.carry; r = dosFindNext(&b))
            if (b.name[0] != '.') names.insert(b.name);
        reads = hostCounters.directoryReads - reads;
        scanWalkEnd();
        if (c.found.empty()) {
            EXPECT_EQ(names.size(), size_t(big));
            EXPECT_GE(reads, 2);
        } else if (c.change == NONE) {
            EXPECT_EQ(reads, 1);  // E fits one read, which ends the listing
        } else if (c.change == OTHERS_REMOVE_AND_MAKE) {
            EXPECT_EQ(reads, 2);  // the names fall short of the size: read to the end
        }
        for (const std::string &n : c.found) EXPECT_EQ(names.count(n), 1u) << n;
        for (const std::string &n : c.notFound) EXPECT_EQ(names.count(n), 0u) << n;
        hostFinish();
    }
}

// A walk's first listing alone (a wildcard move lists one directory and
// steps into what it found) starts no worker; neither does a scan on a
// process that may run on one CPU.
TEST_F(ReadAhead, NoThreadWithoutASecondLevelOrASecondCpu) {
    box.mkdirs('C', "WG1/INNER");
    box.mkdirs('C', "WG2/INNER");
    ASSERT_EQ(startHosted(box.drives, box.runtime, box.host('C')), 0);
    FindBlock b;
    ASSERT_EQ(dosFindFirst(&b, "*.*", ATTR_HIDDEN | ATTR_SYSTEM | ATTR_DIRECTORY).carry, 0);
    while (b.name[0] == '.') ASSERT_EQ(dosFindNext(&b).carry, 0);
    EXPECT_EQ(dosChangeDir(b.name).carry, 0);
    EXPECT_EQ(hostCounters.readAheadWorkers, 0);
    hostFinish();

    std::vector<std::string> entries;
    long workers = -1;
    ASSERT_TRUE(onOneCpu([&] {
        entries = scan({0, false, 0});
        workers = hostCounters.readAheadWorkers;
    }));
    EXPECT_EQ(entries.size(), 4u);
    EXPECT_EQ(workers, 0);
}

// The fast paths follow the walk the scan announces, not the shape of its
// calls: the very finds and steps of a walk, made outside scanWalkBegin and
// scanWalkEnd, start no worker and read every directory themselves.
TEST_F(ReadAhead, OnlyTheAnnouncedWalkIsReadAhead) {
    box.mkdirs('C', "WG1/INNER/DEEP");
    box.mkdirs('C', "WG2/INNER");
    box.mkdirs('C', "WG3");
    std::function<void(std::vector<std::string> &)> walk = [&](std::vector<std::string> &seen) {
        FindBlock b;
        for (DosResult r = dosFindFirst(&b, "*.*", ATTR_HIDDEN | ATTR_SYSTEM | ATTR_DIRECTORY);
             !r.carry; r = dosFindNext(&b)) {
            if (!(b.attribute & ATTR_DIRECTORY) || b.name[0] == '.') continue;
            seen.push_back(b.name);
            ASSERT_EQ(dosChangeDir(b.name).carry, 0) << b.name;
            walk(seen);
            ASSERT_EQ(dosChangeDir("..").carry, 0) << b.name;
        }
    };
    std::vector<std::string> seen[2];
    for (int announced = 0; announced < 2; announced++) {
        SCOPED_TRACE(announced ? "announced" : "not announced");
        hostTest.readAhead = HostReadAheadForTests{2, true, 0};
        ASSERT_EQ(startHosted(box.drives, box.runtime, box.host('C')), 0);
        long listings = hostCounters.directoryListings;
        if (announced) scanWalkBegin();
        walk(seen[announced]);
        if (announced) scanWalkEnd();
        EXPECT_EQ(hostCounters.readAheadWorkers, announced ? 2 : 0);
        EXPECT_EQ(hostCounters.readAheadSteps > 0, announced == 1);
        if (!announced) {
            EXPECT_EQ(hostCounters.directoryListings - listings, 7) << "every directory";
        }
        hostFinish();
    }
    EXPECT_EQ(seen[0], seen[1]);
    EXPECT_EQ(seen[0].size(), 6u);
}

}  // namespace
