// Drives on file systems whose listings do not give every entry's own
// inode number, or that list a new entry only after a rewind: overlayfs
// with its layers on two file systems, a FUSE file system that numbers its
// own inodes, and btrfs.  On each, a scan, a search, '+' and '-' must see
// the tree exactly as find does.  Mounting needs root; elsewhere the tests
// skip.
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/vfs.h>
#include <time.h>

#include <algorithm>
#include <functional>

#include "harness.h"
#include "validator.h"

namespace {

// Runs a command without a shell; its exit code (127 when it could not run).
int command(const std::vector<std::string> &args) {
    pid_t pid = fork();
    if (pid < 0) return 127;
    if (pid == 0) {
        int quiet = open("/dev/null", O_WRONLY);
        dup2(quiet, 1);
        dup2(quiet, 2);
        std::vector<char *> argv;
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return waitProgram(pid);
}

// Whether the running kernel has the file system type.
bool kernelHas(const std::string &type) {
    std::istringstream lines(readWhole("/proc/filesystems"));
    for (std::string line; std::getline(lines, line);)
        if (line.size() > type.size() && line.compare(line.size() - type.size(), type.size(), type) == 0 &&
            (line[line.size() - type.size() - 1] == '\t' || line[line.size() - type.size() - 1] == ' '))
            return true;
    return false;
}

// Undoes a mount however the test ends (the innermost first: declared last).
struct Mounted {
    std::string at;
    Mounted() = default;
    Mounted(const Mounted &) = delete;
    Mounted &operator=(const Mounted &) = delete;
    ~Mounted() {
        if (!at.empty() && umount2(at.c_str(), MNT_DETACH) != 0)
            fprintf(stderr, "could not unmount %s: %s\n", at.c_str(), strerror(errno));
    }
};

// Mounts a fresh image of a file system made by mkfs (with its options) at
// dir; false when it could not.  The image is a sparse file beside dir.
bool mountImage(const std::string &dir, const std::string &mkfs,
                const std::vector<std::string> &options, Mounted &m) {
    std::string image = dir + ".img";
    int fd = open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return false;
    bool sized = ftruncate(fd, 160 << 20) == 0;
    close(fd);
    std::vector<std::string> make{mkfs};
    make.insert(make.end(), options.begin(), options.end());
    make.push_back(image);
    if (!sized || mkdir(dir.c_str(), 0755) != 0 || command(make) != 0 ||
        command({"mount", "-o", "loop", image, dir}) != 0)
        return false;
    m.at = dir;
    return true;
}

// The directories below root as find lists them, as the entries of a
// structure file name them: short names from the root down, last first
// ("SUB/TREE" for tree/sub).  The tests' names are their own short names.
Entries foundBelow(const std::string &root) {
    std::string list = root + ".found";
    std::string cmd = "find '" + root + "' -mindepth 1 -type d -printf '%P\\n' > '" + list + "'";
    if (system(cmd.c_str()) != 0) return {"find failed"};
    Entries entries;
    std::istringstream lines(readWhole(list));
    for (std::string line; std::getline(lines, line);) {
        std::string entry;
        for (size_t end = line.size(); end != std::string::npos;) {
            size_t slash = end == 0 ? std::string::npos : line.rfind('/', end - 1);
            size_t from = slash == std::string::npos ? 0 : slash + 1;
            if (!entry.empty()) entry += '/';
            entry += line.substr(from, end - from);
            end = slash;
        }
        for (char &c : entry) c = char(toupper((unsigned char)c));
        entries.push_back(entry);
    }
    std::sort(entries.begin(), entries.end());
    return entries;
}

Entries sorted(Entries e) {
    std::sort(e.begin(), e.end());
    return e;
}

// The directories of the tests' tree, below a drive's root.
const char *const TREE[] = {"usr/share/doc/a", "usr/share/doc/b", "usr/lib", "home/me/new",
                            "work/games",      "work/tools/bin",  "work/tools/src"};

// The drive's structure file and its entries for drive C, with the file
// checked well formed.
Entries entriesOf(Sandbox &box) {
    StructureCheck c = checkStructure(readWhole(box.host('C', "qddirs.dat")));
    EXPECT_EQ(c.error, "");
    return sorted(c.entriesOf('C'));
}

// A scan on one CPU, so that the walk reads every directory itself, and
// one on all: both must record what find sees.
std::string scanBothWays(Sandbox &box) {
    RunResult alone;
    EXPECT_TRUE(onOneCpu([&] { alone = box.qd({"@c"}); }));
    Entries found = foundBelow(box.host('C'));
    std::string counted = "Drive C has " + std::to_string(found.size()) + " directories.\n";
    EXPECT_EQ(alone.code, 0) << alone.out << alone.err;
    EXPECT_NE(alone.out.find(counted), std::string::npos) << alone.out;
    EXPECT_EQ(entriesOf(box), found);
    std::string walked = readWhole(box.host('C', "qddirs.dat"));
    RunResult ahead = box.qd({"@c"});
    EXPECT_EQ(ahead.code, 0) << ahead.out << ahead.err;
    EXPECT_NE(ahead.out.find(counted), std::string::npos) << ahead.out;
    std::string bytes = readWhole(box.host('C', "qddirs.dat"));
    EXPECT_EQ(bytes, walked);
    return bytes;
}

// The scan, a search, a path move, then '+' and '-' from the drive's root
// after the search, each compared with what find sees.
void exercise(Sandbox &box) {
    ASSERT_EQ(box.qdres({"C:\\QDDIRS.DAT"}).code, 0);
    scanBothWays(box);

    RunResult r = box.qd({"us", "sh", "do"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(box.cwd(), box.host('C', "usr/share/doc"));
    r = box.qd({"work/tools"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(box.cwd(), box.host('C', "work/tools"));

    r = box.qd({"+zzq/yy"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_TRUE(isDir(box.host('C', "zzq/yy")));
    EXPECT_EQ(entriesOf(box), foundBelow(box.host('C')));
    r = box.qd({"+tools/bin/new"}, box.host('C', "work"));
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_TRUE(isDir(box.host('C', "work/tools/bin/new")));
    EXPECT_EQ(entriesOf(box), foundBelow(box.host('C')));

    r = box.qd({"-zzq/yy"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_FALSE(exists(box.host('C', "zzq/yy")));
    EXPECT_EQ(entriesOf(box), foundBelow(box.host('C')));
    // A tree with a file in it, its question unasked without a terminal.
    box.file('C', "work/tools/bin/new/notes.txt", "x");
    r = box.qd({"-work/tools"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_FALSE(exists(box.host('C', "work/tools")));
    EXPECT_EQ(entriesOf(box), foundBelow(box.host('C')));
}

class Filesystems : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "mounting file systems needs root";
    }
};

// Overlayfs whose lower layer is on one tmpfs and upper on another: its
// directories' st_ino are its own, their listed numbers the layers'.
TEST_F(Filesystems, OverlayOfTwoFileSystemsIsSeenWhole) {
    if (!kernelHas("overlay")) GTEST_SKIP() << "the kernel has no overlayfs";
    Sandbox box;
    std::string base = box.root + "/layers";
    ASSERT_EQ(mkdir(base.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((base + "/lower").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((base + "/upper").c_str(), 0755), 0);
    Mounted lower, upper, overlay;
    ASSERT_EQ(mount("qdlower", (base + "/lower").c_str(), "tmpfs", 0, nullptr), 0);
    lower.at = base + "/lower";
    ASSERT_EQ(mount("qdupper", (base + "/upper").c_str(), "tmpfs", 0, nullptr), 0);
    upper.at = base + "/upper";
    // usr and home in the lower layer only, work in both (merged), and
    // a directory made through the overlay lands in the upper one.
    for (const char *dir : TREE) {
        if (strncmp(dir, "work", 4) == 0) continue;
        ASSERT_EQ(command({"mkdir", "-p", base + "/lower/l/" + dir}), 0);
    }
    ASSERT_EQ(command({"mkdir", "-p", base + "/lower/l/work/games", base + "/upper/u/work/tools/bin",
                       base + "/upper/u/work/tools/src", base + "/upper/w"}),
              0);
    box.drive('C');
    std::string options = "lowerdir=" + base + "/lower/l,upperdir=" + base + "/upper/u,workdir=" +
                          base + "/upper/w";
    ASSERT_EQ(mount("qdoverlay", box.host('C').c_str(), "overlay", 0, options.c_str()), 0)
        << strerror(errno);
    overlay.at = box.host('C');
    ASSERT_EQ(mkdir(box.host('C', "home/me/made").c_str(), 0755), 0);
    exercise(box);
}

// A FUSE pass-through whose inodes are numbered by libfuse and whose
// listings give none.
TEST_F(Filesystems, FuseThatNumbersItsOwnInodesIsSeenWhole) {
#ifndef PASSTHROUGH_FS
    GTEST_SKIP() << "the FUSE test file system was not built (libfuse3-dev missing)";
#else
    if (access("/dev/fuse", R_OK | W_OK) != 0 || !kernelHas("fuse"))
        GTEST_SKIP() << "no FUSE: the kernel lacks it or /dev/fuse is missing";
    Sandbox box;
    std::string source = box.host('S');  // no drive: the folder the mount shows
    for (const char *dir : TREE) box.mkdirs('S', dir);
    box.drive('C');
    std::string log = box.root + "/fuse.log";
    pid_t daemon = startProgram(PASSTHROUGH_FS, {source, box.host('C')}, {}, "/", log, log);
    // The mount, however the test ends; then the daemon.
    struct Daemon {
        pid_t pid;
        std::string at;
        ~Daemon() {
            umount2(at.c_str(), MNT_DETACH);
            kill(pid, SIGTERM);
            waitProgram(pid);
        }
    } running{daemon, box.host('C')};
    bool up = false;
    for (int i = 0; i < 500 && !up; i++) {
        struct statfs fs;
        up = statfs(box.host('C').c_str(), &fs) == 0 && fs.f_type == FUSE_SUPER_MAGIC;
        if (!up) {
            struct timespec pause = {0, 10 * 1000 * 1000};
            nanosleep(&pause, nullptr);
        }
    }
    ASSERT_TRUE(up) << "the FUSE file system did not come up: " << readWhole(log);
    exercise(box);
#endif
}

// btrfs lists a directory made after a descriptor was opened only once the
// descriptor is rewound; its scan gives the very file that ext4's gives.
TEST_F(Filesystems, BtrfsIsSeenWholeAndScansAsExt4Does) {
    if (!kernelHas("btrfs") || !kernelHas("ext4")) GTEST_SKIP() << "the kernel lacks btrfs or ext4";
    if (command({"mkfs.btrfs", "--version"}) != 0) GTEST_SKIP() << "mkfs.btrfs (btrfs-progs) is missing";
    Sandbox box, ext4;
    Mounted btrfsImage, ext4Image;
    ASSERT_TRUE(mountImage(box.host('C'), "mkfs.btrfs", {"-q", "-f"}, btrfsImage));
    ASSERT_TRUE(mountImage(ext4.host('C'), "mkfs.ext4", {"-q", "-F"}, ext4Image));
    // mkfs.ext4 leaves lost+found, which the btrfs image has no match for.
    ASSERT_EQ(rmdir(ext4.host('C', "lost+found").c_str()), 0);
    box.drive('C');
    ext4.drive('C');
    for (const char *dir : TREE) {
        box.mkdirs('C', dir);
        ext4.mkdirs('C', dir);
    }
    ASSERT_EQ(ext4.qdres({"C:\\QDDIRS.DAT"}).code, 0);
    ASSERT_EQ(box.qdres({"C:\\QDDIRS.DAT"}).code, 0);
    EXPECT_EQ(scanBothWays(ext4), scanBothWays(box));
    exercise(box);
}

}  // namespace
