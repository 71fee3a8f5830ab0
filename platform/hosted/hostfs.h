// The hosted backend's model of DOS over a POSIX file system: the drive
// table, per-drive current directories, short names, and the cached
// directory listings every service works from.  Private to platform/hosted.
#ifndef QD_PLATFORM_HOSTED_HOSTFS_H
#define QD_PLATFORM_HOSTED_HOSTFS_H

#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/hosted/files/fd.h"
#include "platform_limits.h"

namespace host {

// What names a file on the host whatever path leads to it.
struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const FileId &o) const { return dev == o.dev && ino == o.ino; }
    bool operator!=(const FileId &o) const { return !(*this == o); }
};

// The identity that a stat of the file gives.
inline FileId idOf(const struct stat &st) {
    FileId id;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    return id;
}

// A directory held by a descriptor, and what it was when opened: a view
// that closes nothing.  Its owner is an OwnedDir (the drive's chain, a
// service's DirRef) or a node of the scan's read-ahead.
class HeldDir {
public:
    HeldDir() = default;
    HeldDir(int fd, FileId id, uint32_t mode = 0, bool leaf = false)
        : id(id), mode(mode), leaf(leaf), fd_(fd) {}
    // The descriptor: -1 for a leaf that the walk holds without one (the
    // drive's chain opens it on demand, dirs.cpp's heldFd).
    int fd() const { return fd_; }

    FileId id;
    uint32_t mode = 0;   // st_mode when it was opened
    // The step into it saw, by its file system's leaf sign, that it has no
    // subdirectories; false when not known, or when one of our own services
    // may have made one there since.
    bool leaf = false;
    // On btrfs, where a directory's size is twice what its entries' names
    // take: that total, as the step into it saw it, so that its listing
    // may end once it has read that much; -1 when not known.
    int64_t nameBytes = -1;

protected:
    int fd_ = -1;
};

// A held directory that owns its descriptor and closes it when it goes
// (dirs.cpp): a listing that reads through it lets go of it first, and the
// scan's read-ahead takes back a descriptor that one of its workers opened.
class OwnedDir : public HeldDir {
public:
    OwnedDir() = default;
    explicit OwnedDir(const HeldDir &d) : HeldDir(d) {}
    OwnedDir(OwnedDir &&o) noexcept : HeldDir(o) { o.fd_ = -1; }
    OwnedDir &operator=(OwnedDir &&o) noexcept {
        if (this != &o) {
            close();
            HeldDir::operator=(o);
            o.fd_ = -1;
        }
        return *this;
    }
    OwnedDir(const OwnedDir &) = delete;
    OwnedDir &operator=(const OwnedDir &) = delete;
    ~OwnedDir() { close(); }
    // A leaf held without a descriptor is given the one opened for it now.
    void adopt(int fd) { fd_ = fd; }
    // The descriptor goes to another owner; the view stays.
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    void close();
};

// The probing of every open-addressed table of the backend (the short
// names of a listing, the aliases being made, the kept names and the places
// met): the slots of a table of size slots (a power of two) from hash on,
// in turn, until stop(slot) says so.  The slot it stopped at, or size when
// it went round every slot without stopping (a full table, or a damaged
// one read from a file).
template <class Stop>
size_t probeSlots(size_t size, uint64_t hash, Stop stop) {
    size_t mask = size - 1;
    size_t i = size_t(hash) & mask;
    for (size_t n = 0; n < size; n++, i = (i + 1) & mask)
        if (stop(i)) return i;
    return size;
}

