// The read-ahead's job (aheadjob.h).
#include "platform/hosted/walk/aheadjob.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace host {

static bool isDriveRoot(const AheadRules &rules, const FileId &id) {
    for (size_t i = 0; i < rules.driveRootCount; i++)
        if (rules.driveRoots[i] == id) return true;
    return false;
}

bool openAhead(const HeldDir &parent, const char *name, ino_t ino, const AheadRules &rules,
               HeldDir &out, bool &toList) {
    struct stat st;
    toList = false;
    LeafSign sign = rules.leafSign();
    // A leaf by its file system's sign (two links, or an empty btrfs
    // directory) has no subdirectories: a stat of its name tells all the
    // walk's step checks, and the walk records it without a descriptor and
    // without reading it.  One that not everyone may search is opened as
    // any other.  Where only an empty directory shows the sign, the stat
    // comes first only while this worker meets empty ones (most
    // directories of a tree with files are not).
    static thread_local bool emptyMet = true;
    if (sign != LeafSign::NONE && (sign == LeafSign::LINKS || emptyMet) &&
        steppableLeaf(parent, name, ino, sign, rules.rootDev, st) &&
        !isDriveRoot(rules, idOf(st))) {
        out = HeldDir(-1, idOf(st), uint32_t(st.st_mode), true);
        return true;
    }
    int fd = openat(parent.fd(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    // What was opened must be what the name gives now, and, where listings
    // give the inodes' own numbers (the walk's local device), the one listed.
    struct stat named;
    if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_dev != parent.id.dev ||
        (st.st_ino != ino && rules.listsOwnInodes() && st.st_dev == rules.rootDev) ||
        fstatat(parent.fd(), name, &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(named.st_mode) ||
        idOf(named) != idOf(st) || isDriveRoot(rules, idOf(st))) {
        close(fd);
        return false;
    }
    bool leaf = sign != LeafSign::NONE && leafBySign(st, sign, rules.rootDev);
    if (sign == LeafSign::EMPTY) emptyMet = leaf;
    out = HeldDir(fd, idOf(st), uint32_t(st.st_mode), leaf);
    if (sign == LeafSign::EMPTY) out.nameBytes = namesTaken(st);
    // A leaf by sign: the walk records it without reading it, and neither
    // does the worker.
    toList = !leaf;
    return true;
}

}  // namespace host
