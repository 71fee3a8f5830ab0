// The deletion walk over the hosted services when the tree changes under
// it: a subdirectory swapped for a link or another directory at an exact
// step, a bind mount and another drive's root inside the tree.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "harness.h"
#include "host_start.h"
#include "maintain/remove.h"
#include "platform/hosted/host.h"
#include "platform/policies.h"
#include "platform/services.h"

namespace {

std::function<void(const char *, const char *)> onStep;

void callHook(HostStep step, const char *name) {
    if (onStep) onStep(stepName(step), name);
}

// TREE with files and SUB (files and a subdirectory); VICTIM outside it.
void fixture(Sandbox &box) {
        box.drive('C');
        box.mkdirs('C', "TREE/SUB/DEEP");
        box.file('C', "TREE/T1", "x");
        box.file('C', "TREE/SUB/S1", "x");
        box.file('C', "TREE/SUB/S2", "x");
        box.file('C', "TREE/SUB/DEEP/D1", "x");
        box.mkdirs('C', "VICTIM/INNER");
        box.file('C', "VICTIM/S1", "precious");
        box.file('C', "VICTIM/S2", "precious");
        box.file('C', "VICTIM/INNER/D1", "precious");
}

// What the '-' command does on the hosted platform: enter the tree, let
// the platform fence it, empty it, come back.
void deleteTreeAt(Sandbox &box, const char *dir) {
    ASSERT_EQ(startHosted(box.drives, box.runtime, box.host('C')), 0);
    setStartDir();
    ASSERT_FALSE(dosChangeDir(dir).carry);
    ASSERT_EQ(confirmTreeDeletion("c:/tree", "C:\\QDDIRS.DAT"), 1);
    beginTreeDeletion();
    deleteTree();
    endTreeDeletion();
    hostFinish();
}

void expectVictimWhole(Sandbox &box) {
    EXPECT_EQ(readWhole(box.host('C', "VICTIM/S1")), "precious");
    EXPECT_EQ(readWhole(box.host('C', "VICTIM/S2")), "precious");
    EXPECT_EQ(readWhole(box.host('C', "VICTIM/INNER/D1")), "precious");
}

class HostedDeletion : public ::testing::Test {
protected:
    void SetUp() override { hostTest.hook = callHook; }
    void TearDown() override {
        hostTest.hook = nullptr;
        onStep = nullptr;
    }
};

void must(bool ok, const std::string &what) {
    if (!ok) ADD_FAILURE() << what;
}

// Someone who owns TREE/SUB changes it at one step of the walk; nothing
// outside TREE may go, whatever the step.
TEST_F(HostedDeletion, ASwapDuringTheWalkDeletesNothingOutside) {
    struct Case {
        const char *step, *name;  // when the swap happens
        bool withLink;            // SUB becomes a link to VICTIM, else VICTIM itself
    } cases[] = {
        {"enter", "SUB", true},    // listed as a directory, a link when entered
        {"enter", "SUB", false},   // another directory moved into its place
        {"delete", "S1", true},    // SUB entered, then its path leads to VICTIM
        {"enter", "DEEP", true},   // one level further down
        {"remove", "SUB", true},   // emptied, then a link where it stood
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.step) + " " + c.name + (c.withLink ? " link" : " dir"));
        Sandbox box;
        fixture(box);
        std::string sub = box.host('C', "TREE/SUB");
        bool done = false;
        onStep = [&](const char *step, const char *name) {
            if (done || strcmp(step, c.step) != 0 || strcmp(name, c.name) != 0) return;
            done = true;
            std::string target = std::string(c.name) == "DEEP" ? sub + "/DEEP" : sub;
            must(rename(target.c_str(), box.host('C', "MOVED").c_str()) == 0, "move away");
            if (c.withLink)
                must(symlink(box.host('C', "VICTIM").c_str(), target.c_str()) == 0, "link");
            else
                must(rename(box.host('C', "VICTIM").c_str(), target.c_str()) == 0, "swap in");
        };
        deleteTreeAt(box, "C:\\TREE");
        EXPECT_TRUE(done);
        if (!c.withLink) {
            // VICTIM now stands at TREE/SUB: it was never entered.
            ASSERT_EQ(rename(sub.c_str(), box.host('C', "VICTIM").c_str()), 0);
        }
        expectVictimWhole(box);
        EXPECT_FALSE(exists(box.host('C', "TREE/T1")));
    }
}

// Undoes a bind mount however the test ends.
struct Mounted {
    std::string at;
    ~Mounted() {
        if (!at.empty()) umount2(at.c_str(), MNT_DETACH);
    }
};

// Whether statx tells the mounts of two directories apart.  Under
// qemu-user 7.2 it claims to give the mount id but leaves it 0, so no
// program can see a bind mount of the same file system there.
bool mountIdsDiffer(const std::string &a, const std::string &b) {
    struct statx sa, sb;
    return statx(AT_FDCWD, a.c_str(), 0, STATX_MNT_ID, &sa) == 0 &&
           statx(AT_FDCWD, b.c_str(), 0, STATX_MNT_ID, &sb) == 0 && sa.stx_mnt_id != sb.stx_mnt_id;
}

// A bind mount inside the tree, and another drive's root, are never
// entered by the deletion; the rest of the tree goes.  Outside a deletion
// the mount is a directory like any other.
TEST_F(HostedDeletion, TheWalkStaysOnTheTreesOwnMountAndDrive) {
    Sandbox box;
    fixture(box);
    box.mkdirs('C', "TREE/MNT");
    box.mkdirs('C', "TREE/OTHER");
    box.file('C', "TREE/OTHER/O1", "drive D");
    box.drives += ";D=" + box.host('C', "TREE/OTHER");
    Mounted mounted;
    if (geteuid() == 0 && mount(box.host('C', "VICTIM").c_str(), box.host('C', "TREE/MNT").c_str(),
                                nullptr, MS_BIND, nullptr) == 0)
        mounted.at = box.host('C', "TREE/MNT");
    const char *why = "bind mounts need root";
    if (!mounted.at.empty() && !mountIdsDiffer(box.host('C', "TREE"), mounted.at)) {
        umount2(mounted.at.c_str(), MNT_DETACH);
        mounted.at.clear();
        why = "statx gives no mount ids on this system";
    }
    if (!mounted.at.empty()) {
        ASSERT_EQ(startHosted(box.drives, box.runtime, box.host('C')), 0);
        EXPECT_FALSE(dosChangeDir("C:\\TREE\\MNT\\INNER").carry);
        hostFinish();
    }
    deleteTreeAt(box, "C:\\TREE");
    if (!mounted.at.empty()) {
        expectVictimWhole(box);
        EXPECT_TRUE(exists(box.host('C', "TREE/MNT/S1")));
    }
    EXPECT_EQ(readWhole(box.host('C', "TREE/OTHER/O1")), "drive D");
    EXPECT_FALSE(exists(box.host('C', "TREE/SUB")));
    EXPECT_FALSE(exists(box.host('C', "TREE/T1")));
    if (mounted.at.empty()) GTEST_SKIP() << why << "; the drive root was checked";
}

}  // namespace
