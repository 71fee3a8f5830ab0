// The INT 21h services over the host's file system.
//
// Each service resolves its DOS path through the drive table (drives.cpp)
// and the cached listings (names.cpp), and answers as DOS does: carry and
// an error code, 0 after a critical error (a drive without a medium, a
// write-protected disk).
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/hosted/host.h"
#include "platform/hosted/hostfs.h"
#include "platform/hosted/names/longnames.h"
#include "platform/hosted/walk/readahead.h"
#include "platform/policies.h"
#include "platform/services.h"

using namespace host;

HostTestSeams hostTest;

static DosResult ok() { return DosResult{0, 0, 0}; }
static DosResult fail(int code) { return DosResult{1, uint16_t(code < 0 ? 0 : code), 0}; }

// Classic services name things by their short names; on a long-name drive
// files are reached by their long names as well.
static bool longFiles(int drive) { return drive >= 0 && !drives[drive].shortNames; }

void dosSelectDisk(uint8_t drive) {
    if (drive < 26 && drives[drive].present) currentDrive = drive;
}

uint8_t dosCurrentDisk(void) { return uint8_t(currentDrive); }

// The entry the last find first or find next returned: its listing and
// place.  A walk changes into it next, by its short name.
static struct {
    uint32_t id;
    uint32_t index;
    bool scan;  // found by the scan walk's search
} lastFound;

// The length of the short path of p, as shortPath gives it.
static size_t shortLength(const Path &p) {
    size_t n = p.empty() ? 0 : p.size() - 1;
    for (const Component &c : p) n += c.shortName.size();
    return n;
}

// The steps of a walk, taken without resolving a path: ".." and the short
// name of the directory that the last find returned in the current
// directory.  False when path is neither (the caller resolves it); else
// *code is the outcome, as the resolving path gives it.
static bool walkStep(const char *path, int *code) {
    if (currentDrive < 0 || unavailable(drives[currentDrive])) return false;
    Drive &d = drives[currentDrive];
    if (!strcmp(path, "..")) {
        *code = leaveToParent(d);
        return true;
    }
    Listing *l = listingById(lastFound.id);
    if (!l || l->stale || d.chain.empty() || l->self != d.chain.back().id ||
        lastFound.index >= l->entries.size())
        return false;
    const Entry &e = l->entries[lastFound.index];
    if (e.gone || !e.directory || strcmp(e.shortName, path) != 0) return false;
    Component c{std::string(e.name()), e.shortName, e.ino};
    if (shortLength(d.cwd) + (d.cwd.empty() ? 0 : 1) + c.shortName.size() > DOS_PATH_MAX) {
        Path p = d.cwd;
        p.push_back(c);
        noteTooDeep(currentDrive, hostPath(d, p));
        *code = DOS_PATH_NOT_FOUND;
        return true;
    }
    *code = enterSubdir(d, std::move(c));
    // The scan tells the user, at the end of the run, what it could not
    // read (a directory that is gone or refused as swapped is not such); a
    // step that failed left c as it was.
    if (*code != 0 && lastFound.scan && *code != DOS_PATH_NOT_FOUND) {
        Path p = d.cwd;
        p.push_back(Component{c.name, "", 0});
        noteUnread(currentDrive, hostPath(d, p), *code == DOS_ACCESS_DENIED ? EACCES : stepError());
    }
    return true;
}

// The directory that an absolute short path names ("C:\\A\\B"), each
// component's host name taken from the long names kept by earlier runs
// where they still hold, so that a move into one of a parent's thousands
// of subdirectories need not list the parent whole.  False when they do
// not tell every component; resolve then finds the same directory.
static bool resolveKept(const char *path, Resolved &r) {
    if (!(path[0] >= 'A' && path[0] <= 'Z' && path[1] == ':' && path[2] == '\\' && path[3]))
        return false;
    std::string prefix(path, 2);
    Path dir;
    for (const char *p = path + 3; *p;) {
        const char *end = strchr(p, '\\');
        if (!end) end = p + strlen(p);
        if (end == p) return false;
        prefix += '\\';
        prefix.append(p, size_t(end - p));
        std::string name;
        uint64_t ino = 0;
        if (!keptLongName(prefix.c_str(), name, &ino)) return false;
        dir.push_back(Component{std::move(name), std::string(p, size_t(end - p)), ino_t(ino)});
        p = *end ? end + 1 : end;
    }
    r.drive = path[0] - 'A';
    r.dir = std::move(dir);
    r.last.clear();
    return true;
}

