// Directories held open: each drive's current directory as a chain of
// descriptors, and the steps that extend it.  A directory is opened for
// reading where it may be read, so that its listing is read through the
// very descriptor that holds it; one that may only be searched is held by
// an O_PATH descriptor.
//
// A path is only ever used to find a name; what a service enters or changes
// is reached from a descriptor it holds, one name at a time, with
// O_NOFOLLOW, and checked against the device and inode the listing
// recorded.  A directory swapped for a link or for another directory after
// it was listed is therefore refused instead of entered, and ".." is the
// parent held, not whatever the path's parent has become.
#include <errno.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <iterator>
#include <utility>

#include "platform/hosted/host.h"
#include "platform/hosted/hostfs.h"
#include "platform/hosted/walk/readahead.h"
#include "platform/services.h"

namespace host {

DeletionFence fence;

// What the last step that failed met: the errno of its open or stat, or 0
// when it refused what it found (gone, a link, another directory, fenced).
static int stepErrno;

int dosErrorOf(int err) {
    switch (err) {
    case 0:
    case ENOENT:
    case ENOTDIR:
    case ELOOP:
    case ENAMETOOLONG:
        return DOS_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
        return DOS_ACCESS_DENIED;
    case EMFILE:
    case ENFILE:
        return DOS_TOO_MANY_OPEN_FILES;
    case ENOMEM:
        return DOS_NOT_ENOUGH_MEMORY;
    default:  // EIO and the like: the disk failed, as a critical error on DOS
        return CRITICAL;
    }
}

int stepFailure() { return dosErrorOf(stepErrno); }
int stepError() { return stepErrno; }

// Closes a descriptor that holds a directory; a listing reading through it
// lets it go first.
static void closeHeld(int fd) {
    if (fd < 0) return;  // a leaf held without a descriptor
    heldClosing(fd);
    if (!readAheadClose(fd)) close(fd);
}

// Opens the directory name in at (AT_FDCWD: a path) without following a
// link: for reading, or, where it may not be read, only to hold it.
static int openHeld(int at, const char *name, int flags) {
    int fd = openat(at, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | flags);
    if (fd < 0 && errno == EACCES) fd = openat(at, name, O_PATH | O_DIRECTORY | O_CLOEXEC | flags);
    heldOpened(fd);
    return fd;
}

// Closes a descriptor openHeld gave that a step then refused.  It is
// forgotten as one that stands at its start, so that a descriptor given
// the same number later (a read-ahead worker's, read part of the way) is
// rewound before it is listed.
static void closeRefused(int fd) {
    heldClosing(fd);
    close(fd);
}

void OwnedDir::close() {
    closeHeld(fd_);
    fd_ = -1;
}

bool mountOf(int fd, uint64_t &mount) {
    struct statx stx;
    if (statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &stx) != 0 || !(stx.stx_mask & STATX_MNT_ID))
        return false;
    mount = stx.stx_mnt_id;
    return true;
}

// Whether the directory held by fd is the root of a mount inside at.
static bool mountedIn(const HeldDir &at, int fd, const FileId &id) {
    if (id.dev != at.id.dev) return true;
    uint64_t inner, outer;
    return mountOf(fd, inner) && mountOf(at.fd(), outer) && inner != outer;
}

static bool fenced(int fd, const FileId &id);

// The local file systems whose listings give every entry its own inode
// number as d_ino and whose links count a directory's subdirectories:
// ext2 to ext4, XFS, tmpfs.  Overlayfs lists a lower layer's numbers where
// its layers lie on different file systems, a FUSE file system may number
// its inodes as it likes, and others promise nothing.
static bool localType(long type) {
    return type == EXT2_SUPER_MAGIC || type == XFS_SUPER_MAGIC || type == TMPFS_MAGIC;
}

// btrfs counts no subdirectories in a directory's links (it always has
// one), but keeps its size as twice the lengths of its entries' names, so
// that it is 0 exactly when the directory is empty, as btrfs's own rmdir
// takes it.
static LeafSign leafSignOf(long type) {
    if (localType(type)) return LeafSign::LINKS;
    return type == BTRFS_SUPER_MAGIC ? LeafSign::EMPTY : LeafSign::NONE;
}

// What listedInodesTrue found, a device at a time: a walk meets few of
// them.  Forgotten with the chains, at the start and end of a run, since a
// device number is given again once its file system is unmounted.  Only
// the thread that walks comes here.
static std::vector<std::pair<dev_t, bool>> inodeTruth;