// The host names of a listing, in one block that the scan read-ahead's
// nodes share with it: a node's kids refer to the names its listing holds
// instead of copying them, and whichever of the two goes last frees the
// block.  The count is atomic, as a node may go on another thread than
// the listing.
class SharedNames {
public:
    SharedNames() = default;
    explicit SharedNames(size_t bytes);  // bad_alloc when memory runs out
    SharedNames(const SharedNames &o) : block(o.block) {
        if (block) block->refs.fetch_add(1, std::memory_order_relaxed);
    }
    SharedNames(SharedNames &&o) noexcept : block(o.block) { o.block = nullptr; }
    SharedNames &operator=(SharedNames o) noexcept {
        std::swap(block, o.block);
        return *this;
    }
    ~SharedNames() { drop(); }
    char *data() const { return block ? reinterpret_cast<char *>(block + 1) : nullptr; }
    size_t size() const { return block ? block->size : 0; }

private:
    struct Block {
        std::atomic<uint32_t> refs;
        size_t size;
    };
    Block *block = nullptr;
    void drop();
};

// One entry of a host directory as DOS sees it.  The name, the kind and the
// hidden bit come from the directory's listing itself; what only a stat
// tells (read-only, size, time) is filled in by entryStat when an answer
// needs it.  The host name lives in its listing's names, so an entry takes
// 48 bytes and no block of its own: a listing of 20,000 names is a few
// hundred kilobytes smaller than with a string in each.
struct Entry {
    const char *nameText = nullptr;  // in the listing's names, ended by a NUL
    ino_t ino = 0;         // as listed (for a mount point: the directory it covers)
    uint32_t mode = 0;     // st_mode
    uint32_t size = 0;
    uint16_t time = 0, date = 0;  // DOS format
    uint16_t nameLength = 0;      // a host name takes at most NAME_MAX (255) bytes
    char shortName[13];    // 8.3 name, upper case
    uint8_t attribute;     // ATTR_* bits; ATTR_READ_ONLY valid once statted
    bool directory;        // a real directory (a link never is)
    bool statted = false;  // mode, size, time and date are filled in
    bool gone = false;     // deleted by one of our services since the listing was made

    // The host name, valid while its listing stands; its data() is ended
    // by a NUL, so it serves as a C string too.
    std::string_view name() const { return {nameText, nameLength}; }
};
static_assert(sizeof(Entry) <= 48, "an entry packs into 48 bytes");

// A directory's entries in byte order of their host names, with their short
// names; computed once and shared by every service until the directory
// changes.  Lookups by host name search the sorted entries; by short name
// an open-addressing table of entry indexes; case-insensitively a list of
// indexes in folded order, made on the first such lookup.
struct Listing {
    std::string path;  // host path
    uint32_t id;
    FileId self;       // the directory that was read
    std::vector<Entry> entries;
    SharedNames names;                // the entries' host names in their order, each ended by a NUL
    std::vector<int32_t> shortSlots;  // hash of the short name -> index; -1 empty, -2 deleted
    std::vector<int32_t> folded;      // indexes by lower-cased name, then index
    bool foldedMade = false;
    // The directory, open while an enumeration needs it: held by the
    // listing itself (own) or borrowed from dirs.cpp, which closes it.
    Fd own;
    int borrowed = -1;
    int fd() const { return own ? own.get() : borrowed; }
    bool stale = false;   // the directory changed since; kept for enumerations
    bool partial = false; // a read of the directory failed: some entries may be missing
    int error = 0;        // then the errno it met (EACCES for one that may not be read)
    int pins = 0;         // enumerations that may still ask for entries
    bool cached = false;  // in the cache by path, with a place in the use order
    bool walked = false;  // an enumeration ran through it; its place is in the walked order
    std::list<Listing *>::iterator usePlace;
    size_t bytes = 0;
    int builder = -1;     // the scan read-ahead's worker that read it (readahead.cpp)
};

// What a stat of a directory tells of its subdirectories, by file system:
// LINKS where its links count them (two for one without any: ext2 to ext4,
// XFS, tmpfs); EMPTY where its size is what its entries' names take, so
// that 0 means no entry at all (btrfs); NONE where neither says anything
// (overlayfs, FUSE and others, whatever sizes and links they give).
enum class LeafSign : uint8_t { NONE, LINKS, EMPTY };

