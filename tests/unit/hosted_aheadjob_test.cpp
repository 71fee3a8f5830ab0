// The read-ahead's job: a worker opens a subdirectory under its parent's
// descriptor and hands the walk only what the parent's listing gave.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <string>

#include "harness.h"
#include "platform/hosted/walk/aheadjob.h"

namespace {

using host::AheadRules;
using host::FileId;
using host::HeldDir;

// The inode that the listing of dir gives name (0 when it is not there).
ino_t listedInode(const std::string &dir, const char *name) {
    ino_t ino = 0;
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d))
            if (std::string(e->d_name) == name) ino = e->d_ino;
        closedir(d);
    }
    return ino;
}

// PARENT holds SUB (with a subdirectory), LEAF (none), LOCKED (none, but
// not searchable by everyone), FILE and ROOT (another drive's root); each
// case changes the tree after PARENT was listed and before the job runs.
TEST(AheadJob, HandsOverOnlyWhatWasListed) {
    enum Change { NONE, LINK, OTHER_DIRECTORY };
    enum Outcome { REFUSED, LISTED, LEAF_WITHOUT_DESCRIPTOR, LEAF_HELD };
    struct Case {
        const char *name;
        Change change;
        Outcome outcome;
    } cases[] = {
        {"SUB", NONE, LISTED},
        {"LEAF", NONE, LEAF_WITHOUT_DESCRIPTOR},
        {"LOCKED", NONE, LEAF_HELD},  // opened, since not everyone may step in by a stat
        {"FILE", NONE, REFUSED},
        {"ROOT", NONE, REFUSED},
        {"MISSING", NONE, REFUSED},
        {"SUB", LINK, REFUSED},
        {"SUB", OTHER_DIRECTORY, REFUSED},
        {"LEAF", LINK, REFUSED},
        {"LEAF", OTHER_DIRECTORY, REFUSED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + ", change " + std::to_string(c.change));
        Sandbox box;
        std::string parent = box.root + "/PARENT";
        for (const char *d : {"", "/SUB", "/SUB/INNER", "/LEAF", "/LOCKED", "/ROOT", "/ELSE"})
            ASSERT_EQ(mkdir((parent + d).c_str(), 0755), 0) << d;
        ASSERT_EQ(chmod((parent + "/LOCKED").c_str(), 0750), 0);
        writeWhole(parent + "/FILE", "x");
        struct statfs fs;
        ASSERT_EQ(statfs(parent.c_str(), &fs), 0);
        if (fs.f_type != EXT2_SUPER_MAGIC && fs.f_type != TMPFS_MAGIC && fs.f_type != XFS_SUPER_MAGIC)
            GTEST_SKIP() << "links count subdirectories only on ext4, XFS and tmpfs";
        ino_t listed = listedInode(parent, c.name);
        std::string at = parent + "/" + c.name;
        if (c.change == LINK) {
            ASSERT_EQ(rename(at.c_str(), (box.root + "/MOVED").c_str()), 0);
            ASSERT_EQ(symlink((parent + "/ELSE").c_str(), at.c_str()), 0);
        } else if (c.change == OTHER_DIRECTORY) {
            ASSERT_EQ(rename(at.c_str(), (box.root + "/MOVED").c_str()), 0);
            ASSERT_EQ(rename((parent + "/ELSE").c_str(), at.c_str()), 0);
        }
        int fd = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        struct stat st, root;
        ASSERT_EQ(fstat(fd, &st), 0);
        ASSERT_EQ(stat((parent + "/ROOT").c_str(), &root), 0);
        FileId driveRoots[] = {host::idOf(root)};
        AheadRules rules;
        rules.leafLinks = true;
        rules.rootDev = st.st_dev;
        rules.driveRoots = driveRoots;
        rules.driveRootCount = 1;
        HeldDir held(fd, host::idOf(st), uint32_t(st.st_mode), 0);
        HeldDir out;
        bool toList = true;
        bool opened = host::openAhead(held, c.name, listed, rules, out, toList);
        EXPECT_EQ(opened, c.outcome != REFUSED);
        if (opened) {
            EXPECT_EQ(toList, c.outcome == LISTED);
            EXPECT_EQ(out.fd() >= 0, c.outcome == LISTED || c.outcome == LEAF_HELD);
            struct stat there;
            ASSERT_EQ(lstat(at.c_str(), &there), 0);
            EXPECT_TRUE(out.id == host::idOf(there));
            if (out.fd() >= 0) close(out.fd());
        }
        close(fd);
    }
}

}  // namespace
