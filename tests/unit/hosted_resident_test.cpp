// The multiplex services over the resident file, in process.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "companion_block.h"
#include "harness.h"
#include "platform/hosted/host.h"
#include "platform/services.h"

namespace {

class Runtime : public ::testing::Test {
protected:
    Sandbox box;
    std::string path() const { return box.runtime + "/resident"; }
    void use(const std::string &dir) {
        setenv("QD_RUNTIME_DIR", dir.c_str(), 1);
        hostRuntimeReset();
    }
    void SetUp() override { use(box.runtime); }
    void TearDown() override { hostRuntimeReset(); }
};

TEST_F(Runtime, AMissingFileReadsAsNothingResident) {
    FarPtr sig{0, 0};
    for (int mux : {0, 1, 255}) {
        EXPECT_EQ(amisInstallCheck(uint8_t(mux), &sig), 0) << mux;
        EXPECT_EQ(sig.segment, mux);
        EXPECT_EQ(sig.offset, 1);
    }
    char bytes[16];
    memset(bytes, 'x', sizeof bytes);
    farRead(FarPtr{7, RESIDENT_NAME}, bytes, sizeof bytes);
    EXPECT_EQ(std::string(bytes, 16), std::string(16, '\0'));
    EXPECT_FALSE(exists(path())) << "reading must not create the file";
}

TEST_F(Runtime, FarAddressesAreSlotAndOffsetInTheFile) {
    box.plantResident(3, RESIDENT_IN_USE, companionMark());
    FarPtr sig{0, 0};
    EXPECT_EQ(amisInstallCheck(3, &sig), 0xFF);
    EXPECT_EQ(amisInstallCheck(2, &sig), 0);
    ResidentBlock b = amisBlockQuery(3);
    EXPECT_EQ(b.segment, 3);
    // The offsets are fixed by the resident file's documented layout, so
    // they are checked as numbers here.
    EXPECT_EQ(b.nameOffset, 32);
    EXPECT_EQ(b.historyOffset, 112);
    EXPECT_EQ(b.stackOffset, 4152);

    char sigBytes[COMPANION_SIGNATURE_SIZE];
    farRead(FarPtr{3, RESIDENT_SIGNATURE}, sigBytes, sizeof sigBytes);
    EXPECT_EQ(std::string(sigBytes, sizeof sigBytes), COMPANION_SIGNATURE);

    farWrite(FarPtr{3, RESIDENT_STACK}, "C:\\DOS\0", 8);
    EXPECT_EQ(box.residentBytes(3, RESIDENT_STACK, 8), std::string("C:\\DOS\0", 8));
    // An access that runs past its slot goes on into the next, as memory does.
    farWrite(FarPtr{3, RESIDENT_SLOT_SIZE - 2}, "abcd", 4);
    EXPECT_EQ(box.residentBytes(4, 0, 2), "cd");
    char back[4];
    farRead(FarPtr{4, 0}, back, 2);
    EXPECT_EQ(std::string(back, 2), "cd");
    // Beyond the last slot there is no memory: reads give zeros, writes
    // change nothing.
    memset(back, 'x', sizeof back);
    farRead(FarPtr{RESIDENT_SLOTS, 0}, back, 4);
    EXPECT_EQ(std::string(back, 4), std::string(4, '\0'));
    farWrite(FarPtr{RESIDENT_SLOTS - 1, RESIDENT_SLOT_SIZE - 2}, "abcd", 4);
    EXPECT_EQ(box.resident().size(), size_t(RESIDENT_SLOTS * RESIDENT_SLOT_SIZE));
    EXPECT_EQ(box.slot(RESIDENT_SLOTS - 1).substr(RESIDENT_SLOT_SIZE - 2), std::string(2, '\0'));
}

TEST_F(Runtime, TheFirstWriteCreatesAPrivateFileOfFullSize) {
    farWrite(FarPtr{9, RESIDENT_HISTORY}, "X", 1);
    struct stat st;
    ASSERT_EQ(lstat(path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode_t(0600));
    EXPECT_EQ(st.st_size, RESIDENT_SLOTS * RESIDENT_SLOT_SIZE);
    EXPECT_EQ(box.residentBytes(9, RESIDENT_HISTORY, 1), "X");
}

// A write through another opening of the file (as by qdres) is seen at
// once: nothing is cached but the open file.
TEST_F(Runtime, ReadsSeeWritesOfOthers) {
    box.plantResident(0, 0, "");
    FarPtr sig;
    EXPECT_EQ(amisInstallCheck(0, &sig), 0);
    box.plantResident(0, 0, "\xFF");
    EXPECT_EQ(amisInstallCheck(0, &sig), 0xFF);
    box.plantResident(0, 0, std::string(1, '\0'));
    EXPECT_EQ(amisInstallCheck(0, &sig), 0);
}

TEST_F(Runtime, ResetTakesUpAnotherRuntimeDirectory) {
    box.plantResident(0, 0, "\xFF");
    FarPtr sig;
    EXPECT_EQ(amisInstallCheck(0, &sig), 0xFF);
    std::string other = box.root + "/other";
    use(other);
    EXPECT_EQ(std::string(hostRuntimeDir()), other);
    EXPECT_EQ(amisInstallCheck(0, &sig), 0);

    chmod(other.c_str(), 0777);
    use(other);
    testing::internal::CaptureStderr();
    EXPECT_EQ(hostRuntimeDir(), nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(other + " may be written by group or others"), std::string::npos) << err;
}

// Below $XDG_RUNTIME_DIR/qd each session that QD_SESSION names has a
// directory of its own, named by the process and its start time.  A new
// session removes the directories of sessions whose process is gone or is
// another process with the same id; live ones, and whatever is not a
// session's, stay.  A session directory that is a link is refused.
class Sessions : public Runtime {
protected:
    std::string base;
    void SetUp() override {
        std::string xdg = box.root + "/xdg";
        mkdir(xdg.c_str(), 0700);
        base = xdg + "/qd";
        setenv("XDG_RUNTIME_DIR", xdg.c_str(), 1);
        unsetenv("QD_RUNTIME_DIR");
        hostRuntimeReset();
    }
    void TearDown() override {
        unsetenv("QD_SESSION");
        unsetenv("XDG_RUNTIME_DIR");
        Runtime::TearDown();
    }
    // The session directory's name for process pid.
    static std::string nameFor(pid_t pid) {
        setenv("QD_SESSION", std::to_string(pid).c_str(), 1);
        return hostSessionName();
    }
};

TEST_F(Sessions, ANewSessionRemovesTheEndedOnes) {
    pid_t dead = fork();
    if (dead == 0) _exit(0);
    waitpid(dead, nullptr, 0);
    std::string live = nameFor(getpid());
    ASSERT_NE(live, "");
    std::string reused = "session-" + std::to_string(getpid()) + "-1";
    std::string ended = "session-" + std::to_string(dead) + "-12345";
    mkdir(base.c_str(), 0700);
    for (const std::string &name : {live, reused, ended, std::string("other")}) {
        ASSERT_EQ(mkdir((base + "/" + name).c_str(), 0700), 0) << name;
        writeWhole(base + "/" + name + "/resident", "x");
        writeWhole(base + "/" + name + "/state.a1b2c3", "x");
    }
    std::string outside = box.root + "/outside";
    mkdir(outside.c_str(), 0700);
    writeWhole(outside + "/keep", "x");
    ASSERT_EQ(symlink(outside.c_str(), (base + "/session-" + std::to_string(dead) + "-9").c_str()), 0);

    std::string mine = nameFor(getppid());
    ASSERT_NE(mine, "");
    hostRuntimeReset();
    ASSERT_NE(hostRuntimeDir(), nullptr);
    EXPECT_EQ(std::string(hostRuntimeDir()), base + "/" + mine);
    struct stat st;
    ASSERT_EQ(lstat(hostRuntimeDir(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode_t(0700));
    EXPECT_TRUE(isDir(base + "/" + live));
    EXPECT_TRUE(exists(base + "/" + live + "/resident"));
    EXPECT_FALSE(exists(base + "/" + reused));
    EXPECT_FALSE(exists(base + "/" + ended));
    EXPECT_TRUE(exists(base + "/other/resident"));
    EXPECT_TRUE(exists(outside + "/keep"));

    // Without a session, or with the directory named by the user, the
    // memory is the one shared by all.
    unsetenv("QD_SESSION");
    hostRuntimeReset();
    EXPECT_EQ(std::string(hostRuntimeDir()), base);
    setenv("QD_SESSION", std::to_string(getppid()).c_str(), 1);
    use(box.runtime);
    EXPECT_EQ(std::string(hostRuntimeDir()), box.runtime);
}

TEST_F(Sessions, ASessionDirectoryThatIsALinkIsRefused) {
    std::string mine = nameFor(getpid());
    mkdir(base.c_str(), 0700);
    std::string elsewhere = box.root + "/elsewhere";
    mkdir(elsewhere.c_str(), 0700);
    ASSERT_EQ(symlink(elsewhere.c_str(), (base + "/" + mine).c_str()), 0);
    hostRuntimeReset();
    testing::internal::CaptureStderr();
    EXPECT_EQ(hostRuntimeDir(), nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(base + "/" + mine + " is a symbolic link"), std::string::npos) << err;
}

}  // namespace
