// What the hosted platform checks before '-' empties a tree, and the fence
// that keeps the walk inside it.
//
// The walk itself is the core's: it enters subdirectories by name, deletes
// files and removes directories through the services.  Here a tree is
// refused when it holds what qd cannot do without (the structure file, the
// runtime directory) or is another drive's root, the user is asked when a
// terminal is there to answer, and from then on until the walk ends every
// step into a subdirectory stays on the tree's own mount: a bind mount or
// another file system inside the tree, and another drive's root, are left
// as they are, as rm --one-file-system leaves them.
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/hosted/host.h"
#include "platform/hosted/hostfs.h"
#include "platform/policies.h"
#include "platform/services.h"

using namespace host;

namespace {

// Whether the directory id is dir itself or one of its ancestors, going up
// by ".." from the directory held, not by the path's text.
bool within(const std::string &dir, FileId id) {
    int fd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    bool found = false;
    for (int depth = 0; fd >= 0 && depth < 4096; depth++) {
        struct stat st, up;
        if (fstat(fd, &st) != 0) break;
        if (st.st_dev == id.dev && st.st_ino == id.ino) {
            found = true;
            break;
        }
        int parent = openat(fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
        close(fd);
        fd = parent;
        // The root of the host is its own parent.
        if (fd < 0 || fstat(fd, &up) != 0 || (up.st_dev == st.st_dev && up.st_ino == st.st_ino))
            break;
    }
    if (fd >= 0) close(fd);
    return found;
}

// The host directory that holds the file at a DOS path, or "" when it
// names nothing that exists.
std::string directoryOf(const char *dosPath) {
    Resolved r;
    if (!dosPath[0] || resolve(dosPath, true, true, r) != 0) return std::string();
    return hostPath(drives[r.drive], r.dir);
}

void refuse(const char *shown, const char *why, const std::string &what) {
    std::string line = std::string("qd: \"") + shown + "\" is not deleted: " + why + what + ".\n";
    hostWrite(stderr, line.data(), line.size());
}

bool holdsAnything(Drive &d) {
    Listing *l = listingOf(d, d.cwd);
    for (const Entry &e : l->entries)
        if (!e.gone) return true;
    return false;
}

}  // namespace

int confirmTreeDeletion(const char *shown, const char *structureFile) {
    Drive &d = drives[currentDrive];
    if (d.cwd.empty()) return 1;  // a root: nothing is deleted
    DirRef tree;
    if (openDir(d, d.cwd, tree) != 0) {
        refuse(shown, "it can no longer be reached as it was entered", "");
        return 0;
    }
    FileId id = tree.held.id;
    for (int i = 0; i < 26; i++) {
        if (i == currentDrive || !drives[i].present || drives[i].root.empty()) continue;
        if (drives[i].rootId == id) {
            refuse(shown, "it is the root of drive ", std::string(1, char('A' + i)));
            return 0;
        }
    }
    std::string structureDir = directoryOf(structureFile);
    if (!structureDir.empty() && within(structureDir, id)) {
        refuse(shown, "it holds the structure file in ", structureDir);
        return 0;
    }
    const char *runtime = hostRuntimeDir();
    if (runtime && within(runtime, id)) {
        refuse(shown, "it holds the runtime directory ", runtime);
        return 0;
    }
    if (isatty(0) && holdsAnything(d) &&
        !hostConfirm(std::string("Remove \"") + shown + "\" and everything in it? [y/N]"))
        return 0;
    return 1;
}

int confirmDriveRemoval(char drive) {
    return hostConfirm(std::string("Remove drive ") + drive + " from the database? [y/N]");
}

// "C, D": each drive once, in the order given.
static std::string driveNames(const char *letters) {
    std::string names;
    for (const char *c = letters; *c; c++) {
        if (strchr(letters, *c) != c) continue;
        if (!names.empty()) names += ", ";
        names += *c;
    }
    return names;
}

int confirmDriveReplacement(const char *held, const char *typed) {
    return hostConfirm("Replace the database of " + driveNames(held) + " with one of " +
                       driveNames(typed) + " alone? [y/N]");
}

// The tree is the current directory, as deleteTree finds it.
void beginTreeDeletion(void) {
    fence = DeletionFence();
    Drive &d = drives[currentDrive];
    DirRef tree;
    if (openDir(d, d.cwd, tree) != 0) return;
    fence.armed = true;
    fence.tree = tree.held.id;
    fence.mountKnown = mountOf(tree.held.fd(), fence.mount);
}

void endTreeDeletion(void) { fence = DeletionFence(); }