// One component of a current directory: host name and short name.
struct Component {
    std::string name;
    std::string shortName;
    ino_t ino = 0;  // as listed in its parent; 0 when not known
};
typedef std::vector<Component> Path;

struct Drive {
    bool present = false;
    bool shortNames = false;  // no long-name services
    bool nodisk = false;      // no medium: every access is a critical error
    bool readonly = false;    // write-protected: every change is a critical error
    std::string root;         // resolved host directory ("" when unavailable)
    FileId rootId;
    Path cwd;
    // The current directory held open (dirs.cpp): [0] the root, [k] the
    // directory cwd[k - 1]; empty until a service first needs it.
    std::vector<OwnedDir> chain;
    // How a stat of a directory on the root's file system shows that it has
    // no subdirectories.  Set when the chain is opened.
    LeafSign leafSign = LeafSign::NONE;
};

extern Drive (&drives)[26];
extern int currentDrive;

// True when the drive cannot be touched (no medium, root missing).
bool unavailable(const Drive &d);

// The host path of a path below a drive's root.
std::string hostPath(const Drive &d, const Path &p);
// The same into s, whose room is used again.
void hostPathInto(std::string &s, const Drive &d, const Path &p);
// The DOS path below the root: short names joined by '\'.
std::string shortPath(const Path &p);
// The longest short path of a current directory (platform_limits.h).
enum { DOS_PATH_MAX = PLATFORM_DIR_MAX };

// The listing of a host directory, from the cache or read now.  enumerate:
// an enumeration will pin it and return its entries, so a listing read now
// keeps its directory open until the last unpin, and the stats of those
// entries are made relative to it.
Listing *listing(const std::string &hostDir, bool enumerate = false);
// The listing of the directory held open as dir (known as hostDir): a
// cached one only when it was read from that very directory, else read
// through dir.
Listing *listing(const std::string &hostDir, const HeldDir &dir, bool enumerate = false);
// The listing a walk enumerates once, through dir, the directory held
// open: the cached one when it was read from that very directory, else
// one read now that stays out of the cache and is freed when its last
// enumeration ends (a walk does not come back to it).
Listing *walkListing(const std::string &hostDir, const HeldDir &dir);
Listing *listingById(uint32_t id);
// How large a listing being read may grow: asked after each read of the
// directory with the bytes its raw entries take so far, false stops it.
struct ListingBound {
    virtual bool more(size_t rawBytes) = 0;

protected:
    ~ListingBound() = default;
};
// Reads the directory open as fd into l, host path dir (known: what fd is,
// when the caller knows it).  It touches nothing but l, so the scan's
// read-ahead runs it on its worker threads.  With a bound that stops the
// read, l is left empty and the result is null; the descriptor then stands
// wherever the read stopped.  nameBytes: what the names of the entries fd
// held when it was opened take together (HeldDir::nameBytes), or -1.
Listing *buildListing(Listing *l, const std::string &dir, int fd, const FileId *known,
                      ListingBound *bound = nullptr, int64_t nameBytes = -1);
// The descriptor fd that holds a directory is about to be closed: a listing
// reading through it stops using it.
void heldClosing(int fd);
// fd was just opened to hold a directory: it stands at its start and shows
// every change made so far, so a listing read through it needs no rewind.
void heldOpened(int fd);
// l stops borrowing its descriptor and closes it itself from now on; false
// when it holds none.
bool keepHeld(Listing *l);
void changed(const std::string &hostDir);  // our own change of a directory
// Our own deletion of entry index of l (or of the entry name in the cached
// listing of hostDir, if there is one): the entry leaves the lookups and the
// enumerations, and the directory need not be read again.
void removed(Listing *l, int index);
void removed(const std::string &hostDir, const std::string &name);
void pin(Listing *l);
void unpin(Listing *l);
// An enumeration has returned the last entry of l: a walk is done with it.
void walkedThrough(Listing *l);
// Fills in what a stat of entry index of l tells; false when the entry has
// gone from the disk meanwhile.
bool entryStat(Listing *l, int index);
// The entry of l with exactly this host name, or -1.
int findName(Listing *l, const std::string &name);

