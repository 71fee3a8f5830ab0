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
    // Where links count subdirectories, one with two links has none: a stat
    // of its name tells all the walk's step checks, and the walk records it
    // without a descriptor and without reading it.  One that not everyone
    // may search is opened as any other.
    if (rules.leafLinks && steppableLeaf(parent, name, ino, rules.rootDev, st) &&
        !isDriveRoot(rules, idOf(st))) {
        out = HeldDir{-1, idOf(st), uint32_t(st.st_mode), 2};
        return true;
    }
    int fd = openat(parent.fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    // What was opened must be what the name gives now, and, where listings
    // give the inodes' own numbers (the walk's local device), the one listed.
    struct stat named;
    if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_dev != parent.id.dev ||
        (st.st_ino != ino && rules.leafLinks && st.st_dev == rules.rootDev) ||
        fstatat(parent.fd, name, &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(named.st_mode) ||
        idOf(named) != idOf(st) || isDriveRoot(rules, idOf(st))) {
        close(fd);
        return false;
    }
    out = HeldDir{fd, idOf(st), uint32_t(st.st_mode), uint32_t(st.st_nlink)};
    // Where links count subdirectories, one with two links has none: the
    // walk records it without reading it, and neither does the worker.
    toList = !(rules.leafLinks && leafByLinks(uint32_t(st.st_nlink), st.st_dev, rules.rootDev));
    return true;
}

}  // namespace host
