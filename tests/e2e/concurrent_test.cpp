// Runs at the same time: the writers of the structure file take turns, so
// every update is kept and the file stays whole; the companion's lists keep
// every run's push and move.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <time.h>

#include <set>

#include "maintain_fixture.h"

namespace {

class Concurrent : public MaintainBox {
protected:
    // Starts every argument list at once, each in its own directory when
    // dirs is given, and waits for all; the exit codes in order.
    std::vector<int> together(const std::vector<std::vector<std::string>> &runs,
                              const std::vector<std::string> &dirs = {}) {
        std::vector<pid_t> pids;
        for (size_t i = 0; i < runs.size(); i++)
            pids.push_back(box.startQd(runs[i], dirs.empty() ? "" : dirs[i]));
        std::vector<int> codes;
        for (pid_t p : pids) codes.push_back(waitProgram(p));
        return codes;
    }
    // The strings of a list area of the companion's slot 0.
    std::set<std::string> listAt(int offset) {
        std::string area = box.residentBytes(0, offset, 133);
        std::set<std::string> items;
        for (size_t at = 0; at < area.size() && area[at];) {
            size_t end = area.find('\0', at);
            items.insert(area.substr(at, end - at));
            at = end + 1;
        }
        return items;
    }
};

TEST_F(Concurrent, ParallelAddsKeepEveryEntry) {
    useDriveC();
    box.mkdirs('C', "DOS");
    plant({{'C', {"DOS"}}});
    Entries expected = {"DOS"};
    for (int round = 0; round < 4; round++) {
        std::vector<std::vector<std::string>> runs;
        for (int k = 0; k < 8; k++) {
            std::string name = "N" + std::to_string(round) + "X" + std::to_string(k);
            runs.push_back({"+" + name});
            expected.push_back(name);
            // A search beside them always finds a whole file to read.
            runs.push_back({"do"});
        }
        std::vector<int> codes = together(runs);
        for (int code : codes) EXPECT_EQ(code, 0) << "round " << round;
        StructureCheck c = structure();
        ASSERT_EQ(c.error, "") << "round " << round;
        Entries now = c.entriesOf('C');
        std::sort(now.begin(), now.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(now, expected) << "round " << round;
        EXPECT_FALSE(exists(temporaryPath()));
    }
}

TEST_F(Concurrent, RescanBesideAddsKeepsBoth) {
    useDriveC();
    Entries tree;
    for (int i = 0; i < 300; i++) {
        std::string d = "T" + std::to_string(i);
        box.mkdirs('C', d);
        tree.push_back(d);
    }
    plant({{'C', {}}});
    ASSERT_EQ(box.qd({"@c"}).code, 0);
    for (int round = 0; round < 3; round++) {
        std::string added = "ADD" + std::to_string(round);
        std::vector<int> codes = together({{"@"}, {"+" + added}, {"@c"}});
        for (int code : codes) EXPECT_EQ(code, 0);
        tree.push_back(added);
        StructureCheck c = structure();
        ASSERT_EQ(c.error, "");
        Entries now = c.entriesOf('C');
        std::sort(now.begin(), now.end());
        std::sort(tree.begin(), tree.end());
        EXPECT_EQ(now, tree) << "round " << round;
    }
}

TEST_F(Concurrent, ParallelPushesAndMovesKeepEveryOne) {
    useDriveC();
    std::vector<std::string> dirs;
    std::set<std::string> starts;
    for (int k = 1; k <= 6; k++) {
        std::string d = "S" + std::to_string(k);
        box.mkdirs('C', d);
        dirs.push_back(box.host('C', d));
        starts.insert("C:\\" + d);
    }
    box.mkdirs('C', "TARGET");
    std::vector<std::vector<std::string>> pushes(6, {"!", "c:\\target"});
    std::vector<std::vector<std::string>> moves(6, {"c:\\target"});
    for (int round = 0; round < 3; round++) {
        box.plantResident(0, RESIDENT_HISTORY, std::string(COMPANION_LIST_SIZE, '\0'));
        box.plantResident(0, RESIDENT_STACK, std::string(COMPANION_LIST_SIZE, '\0'));
        for (int code : together(pushes, dirs)) EXPECT_EQ(code, 0);
        EXPECT_EQ(listAt(RESIDENT_STACK), starts) << "the stack, round " << round;
        box.plantResident(0, RESIDENT_HISTORY, std::string(COMPANION_LIST_SIZE, '\0'));
        for (int code : together(moves, dirs)) EXPECT_EQ(code, 0);
        EXPECT_EQ(listAt(RESIDENT_HISTORY), starts) << "the history, round " << round;
    }
}

TEST_F(Concurrent, AWriterWaitsForTheLock) {
    useDriveC();
    box.mkdirs('C', "DOS");
    plant({{'C', {}}});
    // Another writer holds the lock for a while: the run waits, then goes
    // through.
    chmod(box.host('C').c_str(), 0755);  // a folder of the user's own: the lock is beside the file
    int fd = open(box.host('C', WRITERS_LOCK).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    struct timespec begin, end;
    clock_gettime(CLOCK_MONOTONIC, &begin);
    pid_t p = box.startQd({"+"});
    usleep(300000);
    EXPECT_EQ(structure().entriesOf('C'), Entries{}) << "nothing written while locked";
    close(fd);
    EXPECT_EQ(waitProgram(p), 0);
    clock_gettime(CLOCK_MONOTONIC, &end);
    EXPECT_GE((end.tv_sec - begin.tv_sec) * 1000 + (end.tv_nsec - begin.tv_nsec) / 1000000, 300);
    EXPECT_EQ(structure().entriesOf('C'), Entries{"DOS"});
}

// Another user holds every lock that user can open near the structure
// file (today's flock of the folder, the file itself, a lock file planted
// where the folder lets that user make one): the owner's writers go
// through at once, in a folder of the owner's own and in one that everybody
// may write.
TEST_F(Concurrent, AnotherUserCannotHoldTheLock) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: a process of another user is started";
    unsigned other = unusedId();
    useDriveC();
    ASSERT_EQ(chmod(box.root.c_str(), 0755), 0);  // others may reach the drive
    std::string dir = box.host('C');
    struct Case {
        const char *what;
        mode_t mode;
    } cases[] = {{"the owner's folder", 0755}, {"a folder everybody may write", 01777}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(chmod(dir.c_str(), c.mode), 0);
        unlink(box.host('C', WRITERS_LOCK).c_str());
        plant({{'C', {}}});
        std::string added = std::string("N") + std::to_string(c.mode);
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        pid_t holder = fork();
        ASSERT_GE(holder, 0);
        if (holder == 0) {
            if (setgroups(0, nullptr) != 0 || setgid(other) != 0 || setuid(other) != 0) _exit(1);
            std::string held;
            for (const std::string &path : {dir, filePath(), box.host('C', WRITERS_LOCK)}) {
                int fd = open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
                if (fd < 0) fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
                if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0) held += "x";
            }
            if (write(ready[1], held.data(), held.size() + 1) < 0) _exit(1);
            pause();
            _exit(0);
        }
        close(ready[1]);
        char held[8] = {0};
        EXPECT_GT(read(ready[0], held, sizeof held), 0);
        close(ready[0]);
        EXPECT_GE(strlen(held), 2u) << "the holder took the folder and the file";
        ::Run r = run({"+" + added});
        kill(holder, SIGKILL);
        waitProgram(holder);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(structure().entriesOf('C'), Entries{added});
    }
}

}  // namespace