static DosResult changeDir(const char *path, bool longNames) {
    int step;
    if (!longNames && walkStep(path, &step)) return step == 0 ? ok() : fail(step);
    Resolved r;
    int code = !longNames && resolveKept(path, r) ? 0 : resolve(path, false, longNames, r);
    if (code != 0) {
        noteChangeFailed(path);
        return fail(code);
    }
    Drive &d = drives[r.drive];
    if (shortPath(r.dir).size() > DOS_PATH_MAX) {
        // A subdirectory the scan cannot enter is left out of the
        // structure file, and the user is told.
        if (scanWalking) noteTooDeep(r.drive, hostPath(d, r.dir));
        return fail(DOS_PATH_NOT_FOUND);
    }
    code = setCwd(d, r.dir);
    return code == 0 ? ok() : fail(code);
}

DosResult dosChangeDir(const char *path) { return changeDir(path, false); }

// The parent directory and the entry a path names; code 0 when the entry
// exists (index in *l), DOS_FILE_NOT_FOUND when only the parent does.  The
// parent is held open in dir, and its listing is the one read from it.
static int findEntry(const char *path, bool longNames, Resolved &r, Listing **l, int *index,
                     DirRef &dir) {
    int code = resolve(path, true, longNames, r);
    if (code != 0) return code;
    if (r.last.empty() || r.last == "." || r.last == "..") return DOS_PATH_NOT_FOUND;
    Drive &d = drives[r.drive];
    code = openDir(d, r.dir, dir);
    if (code != 0) return code;
    *l = listing(hostPath(d, r.dir), dir.held);
    *index = lookup(*l, r.last, longNames);
    return *index < 0 ? DOS_FILE_NOT_FOUND : 0;
}

