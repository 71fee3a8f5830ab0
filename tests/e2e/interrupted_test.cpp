// Runs that end early: killed at any moment of a rewrite, or stopped by the
// file size limit.  The structure file is always the old one or the new
// one, whole, and the next run works.
#include <signal.h>
#include <sys/resource.h>
#include <time.h>

#include <random>

#include "maintain_fixture.h"

namespace {

long elapsedUs(const struct timespec &from) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - from.tv_sec) * 1000000L + (now.tv_nsec - from.tv_nsec) / 1000;
}

class Interrupted : public MaintainBox {
protected:
    std::string old;  // the structure file before each command

    // Drive C: a tree big enough that a rewrite takes a while, and a file
    // that lists part of it.
    void SetUp() override {
        useDriveC();
        makeWork();
        mkdir(box.host('C', "KEEP").c_str(), 0755);
        for (int i = 0; i < 300; i++)
            mkdir(box.host('C', "KEEP/K" + std::to_string(i)).c_str(), 0755);
        plant({{'C', {"OLD", "KEEP", "K1/KEEP", "WORK", "D0/WORK"}}, {'D', {"GAMES", "_TMP"}}});
        old = bytes();
    }

    void makeWork() {
        mkdir(box.host('C', "WORK").c_str(), 0755);
        for (int i = 0; i < 40; i++) {
            std::string d = "WORK/D" + std::to_string(i);
            mkdir(box.host('C', d).c_str(), 0755);
            for (int j = 0; j < 25; j++)
                mkdir(box.host('C', d + "/S" + std::to_string(j)).c_str(), 0755);
        }
    }

    // The disk and the file as each round begins: "-work" deletes the tree,
    // and a killed run may have left its temporary file.
    void reset() {
        makeWork();
        writeWhole(filePath(), old);
        unlink(temporaryPath().c_str());
    }
};

TEST_F(Interrupted, AKillAtAnyMomentLeavesTheOldOrTheNewFile) {
    std::mt19937 random(20261224);
    for (const char *command : {"@c", "+work", "--work", "-work"}) {
        SCOPED_TRACE(command);
        // The command's result and how long it takes, uninterrupted.
        reset();
        struct timespec start;
        clock_gettime(CLOCK_MONOTONIC, &start);
        ASSERT_EQ(waitProgram(box.startQd({command})), 0);
        long took = elapsedUs(start);
        const std::string updated = bytes();
        ASSERT_NE(updated, old);
        for (int round = 0; round < 16; round++) {
            reset();
            const int signals[] = {SIGTERM, SIGKILL, SIGINT, SIGKILL, SIGHUP, SIGKILL};
            int signal = signals[round % 6];
            long at = std::uniform_int_distribution<long>(0, took)(random);
            pid_t p = box.startQd({command});
            usleep(useconds_t(at));
            kill(p, signal);
            waitProgram(p);
            std::string now = bytes();
            EXPECT_TRUE(now == old || now == updated)
                << "round " << round << ", signal " << signal << " after " << at << " us";
            EXPECT_EQ(checkStructure(now).error, "");
            // A signal that can be caught takes the temporary file with it.
            if (signal != SIGKILL) EXPECT_FALSE(exists(temporaryPath())) << "round " << round;
        }
        // The next run goes through, also past a temporary file that a
        // kill left behind.
        reset();
        writeWhole(temporaryPath(), old.substr(0, 50));
        EXPECT_EQ(run({command}).code, 0);
        EXPECT_EQ(bytes(), updated);
    }
}

TEST_F(Interrupted, TheFileSizeLimitIsAWriteFailure) {
    // Files may grow to 2000 bytes: the new file does not fit.  SIGXFSZ
    // keeps its default action here, as in an ordinary shell.
    struct rlimit saved, limit;
    getrlimit(RLIMIT_FSIZE, &saved);
    limit = saved;
    limit.rlim_cur = 2000;
    for (const char *command : {"@c", "+work"}) {
        SCOPED_TRACE(command);
        reset();
        setrlimit(RLIMIT_FSIZE, &limit);
        pid_t p = startProgram(QD_BINARY, {command}, box.environment(), box.where(),
                               box.root + "/.out", box.root + "/.err");
        setrlimit(RLIMIT_FSIZE, &saved);
        EXPECT_EQ(waitProgram(p), 2);
        std::string out = readWhole(box.root + "/.out");
        EXPECT_NE(out.find("Unable to write \"c:/"), std::string::npos) << out;
        EXPECT_EQ(bytes(), old);
        EXPECT_FALSE(exists(temporaryPath()));
    }
}

}  // namespace
