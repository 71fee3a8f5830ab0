// The multiplex services over the resident file, in process.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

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
    EXPECT_EQ(b.stackOffset, 245);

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

}  // namespace