// Lookup of one component in a listing: classic (short names only) or long
// (host names, case-insensitively, exact match first, then whole short names).
int lookup(Listing *l, const std::string &component, bool longNames);

// Normalises a classic component the way DOS does: upper case, name part cut
// to 8 and extension to 3.  False when it holds a character a short name may
// not hold (wildcards are allowed only when wild is true).
bool normaliseShort(const std::string &component, std::string &out, bool wild);
bool validShortName(const std::string &name);
bool validShortName(const char *name, size_t length);
bool validLongName(const std::string &name);
// The host name that a new entry gets from its typed name: as typed through the
// long-name services, its normalised short name through the classic ones.
// False when the typed name is no valid name of that kind.
bool newEntryName(const std::string &typed, bool longNames, std::string &name);

// A parsed DOS path: its drive, the directory it names (or its parent when
// the last component is split off), and the last component.
struct Resolved {
    int drive = -1;
    Path dir;
    std::string last;  // the split-off last component ("" when none)
};

// Outcome codes of resolve: 0 or a DOS error code; CRITICAL for a drive that
// cannot be touched.
enum { CRITICAL = -1 };
// Resolves path.  splitLast: the last component is not resolved but
// returned in last ("" when the path has none, as "C:\\" or "C:").  longNames: components may be host names.
int resolve(const char *path, bool splitLast, bool longNames, Resolved &out);
// The drive a path names (its prefix or the current drive), or -1.
int driveOf(const char *path);
// 0 when value is a drive table that QD_DRIVES could hold; EXIT_UNSAFE
// after a message on standard error that names source and the entry.
int checkDriveTable(const char *value, const std::string &source);

// True when QD_PRUNE (or the prune setting) names the host name: the scan
// does not descend there.  The setting is read by readPrunePatterns, at the
// start of a run.
bool pruned(const char *hostName);
void readPrunePatterns();

// How search terms match (match.cpp): readMatchSetting takes the setting
// "match" (QD_MATCH, or the settings file's line) at the start of a run,
// after the settings are read, and forgets the last run's terms; nonzero
// after a line on standard error when QD_MATCH is neither "consecutive"
// nor "deep".  deepMatchHinted: a search found nothing that a search in
// depth would have found.
int readMatchSetting();
bool deepMatchHinted();
// Whether the short name (with a '~') could be the alias of a long name
// that term begins, as the search decides before it looks the name up.
bool aliasCouldBegin(const char *term, const char *shortName);
// The table of folds longer than one character that the rule uses, and
// the Unicode version it was made for.
const char *const *longerFolds(size_t *count, const char **unicodeVersion);

// What the hints after the run are made from (hints.cpp).  noteFileOpen:
// a file open's outcome, missing when the file was not there to read.
// noteScan: the scan walk lists a directory of drive (0 = A).  noteTooDeep: during a scan, a
// directory could not be entered because its short path is too long.
void noteFileOpen(const char *dosPath, bool missing);
// noteChangeFailed: a change of directory by path found no such directory.
void noteChangeFailed(const char *dosPath);

// What completion and the hints both read of a run's arguments, and ask of
// the core (complete.cpp).  plainTerm: a search term (no command character
// first, no path, drive or wildcard character).  withoutNumber: the term
// without a match number typed before it ("2,w" is "w").  listedHistory:
// the history's directories, as qd shows them, with their numbers (1 the
// previous directory).  listedMatches: the matches that "qd 0,TERMS" lists,
// with their numbers, for terms whose first may carry a match number.
// Both are empty without a companion, and each starts the core's run
// afresh, so they are for a run that only looks (hostLookOnly).
using Numbered = std::vector<std::pair<int, std::string>>;
bool plainTerm(const std::string &word);
std::string withoutNumber(const std::string &term);
Numbered listedHistory();
Numbered listedMatches(std::vector<std::string> terms);
void noteScan(int drive);
void noteTooDeep(int drive, const std::string &hostDir);
// During a scan, a directory that could not be entered or read: err is
// EACCES for one the user may not read (left out, as find leaves it out),
// anything else for one the system failed to open or read.
void noteUnread(int drive, const std::string &hostDir, int err);

