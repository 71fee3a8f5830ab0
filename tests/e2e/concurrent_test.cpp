// Runs at the same time: the writers of the structure file take turns, so
// every update is kept and the file stays whole; the companion's lists keep
// every run's push and move.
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
        box.plantResident(0, 112, std::string(133, '\0'));
        box.plantResident(0, 245, std::string(133, '\0'));
        for (int code : together(pushes, dirs)) EXPECT_EQ(code, 0);
        EXPECT_EQ(listAt(245), starts) << "the stack, round " << round;
        box.plantResident(0, 112, std::string(133, '\0'));
        for (int code : together(moves, dirs)) EXPECT_EQ(code, 0);
        EXPECT_EQ(listAt(112), starts) << "the history, round " << round;
    }
}

TEST_F(Concurrent, AWriterWaitsForTheLock) {
    useDriveC();
    box.mkdirs('C', "DOS");
    plant({{'C', {}}});
    // Another writer holds the lock for a while: the run waits, then goes
    // through.
    int fd = open(box.host('C').c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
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

}  // namespace