// btrfs too lists every entry with its inode's own number, but for a
// subvolume, which it lists with the subvolume's id: a subvolume is a
// device of its own, so that it is taken as a mount (mountedIn), never
// checked against its listed number.
bool listedInodesTrue(const HeldDir &dir) {
    for (const auto &k : inodeTruth)
        if (k.first == dir.id.dev) return k.second;
    struct statfs fs;
    if (dir.fd() < 0 || fstatfs(dir.fd(), &fs) != 0) return false;
    long type = long(fs.f_type);
    inodeTruth.emplace_back(dir.id.dev, localType(type) || type == BTRFS_SUPER_MAGIC);
    return inodeTruth.back().second;
}

// Whether fd, opened as name in the directory held as at, is what that
// name gives there now, a directory and not a link; the identity then in
// *now.  A name swapped between the open and this stat is refused.
static bool stillThere(const HeldDir &at, const char *name, int fd, FileId &now,
                       struct stat &st) {
    if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    now = idOf(st);
    struct stat named;
    return fstatat(at.fd(), name, &named, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(named.st_mode) &&
           idOf(named) == now;
}

// Opens the subdirectory name of the directory held as at, which a stat
// through at found to be directory id, for a service that needs its
// descriptor: -1 when it is no longer that directory (or is fenced off).
static int openAs(const HeldDir &at, const char *name, const FileId &id) {
    int fd = openHeld(at.fd(), name, O_NOFOLLOW);
    if (fd < 0) {
        stepErrno = errno;
        return -1;
    }
    stepErrno = 0;
    struct stat st;
    FileId now;
    if (!stillThere(at, name, fd, now, st) || now != id || fenced(fd, id)) {
        closeRefused(fd);
        return -1;
    }
    return fd;
}

// While a deletion runs: whether the directory held by fd lies outside
// the tree being deleted, on another mount, or is the root of a drive.
static bool fenced(int fd, const FileId &id) {
    if (!fence.armed) return false;
    uint64_t mount;
    if (id.dev != fence.tree.dev || (fence.mountKnown && mountOf(fd, mount) && mount != fence.mount))
        return true;
    for (const Drive &d : drives)
        if (d.present && !d.root.empty() && d.rootId == id) return true;
    return false;
}

// Opens the subdirectory c of the directory held by at.  -1 when it is
// missing, a link, or not what the name gives there once it is open; where
// the listing's inode numbers are the inodes' own, also when it is not the
// directory c was listed as (a mount point is listed with the inode it
// covers, so there the mount itself is asked); and while a deletion runs,
// also when it is on another mount or the root of a drive.
// seen: asked for by a step of drive d, what its root's file system shows
// of the directory beyond what it is: its leaf and nameBytes (HeldDir).
// walk: the step is the scan walk's, which may hold a leaf without a
// descriptor; LEAF is returned for it.
enum { LEAF = -2 };
static int openStep(const HeldDir &at, const Component &c, FileId &id, uint32_t &mode,
                    HeldDir *seen = nullptr, const Drive *d = nullptr, bool walk = false) {
    stepErrno = 0;
    // Read ahead, the directory was opened as listed; a test changes the
    // tree here between that open and the walk's step into it.
    HeldDir ahead;
    bool readAhead = readAheadEnter(at, c, ahead);
    hostStep(HostStep::ENTER, c.name.c_str());
    if (readAhead) {
        id = ahead.id;
        mode = ahead.mode;
        if (seen) {
            seen->leaf = ahead.leaf;
            seen->nameBytes = ahead.nameBytes;
        }
        if (ahead.fd() >= 0) return ahead.fd();
        // A leaf read ahead without a descriptor: the walk holds it so, a
        // step of any other service opens it now.
        if (walk && seen) return LEAF;
        return openAs(at, c.name.c_str(), id);
    }
    LeafSign sign = seen && d ? d->leafSign : LeafSign::NONE;
    dev_t rootDev = sign != LeafSign::NONE ? d->chain[0].id.dev : 0;
    struct stat st;
    // A walk's step into a directory without subdirectories needs no
    // descriptor: a stat of the name tells all the step checks (a
    // directory, not a link, the inode listed, on the drive root's device,
    // searchable by everyone), and the walk's find there answers from the
    // sign alone.  Such a leaf is held as -1; heldFd opens it on demand
    // for any other use.  Where only an empty directory shows the sign,
    // most directories of a tree with files are not leaves, and a stat
    // before the open is a call more for each: it is made while the walk
    // meets empty directories, and the step's own checks after the open
    // find the others.
    static bool emptyMet = true;
    if (walk && sign != LeafSign::NONE && !fence.armed &&
        (sign == LeafSign::LINKS || emptyMet) &&
        steppableLeaf(at, c.name.c_str(), c.ino, sign, rootDev, st)) {
        id = idOf(st);
        mode = st.st_mode;
        seen->leaf = true;
        return LEAF;
    }
    int fd = openHeld(at.fd(), c.name.c_str(), O_NOFOLLOW);
    if (fd < 0) {
        stepErrno = errno;
        return -1;
    }
    // A test changes the tree here, between the open and its check.
    hostStep(HostStep::OPENED, c.name.c_str());
    if (!stillThere(at, c.name.c_str(), fd, id, st)) {
        closeRefused(fd);
        return -1;
    }
    mode = st.st_mode;
    if (seen) {
        seen->leaf = sign != LeafSign::NONE && leafBySign(st, sign, rootDev);
        if (sign == LeafSign::EMPTY) seen->nameBytes = namesTaken(st);
        if (walk && sign == LeafSign::EMPTY) emptyMet = seen->leaf;
    }
    bool refused = (c.ino != 0 && id.ino != c.ino && listedInodesTrue(at) &&
                    !mountedIn(at, fd, id)) ||
                   fenced(fd, id);
    if (refused) {
        closeRefused(fd);
        return -1;
    }
    readAheadEntered(at, c, HeldDir(fd, id, mode));
    return fd;
}

// Directory k of the drive's chain with its descriptor: a leaf the walk
// stepped into without one is opened now, as a step opens it, relative to
// its parent held and without following a link, and must still be the
// directory the step saw.  False when it is not (as if it had vanished).
// Every use of a chain's descriptor goes through here.
static bool heldFd(Drive &d, size_t k) {
    OwnedDir &h = d.chain[k];
    if (h.fd() >= 0) return true;
    if (k == 0 || !heldFd(d, k - 1)) return false;
    h.adopt(openAs(d.chain[k - 1], d.cwd[k - 1].name.c_str(), h.id));
    return h.fd() >= 0;
}

bool steppableLeaf(const HeldDir &parent, const char *name, ino_t ino, LeafSign sign,
                   dev_t rootDev, struct stat &st) {
    return ino != 0 && fstatat(parent.fd(), name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISDIR(st.st_mode) && leafBySign(st, sign, rootDev) && st.st_ino == ino &&
           st.st_dev == parent.id.dev && (st.st_mode & 0111) == 0111;
}

bool walkLeaf(const Drive &d) {
    return d.leafSign != LeafSign::NONE && d.chain.size() > 1 &&
           d.chain.size() == d.cwd.size() + 1 && d.chain.back().leaf;
}

static void closeFrom(std::vector<OwnedDir> &chain, size_t from) {
    chain.erase(chain.begin() + std::ptrdiff_t(from), chain.end());
}

void dropChains() {
    scanWalking = false;
    readAheadEnd();
    for (Drive &d : drives) closeFrom(d.chain, 0);
    inodeTruth.clear();
}

// The drive's chain, opened on first use.  A component of the current
// directory that can no longer be opened as listed ends it there: the drive
// is then current in the deepest directory still reached.
static std::vector<OwnedDir> &chainOf(Drive &d) {
    if (!d.chain.empty() || unavailable(d)) return d.chain;
    int fd = openHeld(AT_FDCWD, d.root.c_str(), 0);
    struct stat st;
    if (fd < 0) return d.chain;
    if (fstat(fd, &st) != 0) {
        closeRefused(fd);
        return d.chain;
    }
    d.chain.emplace_back(HeldDir(fd, idOf(st), uint32_t(st.st_mode)));
    struct statfs fs;
    d.leafSign = fstatfs(fd, &fs) == 0 ? leafSignOf(long(fs.f_type)) : LeafSign::NONE;
    for (size_t k = 0; k < d.cwd.size(); k++) {
        FileId id;
        uint32_t mode;
        int next = openStep(d.chain.back(), d.cwd[k], id, mode);
        if (next < 0) {
            d.cwd.resize(k);
            break;
        }
        d.chain.emplace_back(HeldDir(next, id, mode));
    }
    return d.chain;
}

FileId cwdId(Drive &d) {
    std::vector<OwnedDir> &chain = chainOf(d);
    return chain.empty() ? d.rootId : chain.back().id;
}

// How many components p shares with the drive's current directory.
static size_t shared(const Drive &d, const Path &p) {
    size_t k = 0;
    while (k < p.size() && k < d.cwd.size() && p[k].name == d.cwd[k].name) k++;
    return k;
}

int openDir(Drive &d, const Path &p, DirRef &out) {
    std::vector<OwnedDir> &chain = chainOf(d);
    if (chain.empty()) return CRITICAL;
    size_t k = &p == &d.cwd ? p.size() : shared(d, p);  // the current directory itself
    if (!heldFd(d, k)) return stepFailure();
    if (k == p.size()) {
        out.held = chain[k];
        return 0;
    }
    OwnedDir at;  // each step's directory closes the one before it
    for (size_t i = k; i < p.size(); i++) {
        FileId id;
        uint32_t mode;
        int fd = openStep(i == k ? chain[k] : at, p[i], id, mode);
        if (fd < 0) return stepFailure();
        at = OwnedDir(HeldDir(fd, id, mode));
    }
    out.held = at;
    out.own = std::move(at);
    return 0;
}

// As DOS, a directory that may not be searched cannot be made current.
// One whose mode lets everyone search it needs no probe (a walk changes
// directory twice for every directory it records).
static bool searchable(const HeldDir &dir) {
    if ((dir.mode & 0111) == 0111) return true;
    int probe = openat(dir.fd(), ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (probe < 0) return false;
    close(probe);
    return true;
}

int setCwd(Drive &d, const Path &p) {
    std::vector<OwnedDir> &chain = chainOf(d);
    if (chain.empty()) return CRITICAL;
    size_t k = shared(d, p);
    if (k < p.size() && !heldFd(d, k)) return stepFailure();
    std::vector<OwnedDir> added;  // closed unless they join the chain
    for (size_t i = k; i < p.size(); i++) {
        FileId id;
        uint32_t mode;
        int fd = openStep(i == k ? chain[k] : added.back(), p[i], id, mode);
        if (fd < 0) return stepFailure();
        added.emplace_back(HeldDir(fd, id, mode));
    }
    const HeldDir &last = added.empty() ? chain[p.size()] : added.back();
    if (!searchable(last)) return DOS_ACCESS_DENIED;
    closeFrom(chain, k + 1);
    chain.insert(chain.end(), std::make_move_iterator(added.begin()),
                 std::make_move_iterator(added.end()));
    d.cwd = p;
    return 0;
}

int enterSubdir(Drive &d, Component &&c) {
    if (d.chain.empty()) {
        Path p = d.cwd;
        p.push_back(c);
        return setCwd(d, p);
    }
    if (!heldFd(d, d.chain.size() - 1)) return stepFailure();
    HeldDir seen;  // what the step saw of it
    int fd = openStep(d.chain.back(), c, seen.id, seen.mode, &seen, &d, scanWalking);
    if (fd == LEAF) fd = -1;
    else if (fd < 0) return stepFailure();
    OwnedDir step(HeldDir(fd, seen.id, seen.mode, seen.leaf));
    step.nameBytes = seen.nameBytes;
    if (!searchable(step)) return DOS_ACCESS_DENIED;
    d.chain.push_back(std::move(step));
    d.cwd.push_back(std::move(c));
    return 0;
}

void forgetLeaves() {
    for (Drive &d : drives)
        for (HeldDir &h : d.chain) {
            h.leaf = false;
            h.nameBytes = -1;
        }
}

int leaveToParent(Drive &d) {
    if (d.cwd.empty()) return DOS_PATH_NOT_FOUND;
    if (d.chain.empty()) return setCwd(d, Path(d.cwd.begin(), d.cwd.end() - 1));
    size_t n = d.cwd.size();
    if (!searchable(d.chain[n - 1])) return DOS_ACCESS_DENIED;
    closeFrom(d.chain, n);
    d.cwd.pop_back();
    return 0;
}

void handOver(DirRef &dir, Listing *l) {
    if (dir.owned() && l->fd() == dir.held.fd() && keepHeld(l)) dir.own.release();
}

Listing *listingOf(Drive &d, const Path &p) {
    std::string path = hostPath(d, p);
    if (shared(d, p) == p.size()) {
        std::vector<OwnedDir> &chain = chainOf(d);
        // chainOf may have cut the current directory short.
        if (!chain.empty() && p.size() < chain.size() && shared(d, p) == p.size() &&
            heldFd(d, p.size()))
            return listing(path, chain[p.size()]);
    }
    return listing(path);
}

}  // namespace host