// Whether the entry that e lists is still there in the directory held, as
// listed (not followed if it is a link); st then describes it.  Where
// listings give the inodes' own numbers it must be the very inode listed;
// elsewhere the listing proves nothing (overlayfs even gives a file the
// device of the layer that holds it).
static bool stillListed(const DirRef &dir, const Entry &e, struct stat &st) {
    return fstatat(dir.held.fd(), e.nameText, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           (!listedInodesTrue(dir.held) || (st.st_dev == dir.held.id.dev && st.st_ino == e.ino));
}

static int mkdirError(int e) {
    if (e == ENOENT || e == ENOTDIR) return DOS_PATH_NOT_FOUND;
    return DOS_ACCESS_DENIED;
}

static DosResult makeDir(const char *path, bool longNames) {
    Resolved r;
    Listing *l;
    int k;
    DirRef dir;
    int code = findEntry(path, longNames, r, &l, &k, dir);
    if (code == CRITICAL) return fail(code);
    if (code == 0) return fail(DOS_ACCESS_DENIED);  // the name exists
    if (code != DOS_FILE_NOT_FOUND) return fail(DOS_PATH_NOT_FOUND);
    Drive &d = drives[r.drive];
    if (d.readonly) return fail(CRITICAL);
    std::string name;
    if (!newEntryName(r.last, longNames, name)) return fail(DOS_PATH_NOT_FOUND);
    std::string parent = hostPath(d, r.dir);
    if (mkdirat(dir.held.fd(), name.c_str(), 0777) != 0) return fail(mkdirError(errno));
    changed(parent);
    forgetLeaves();
    // As on DOS, no directory is made that could not be made current: its
    // short path (known once it exists) must fit the path limit.
    Listing *now = listing(parent, dir.held);
    int added = findName(now, name);
    if (added >= 0) {
        Path p = r.dir;
        p.push_back(Component{name, now->entries[added].shortName, now->entries[added].ino});
        if (shortPath(p).size() > DOS_PATH_MAX) {
            unlinkat(dir.held.fd(), name.c_str(), AT_REMOVEDIR);
            changed(parent);
            return fail(DOS_PATH_NOT_FOUND);
        }
    }
    return ok();
}

DosResult dosMakeDir(const char *path) { return makeDir(path, false); }

DosResult dosRemoveDir(const char *path) {
    Resolved whole;
    int code = resolve(path, false, false, whole);
    if (code != 0) return fail(code);
    Drive &d = drives[whole.drive];
    if (d.readonly) return fail(CRITICAL);
    if (whole.dir.empty()) return fail(DOS_ACCESS_DENIED);  // a root is never removed
    // The directory is removed by its name in its parent, held open.
    Path parent = whole.dir;
    Component target = parent.back();
    parent.pop_back();
    DirRef dir;
    code = openDir(d, parent, dir);
    if (code != 0) return fail(code);
    hostStep(HostStep::REMOVE, target.name.c_str());
    struct stat st;
    if (fstatat(dir.held.fd(), target.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return fail(DOS_PATH_NOT_FOUND);
    FileId id = idOf(st);
    if (!S_ISDIR(st.st_mode) ||
        (target.ino != 0 && id.ino != target.ino && listedInodesTrue(dir.held)))
        return fail(DOS_PATH_NOT_FOUND);
    for (Drive &other : drives) {
        if (!other.present || other.root.empty()) continue;
        if (other.rootId == id) return fail(DOS_ACCESS_DENIED);
        if (cwdId(other) == id) return fail(DOS_CURRENT_DIRECTORY);
    }
    if (unlinkat(dir.held.fd(), target.name.c_str(), AT_REMOVEDIR) != 0)
        return fail(errno == ENOENT ? DOS_PATH_NOT_FOUND : DOS_ACCESS_DENIED);
    removed(hostPath(d, parent), target.name);
    changed(hostPath(d, whole.dir));
    return ok();
}

// The entry name gives, for a service that changes it: the error code when
// it is not there or its drive may not be written, else 0, with its listing,
// its index there and its directory held.
static int changeableEntry(const char *name, Listing **l, int *k, DirRef &dir) {
    Resolved r;
    int code = findEntry(name, longFiles(driveOf(name)), r, l, k, dir);
    if (code != 0) return code;
    if (drives[r.drive].readonly) return CRITICAL;
    return entryStat(*l, *k) ? 0 : DOS_FILE_NOT_FOUND;
}

DosResult dosDeleteFile(const char *name) {
    Listing *l;
    int k;
    DirRef dir;
    if (int code = changeableEntry(name, &l, &k, dir)) return fail(code);
    const Entry &e = l->entries[k];
    if (e.directory || (e.attribute & ATTR_READ_ONLY)) return fail(DOS_ACCESS_DENIED);
    hostStep(HostStep::DELETE, e.nameText);
    struct stat st;
    if (!stillListed(dir, e, st)) return fail(DOS_FILE_NOT_FOUND);
    if (S_ISDIR(st.st_mode)) return fail(DOS_ACCESS_DENIED);
    if (unlinkat(dir.held.fd(), e.nameText, 0) != 0)
        return fail(errno == ENOENT ? DOS_FILE_NOT_FOUND : DOS_ACCESS_DENIED);
    removed(l, k);
    return ok();
}

DosResult dosSetAttributes(const char *name, uint16_t attributes) {
    Listing *l;
    int k;
    DirRef dir;
    if (int code = changeableEntry(name, &l, &k, dir)) return fail(code);
    Entry &e = l->entries[k];
    struct stat st;
    if (!stillListed(dir, e, st)) return fail(DOS_FILE_NOT_FOUND);
    if (S_ISLNK(st.st_mode)) return ok();  // never change what a link points to
    mode_t mode = st.st_mode & 07777;
    mode = (attributes & ATTR_READ_ONLY) ? (mode & ~mode_t(0222)) : (mode | S_IWUSR);
    // Not following a link, so a file swapped for one since the check above
    // is left alone.
    if (fchmodat(dir.held.fd(), e.nameText, mode, AT_SYMLINK_NOFOLLOW) != 0)
        return fail(errno == EOPNOTSUPP ? DOS_FILE_NOT_FOUND : DOS_ACCESS_DENIED);
    // Only the read-only bit follows the mode; the listing stays.
    e.attribute = uint8_t((e.attribute & ~ATTR_READ_ONLY) | ((mode & S_IWUSR) ? 0 : ATTR_READ_ONLY));
    e.mode = uint32_t((e.mode & ~07777u) | mode);
    return ok();
}

// Copies the n bytes of a short name (at most 12, most of them 8 or more)
// with two moves of eight or four bytes that overlap, as a call of memcpy
// for so few bytes would cost more than the copy.
static void copyShort(char *to, const char *from, size_t n) {
    if (n >= 8) {
        uint64_t a, b;
        memcpy(&a, from, 8);
        memcpy(&b, from + n - 8, 8);
        memcpy(to, &a, 8);
        memcpy(to + n - 8, &b, 8);
    } else if (n >= 4) {
        uint32_t a, b;
        memcpy(&a, from, 4);
        memcpy(&b, from + n - 4, 4);
        memcpy(to, &a, 4);
        memcpy(to + n - 4, &b, 4);
    } else {
        for (size_t i = 0; i < n; i++) to[i] = from[i];
    }
}

DosResult dosCurrentDir(uint8_t drive, char *buffer) {
    int d = drive == 0 ? currentDrive : drive - 1;
    if (d < 0 || d >= 26 || !drives[d].present) return fail(DOS_INVALID_DRIVE);
    // Written in place: a walk asks once for every directory it records,
    // and in a deep one that is a hundred names each time.
    char *out = buffer;
    for (const Component &c : drives[d].cwd) {
        if (out != buffer) *out++ = '\\';
        size_t n = c.shortName.size();
        if (n <= 16) copyShort(out, c.shortName.data(), n);
        else memcpy(out, c.shortName.data(), n);
        out += n;
    }
    *out = 0;
    return ok();
}

// ---- find first / find next -----------------------------------------------

// The search state in the find block's first 21 bytes: the pattern in its
// 11-character blank-padded form, the attribute mask, the listing's id,
// the position of the next entry to look at, whether the directory is its
// drive's root (a folder may be another drive's root and still have "." and
// ".." here), and whether the names and kinds of the listing are the whole
// answer (the scan walk's search, which reads nothing else).
struct SearchState {
    char pattern[11];
    uint8_t mask;
    uint32_t id;
    uint32_t next;
    uint8_t root : 1;
    uint8_t namesOnly : 1;
} __attribute__((packed));
static_assert(sizeof(SearchState) == 21, "fits the find block");

// name "NAME.EXT" -> "NAME    EXT"; "." and ".." stay as they are, padded.
static void padded(const char *name, char out[11]) {
    memset(out, ' ', 11);
    if (!strcmp(name, ".") || !strcmp(name, "..")) {
        memcpy(out, name, strlen(name));
        return;
    }
    const char *dot = strchr(name, '.');
    size_t base = dot ? size_t(dot - name) : strlen(name);
    memcpy(out, name, base > 8 ? 8 : base);
    if (dot) {
        size_t ext = strlen(dot + 1);
        memcpy(out + 8, dot + 1, ext > 3 ? 3 : ext);
    }
}

static bool patternOf(const char *component, char out[11]) {
    if (!strcmp(component, "*.*")) {  // the walk's, on every directory it lists
        memset(out, '?', 11);
        return true;
    }
    if (!strcmp(component, ".") || !strcmp(component, "..")) {
        padded(component, out);
        return true;
    }
    std::string s;
    if (!normaliseShort(component, s, true)) return false;
    size_t dot = s.find('.');
    std::string base = s.substr(0, dot);
    std::string ext = dot == std::string::npos ? "" : s.substr(dot + 1);
    memset(out, ' ', 11);
    for (size_t i = 0, o = 0; i < base.size() && o < 8; i++) {
        if (base[i] == '*') {
            while (o < 8) out[o++] = '?';
        } else {
            out[o++] = base[i];
        }
    }
    for (size_t i = 0, o = 8; i < ext.size() && o < 11; i++) {
        if (ext[i] == '*') {
            while (o < 11) out[o++] = '?';
        } else {
            out[o++] = ext[i];
        }
    }
    return true;
}

static bool matches(const char pattern[11], const char name[11]) {
    for (int i = 0; i < 11; i++)
        if (pattern[i] != '?' && pattern[i] != name[i]) return false;
    return true;
}

// Walks the listing from the state's position to the next entry that
// matches; fills the block.  "." and ".." come first in every directory but
// a root.  Without a stat the block has no time, date or read-only bit.
static DosResult findFrom(FindBlock *block, SearchState &s) {
    Listing *l = listingById(s.id);
    if (!l) return fail(DOS_NO_MORE_FILES);
    uint32_t extra = s.root ? 0 : 2;
    bool any = !memcmp(s.pattern, "???????????", 11);  // "*.*": every name matches
    while (s.next < l->entries.size() + extra) {
        uint32_t at = s.next++;
        const char *name;
        uint8_t attribute;
        const Entry *e = nullptr;
        char form[11];
        if (at < extra) {
            name = at == 0 ? "." : "..";
            attribute = ATTR_DIRECTORY;
            memcpy(form, at == 0 ? ".          " : "..         ", 11);
        } else {
            e = &l->entries[at - extra];
            // The walk's find asks for subdirectories (findSubdir passes
            // over the rest), so it is given nothing but directories.
            if (e->gone || (s.namesOnly && !e->directory)) continue;
            name = e->shortName;
            attribute = e->attribute;
            if (!any) padded(name, form);
        }
        if (attribute & (ATTR_HIDDEN | ATTR_SYSTEM | ATTR_DIRECTORY) & ~s.mask) continue;
        if (!any && !matches(s.pattern, form)) continue;
        // An entry deleted since the listing was made is no longer there.
        struct stat st;
        if (e && l->stale && lstat((l->path + "/").append(e->name()).c_str(), &st) != 0) continue;
        if (e && !s.namesOnly) {
            if (!entryStat(l, int(at - extra))) continue;
            attribute = e->attribute;  // now with the read-only bit
            if (attribute & (ATTR_HIDDEN | ATTR_SYSTEM | ATTR_DIRECTORY) & ~s.mask) continue;
        }
        memcpy(block->state, &s, sizeof s);
        block->attribute = attribute;
        block->time = e ? e->time : 0;
        block->date = e ? e->date : 0;
        block->size = e ? e->size : 0;
        memset(block->name, 0, sizeof block->name);
        memcpy(block->name, name, strlen(name));
        if (e) {
            lastFound.id = s.id;
            lastFound.index = at - extra;
            lastFound.scan = s.namesOnly;
        }
        return ok();
    }
    // A listing that a failed read cut short ends with that failure, so
    // that the caller knows that entries may be missing.
    int error = l->error;
    if (error && s.namesOnly) noteUnread(currentDrive, l->path, error);
    walkedThrough(l);
    unpin(l);
    s.id = 0;
    memcpy(block->state, &s, sizeof s);
    return fail(error ? dosErrorOf(error) : DOS_NO_MORE_FILES);
}

DosResult dosFindFirst(FindBlock *block, const char *pattern, uint16_t attributes) {
    SearchState s;
    memset(&s, 0, sizeof s);
    memcpy(block->state, &s, sizeof s);
    Resolved r;
    // A bare pattern in a current directory held open names that directory:
    // no path to resolve, and no copy of it.
    const Path *in = &r.dir;
    const char *last = pattern;
    if (!strpbrk(pattern, "\\/:") && currentDrive >= 0 && !unavailable(drives[currentDrive]) &&
        !drives[currentDrive].chain.empty()) {
        r.drive = currentDrive;
        in = &drives[currentDrive].cwd;
    } else {
        int code = resolve(pattern, true, false, r);
        if (code != 0) return fail(code);
        last = r.last.c_str();
    }
    const Path &where = *in;
    if (!*last) return fail(DOS_NO_MORE_FILES);  // a root is never found
    if (!patternOf(last, s.pattern)) return fail(DOS_FILE_NOT_FOUND);
    // Every find of the scan's walk lists the current directory's
    // subdirectories.  In a directory that QD_PRUNE names it finds none, so
    // the scan records the directory but goes no deeper.
    bool walk = scanWalking;
    if (walk) {
        noteScan(r.drive);
        if (!where.empty() && pruned(where.back().name.c_str())) return fail(DOS_FILE_NOT_FOUND);
    }
    s.mask = uint8_t(attributes);
    s.root = where.empty();
    s.namesOnly = walk;
    Drive &d = drives[r.drive];
    // A directory without subdirectories: the walk records it and reads
    // nothing of it, as in a pruned one.
    if (walk && &where == &d.cwd && walkLeaf(d)) return fail(DOS_FILE_NOT_FOUND);
    DirRef dir;
    int code = openDir(d, where, dir);
    if (code != 0) return fail(code);
    // The walk reads each directory once and does not come back to it: its
    // listings stay out of the cache.
    static std::string path;  // kept: its room serves every find
    hostPathInto(path, d, where);
    Listing *l = walk ? walkListing(path, dir.held) : listing(path, dir.held, true);
    // The walk lists the current directory, which the drive's chain holds.
    if (walk && !dir.owned()) readAheadListed(where, dir.held, path, l);
    if (walk) keptNamesWalked(d, dir.held, l);
    handOver(dir, l);
    s.id = l->id;
    s.next = 0;
    pin(l);
    DosResult result = findFrom(block, s);
    if (result.carry && result.ax == DOS_NO_MORE_FILES) result.ax = DOS_FILE_NOT_FOUND;
    return result;
}

DosResult dosFindNext(FindBlock *block) {
    SearchState s;
    memcpy(&s, block->state, sizeof s);
    if (s.id == 0) return fail(DOS_NO_MORE_FILES);
    return findFrom(block, s);
}

// ---- rename ---------------------------------------------------------------

DosResult dosRename(const char *oldName, const char *newName) {
    Resolved from, to;
    Listing *l, *l2;
    int k, k2;
    DirRef fromDir, toDir;
    int code = findEntry(oldName, longFiles(driveOf(oldName)), from, &l, &k, fromDir);
    if (code != 0) return fail(code);
    // Taken now: looking up the new name may drop that listing from the cache.
    std::string oldEntry(l->entries[k].name());
    bool longNames = longFiles(from.drive);
    code = findEntry(newName, longNames, to, &l2, &k2, toDir);
    if (code == CRITICAL) return fail(code);
    if (code == 0) return fail(DOS_ACCESS_DENIED);  // the new name exists
    if (code != DOS_FILE_NOT_FOUND || to.drive != from.drive) return fail(DOS_PATH_NOT_FOUND);
    Drive &d = drives[from.drive];
    if (d.readonly) return fail(CRITICAL);
    std::string name;
    if (!newEntryName(to.last, longNames, name)) return fail(DOS_ACCESS_DENIED);
    std::string src = hostPath(d, from.dir), dst = hostPath(d, to.dir);
    if (renameat(fromDir.held.fd(), oldEntry.c_str(), toDir.held.fd(), name.c_str()) != 0)
        return fail(DOS_ACCESS_DENIED);
    forgetLeaves();
    changed(src);
    changed(dst);
    return ok();
}

// ---- long-name services ---------------------------------------------------

static DosResult notSupported() { return DosResult{1, DOS_NOT_SUPPORTED, 0}; }

// The drive a long-name call is about, or -1 when it answers "not supported".
static int longDrive(const char *path) {
    int d = driveOf(path);
    if (d >= 0 && drives[d].shortNames) return -1;
    return d < 0 ? -2 : d;
}

DosResult dosVolumeInfo(const char *root, char *fsName, uint16_t fsNameSize) {
    hostCounters.volumeInfoCalls++;
    int d = driveOf(root);
    if (d < 0 || !(root[0] && root[1] == ':')) return fail(DOS_INVALID_DRIVE);
    if (unavailable(drives[d])) return fail(CRITICAL);
    if (drives[d].shortNames) return notSupported();
    if (fsName && fsNameSize > 0) {
        strncpy(fsName, "VFAT", fsNameSize);
        fsName[fsNameSize - 1] = 0;
    }
    return DosResult{0, 0, uint16_t(VOLUME_LONG_NAMES | 0x0006)};
}

DosResult dosLongChangeDir(const char *path) {
    int d = longDrive(path);
    if (d == -1) return notSupported();
    return changeDir(path, true);
}

DosResult dosLongMakeDir(const char *path) {
    int d = longDrive(path);
    if (d == -1) return notSupported();
    return makeDir(path, true);
}

DosResult dosLongFullPath(uint8_t form, const char *path, char *result) {
    int d = longDrive(path);
    if (d == -1) return notSupported();
    if (form != 1 && form != 2) return fail(1);
    if (form == 2 && keptLongPath(path, result)) return ok();
    Resolved r;
    int code = resolve(path, true, true, r);
    if (code != 0) return fail(code);
    if (r.last == "..") {
        if (r.dir.empty()) return fail(DOS_PATH_NOT_FOUND);
        r.dir.pop_back();
    } else if (!r.last.empty() && r.last != ".") {
        Listing *l = listingOf(drives[r.drive], r.dir);
        int k = lookup(l, r.last, true);
        if (k < 0) return fail(DOS_FILE_NOT_FOUND);
        r.dir.push_back(Component{std::string(l->entries[k].name()), l->entries[k].shortName, l->entries[k].ino});
    }
    std::string full = std::string(1, char('A' + r.drive)) + ":\\";
    for (size_t i = 0; i < r.dir.size(); i++) {
        if (i) full += '\\';
        full += form == 1 ? r.dir[i].shortName : r.dir[i].name;
    }
    if (full.size() >= PLATFORM_PATH_SIZE) return fail(DOS_PATH_NOT_FOUND);
    memcpy(result, full.c_str(), full.size() + 1);
    return ok();
}

// ---- host policies: working ahead -------------------------------------------

namespace host {
bool scanWalking;
}

void scanWalkBegin(void) { scanWalking = true; }

// The walk's listings, descriptors and workers go with it.
void scanWalkEnd(void) {
    scanWalking = false;
    readAheadEnd();
}

bool platformWorksAhead(void) { return keptNamesWorkAhead(); }

void dosHintLongEntry(char drive, const char *entry) { keptHintEntry(drive, entry); }

bool dosToldLongPath(char drive, const char *entry, char *result) {
    return keptToldLongPath(drive, entry, result);
}

// ---- INT 24h --------------------------------------------------------------

// Without a console to ask, every critical error already fails the call
// with error code 0; installing the handler changes nothing here.
void installCriticalErrorHandler(void) {}

void dosExit(int code) {
    int finish = hostFinish();
    hostHints(code);
    exit(code != 0 ? code : finish);
}
