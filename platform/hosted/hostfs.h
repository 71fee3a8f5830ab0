// The hosted backend's model of DOS over a POSIX file system: the drive
// table, per-drive current directories, short names, and the cached
// directory listings every service works from.  Private to platform/hosted.
#ifndef QD_PLATFORM_HOSTED_HOSTFS_H
#define QD_PLATFORM_HOSTED_HOSTFS_H

#include <stdint.h>
#include <sys/types.h>

#include <list>
#include <string>
#include <vector>

namespace host {

// One entry of a host directory as DOS sees it.  The name, the kind and the
// hidden bit come from the directory's listing itself; what only a stat
// tells (read-only, size, time) is filled in by entryStat when an answer
// needs it.
struct Entry {
    std::string name;      // host name
    char shortName[13];    // 8.3 name, upper case
    uint8_t attribute;     // ATTR_* bits; ATTR_READ_ONLY valid once statted
    bool directory;        // a real directory (a link never is)
    bool statted = false;  // mode, size, time and date are filled in
    bool gone = false;     // deleted by one of our services since the listing was made
    uint32_t mode = 0;     // st_mode
    uint32_t size = 0;
    uint16_t time = 0, date = 0;  // DOS format
};

// A directory's entries in byte order of their host names, with their short
// names; computed once and shared by every service until the directory
// changes.  Lookups by host name search the sorted entries; by short name
// an open-addressing table of entry indexes; case-insensitively a list of
// indexes in folded order, made on the first such lookup.
struct Listing {
    std::string path;  // host path
    uint32_t id;
    std::vector<Entry> entries;
    std::vector<int32_t> shortSlots;  // hash of the short name -> index; -1 empty, -2 deleted
    std::vector<int32_t> folded;      // indexes by lower-cased name, then index
    bool foldedMade = false;
    int fd = -1;          // the directory, open while an enumeration needs it
    bool stale = false;   // the directory changed since; kept for enumerations
    int pins = 0;         // enumerations that may still ask for entries
    bool cached = false;  // in the cache by path, with a place in the use order
    bool walked = false;  // an enumeration ran through it; its place is in the walked order
    std::list<Listing *>::iterator usePlace;
    size_t bytes = 0;
};

// One component of a current directory: host name and short name.
struct Component {
    std::string name;
    std::string shortName;
};
typedef std::vector<Component> Path;

struct Drive {
    bool present = false;
    bool shortNames = false;  // no long-name services
    bool nodisk = false;      // no medium: every access is a critical error
    bool readonly = false;    // write-protected: every change is a critical error
    std::string root;         // resolved host directory ("" when unavailable)
    Path cwd;
};

extern Drive drives[26];
extern int currentDrive;

// True when the drive cannot be touched (no medium, root missing).
bool unavailable(const Drive &d);

// The host path of a path below a drive's root.
std::string hostPath(const Drive &d, const Path &p);
// The DOS path below the root: short names joined by '\'.
std::string shortPath(const Path &p);
enum { DOS_PATH_MAX = 63 };

// The listing of a host directory, from the cache or read now.  enumerate:
// an enumeration will pin it and return its entries, so a listing read now
// keeps its directory open until the last unpin, and the stats of those
// entries are made relative to it.
Listing *listing(const std::string &hostDir, bool enumerate = false);
Listing *listingById(uint32_t id);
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

// True when QD_PRUNE names the host name: the scan does not descend there.
bool pruned(const std::string &hostName);

// What the hints after the run are made from (hints.cpp).  noteFileOpen:
// a file open's outcome, missing when the file was not there to read.
// noteScan: the scan walk lists a directory of drive (0 = A).  noteTooDeep: during a scan, a
// directory could not be entered because its short path is too long.
void noteFileOpen(const char *dosPath, bool missing);
void noteScan(int drive);
void noteTooDeep(int drive, const std::string &hostDir);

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

uint16_t dosTime(time_t t);
uint16_t dosDate(time_t t);

}  // namespace host

#endif