// Where the file that a DOS path names lives on the host: its directory,
// its host name (the existing entry's, or the name a new file gets there)
// and what the entry is when it exists.  False when the path names no place
// for a file (no drive, a missing directory, an invalid name, "." or "..");
// dir is set then when the directory was found.
struct HostFile {
    int drive;
    std::string dir;
    std::string name;
    bool exists;
    bool directory;
    uint8_t attribute;
    std::string path() const { return dir + "/" + name; }
};
bool locateFile(const char *path, HostFile &f);
// Creates the new file name in the host directory dir for fileOpen's
// FILE_CREATE: exclusively, never through a link, with mode 0600, relative
// to a descriptor of dir.  The run holds that descriptor and one of the
// file from then on, so that fileReplace gives the file its permissions
// and its place by descriptor, never by a path that another user could
// change meanwhile; they go once the file is in place or forgotten
// (removeOnInterrupt).  Returns the descriptor to write through (closed
// with the stream), or -1 with errno set.
int createHeld(const std::string &dir, const std::string &name, int flags);

// The files a run replaces whole, each through a new file made beside it
// and renamed over it (replace.cpp): the structure file, through the
// DOS services above, and the long names kept in the runtime directory.
// A run holds at most one new file of each kind; the structure file's
// also has the writers' lock, the old file's permissions and a rename
// flushed to the disk (fileReplace).
enum class Replaced { STRUCTURE, KEPT_NAMES };
// A new file to take the place of name in dir, made as createHeld makes
// one, named name + "." + six characters of its own, removed when a
// signal ends the run before it is in place.  New files of name that runs
// killed outright left more than a minute ago are removed first.  The
// descriptor to write through (the caller closes it), or -1 with errno.
int createReplacement(Replaced kind, const std::string &dir, const std::string &name, int flags);
// Puts the new file of kind in the place of name in its directory, by the
// descriptors held: only while its own name there still gives the file
// written (else SWAPPED, and it stays); durable: the rename is flushed to
// the disk.  On FAILED the new file stays held, for dropReplacement.
enum { REPLACE_PLACED, REPLACE_SWAPPED, REPLACE_FAILED };
int placeReplacement(Replaced kind, const std::string &name, bool durable);
// Removes the new file of kind that is not in place (while its name still
// gives the file written), and forgets it.
void dropReplacement(Replaced kind);

// Says that the structure file at host path file is a symbolic link and is
// refused, once per run whichever service met it (streams.cpp); hostStart
// forgets what was told.
void tellStructureLink(const std::string &file);
void forgetToldLinks();

// ---- directories held open (dirs.cpp) -------------------------------------
//
// Every service that enters a directory or changes the disk works through
// descriptors: each step from a directory to a subdirectory opens the name
// without following a link and checks that it is the directory that was
// listed, so a name swapped for a link or for another directory meanwhile
// is never entered, and a deletion names its entry relative to the
// directory held, never by a path that could lead elsewhere.

// A directory opened for one service: held is what the service works
// through; own holds its descriptor when the service opened it (closed when
// the DirRef goes), and is empty when it belongs to a drive's chain.
struct DirRef {
    HeldDir held;
    OwnedDir own;
    bool owned() const { return own.fd() >= 0; }
};

// The DOS error code for a failed call's errno: "path not found" for a
// name that is gone or no directory, "access denied", "too many open
// files", "not enough memory", and CRITICAL for a failing disk (EIO and
// the like), which DOS meets as a critical error.
int dosErrorOf(int err);
// The errno that the last failed step into a directory met (0 when it
// refused what it found), and its DOS error code.
int stepError();
int stepFailure();

// Opens directory p of drive d: from the drive's chain as far as p shares
// the current directory, the rest step by step.  0, or a DOS error code
// (DOS_PATH_NOT_FOUND when a step is missing, a link or another directory
// than the one listed; the code of what a step met when the system
// failed it, as dosErrorOf gives it; CRITICAL when the root cannot be
// opened).
int openDir(Drive &d, const Path &p, DirRef &out);
// The two steps of a walk, the same as setCwd to the longer or shorter
// path without a path to compare: into c, a subdirectory listed in the
// current directory, and back to the parent (DOS_PATH_NOT_FOUND at the
// root).  0 or a DOS error code, as setCwd; c is taken only by a step that
// succeeds.
int enterSubdir(Drive &d, Component &&c);
int leaveToParent(Drive &d);
// Our own service has made or moved a directory: what the steps into the
// held directories saw no longer tells whether they have subdirectories.
void forgetLeaves();
// Whether the listings of the file system that holds dir (a directory
// held open) give each entry's own inode number, so that an entry's listed
// number proves what it is: only on the local file systems whose links
// count subdirectories, never on overlayfs, FUSE or unknown ones.
bool listedInodesTrue(const HeldDir &dir);
// l, an enumeration's listing read through dir, keeps dir's descriptor
// open for itself when dir would close it.
void handOver(DirRef &dir, Listing *l);
// Makes p the drive's current directory and holds it open.  0, or a DOS
// error code (DOS_ACCESS_DENIED when it may not be searched).
int setCwd(Drive &d, const Path &p);
// The listing of directory p of drive d: read through the chain when p is
// a part of the current directory, else by its path.
Listing *listingOf(Drive &d, const Path &p);
// A leaf of the walk: st, a directory on the file system of the drive's
// root (device rootDev), shows by that file system's sign that it has no
// subdirectories, and the walk records it without reading it.
inline bool leafBySign(const struct stat &st, LeafSign sign, dev_t rootDev) {
    if (st.st_dev != rootDev) return false;
    return sign == LeafSign::LINKS ? st.st_nlink == 2 : sign == LeafSign::EMPTY && st.st_size == 0;
}
// What the names of the entries of st, a directory on btrfs, take
// together: half its size (each name counts twice there); -1 for a size
// that is not such a count.
inline int64_t namesTaken(const struct stat &st) {
    return st.st_size >= 0 && st.st_size % 2 == 0 ? int64_t(st.st_size / 2) : -1;
}
// Whether the walk may step into the subdirectory name of the directory
// held as parent, listed with inode ino, without a descriptor: a stat of
// the name finds a leaf by sign that tells all the step's checks (a
// directory, not a link, the inode listed, on the parent's device,
// searchable by everyone).  st describes it then.
bool steppableLeaf(const HeldDir &parent, const char *name, ino_t ino, LeafSign sign,
                   dev_t rootDev, struct stat &st);
// The drive's current directory is a leaf the walk stepped into: the
// walk's find there finds nothing without opening or reading it.
bool walkLeaf(const Drive &d);
// Between the scan's scanWalkBegin and scanWalkEnd: every find is the
// walk's listing of the current directory and every step into a found name
// is the walk's, which may take the read-ahead and the leaf shortcut.
extern bool scanWalking;
// Closes the chains of every drive (at the start and end of a run).
void dropChains();
// The identity of a drive's current directory (its root when at the root).
FileId cwdId(Drive &d);

// While a tree is deleted, no step leaves it for another file system or
// mount, or into another drive's root (deletion.cpp arms it).
struct DeletionFence {
    bool armed = false;
    FileId tree;
    bool mountKnown = false;
    uint64_t mount = 0;
};
extern DeletionFence fence;
// The mount a descriptor lies on; false when the system cannot tell.
bool mountOf(int fd, uint64_t &mount);

}  // namespace host

#endif
