// The drive table, the current drive and directories, and the resolution of
// DOS paths to host directories.
//
// QD_DRIVES maps letters to host folders.  As on DOS there is one current
// drive and one current directory per drive; both outlive the run, kept in
// the runtime directory, and the process's working directory picks the
// current drive and directory at start.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "include/exitcode.h"
#include "platform/hosted/host.h"
#include "platform/hosted/hostfs.h"
#include "platform/hosted/names/longnames.h"
#include "platform/hosted/user/settings.h"
#include "platform/policies.h"
#include "platform/services.h"

namespace host {

// Never destroyed: the chains would close their descriptors through the
// listings and the read-ahead when the program ends, which may be gone by
// then; the system closes them with the process.
Drive (&drives)[26] = *new Drive[1][26];
int currentDrive;
void resetListings();

bool unavailable(const Drive &d) { return !d.present || d.nodisk || d.root.empty(); }

void hostPathInto(std::string &s, const Drive &d, const Path &p) {
    size_t length = d.root.size();
    for (const Component &c : p) length += c.name.size() + 1;
    s.resize(length);
    char *out = &s[0];
    memcpy(out, d.root.data(), d.root.size());
    size_t at = d.root.size();
    for (const Component &c : p) {
        if (at == 0 || out[at - 1] != '/') out[at++] = '/';
        memcpy(out + at, c.name.data(), c.name.size());
        at += c.name.size();
    }
    s.resize(at);
}

std::string hostPath(const Drive &d, const Path &p) {
    std::string s;
    hostPathInto(s, d, p);
    return s;
}

std::string shortPath(const Path &p) {
    std::string s;
    for (const Component &c : p) {
        if (!s.empty()) s += '\\';
        s += c.shortName;
    }
    return s;
}

int driveOf(const char *path) {
    if (path[0] && path[1] == ':') {
        char c = path[0];
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
        if (c < 'A' || c > 'Z' || !drives[c - 'A'].present) return -1;
        return c - 'A';
    }
    return currentDrive;
}

int resolve(const char *path, bool splitLast, bool longNames, Resolved &out) {
    int d = driveOf(path);
    if (d < 0) return DOS_PATH_NOT_FOUND;
    out.drive = d;
    Drive &drive = drives[d];
    if (unavailable(drive)) return CRITICAL;
    const char *p = (path[0] && path[1] == ':') ? path + 2 : path;
    if (*p == '\\' || *p == '/') {
        out.dir.clear();
        p++;
    } else {
        out.dir = drive.cwd;
    }
    // Split into components; empty ones (doubled or trailing separators)
    // are passed over.
    std::vector<std::string> parts;
    std::string cur;
    for (; *p; p++) {
        if (*p == '\\' || *p == '/') {
            if (!cur.empty()) parts.push_back(cur);
            cur.clear();
        } else {
            cur += *p;
        }
    }
    if (!cur.empty()) parts.push_back(cur);
    out.last.clear();
    if (splitLast && !parts.empty()) {
        out.last = parts.back();
        parts.pop_back();
    }
    for (size_t i = 0; i < parts.size(); i++) {
        const std::string &c = parts[i];
        if (c == ".") continue;
        if (c == "..") {
            if (out.dir.empty()) return DOS_PATH_NOT_FOUND;
            out.dir.pop_back();
            continue;
        }
        Listing *l = listingOf(drive, out.dir);
        int k = lookup(l, c, longNames);
        if (k < 0 || !l->entries[k].directory) return DOS_PATH_NOT_FOUND;
        out.dir.push_back(Component{std::string(l->entries[k].name()), l->entries[k].shortName, l->entries[k].ino});
    }
    return 0;
}

// ---- the drive table ------------------------------------------------------

// source names where the table came from: "QD_DRIVES", or the settings
// file's line.
static int tableError(const std::string &source, const std::string &entry, const char *why) {
    fprintf(stderr, "qd: %s: entry \"%s\": %s\n", source.c_str(), entry.c_str(), why);
    return EXIT_UNSAFE;
}

// A drive's root with its links resolved; "" when it is missing, which
// makes a drive without a medium.
static std::string rootOf(const std::string &path) {
    char real[PATH_MAX];
    struct stat st;
    if (realpath(path.c_str(), real) && stat(real, &st) == 0 && S_ISDIR(st.st_mode)) return real;
    return std::string();
}

// "~" or "~/..." is the home directory: the settings file has no shell to
// expand it.
static std::string expandHome(const std::string &path) {
    const char *home = getenv("HOME");
    if (!home || home[0] != '/' || path.empty() || path[0] != '~') return path;
    if (path.size() == 1 || path[1] == '/') return home + path.substr(1);
    return path;
}

// Fills drives (26 of them) from the table value.
static int parseDrives(const char *value, const std::string &source, Drive *drives) {
    for (int i = 0; i < 26; i++) drives[i] = Drive();
    std::string table = value ? value : "";
    if (table.empty()) {
        // Made directly, not parsed: a home folder may hold ',' or ';'.  A
        // HOME that is no absolute path counts as none.
        const char *home = getenv("HOME");
        Drive &c = drives['C' - 'A'];
        c.present = true;
        c.root = rootOf(home && *home == '/' ? home : "/");
        return 0;
    }
    size_t start = 0;
    while (start <= table.size()) {
        size_t end = table.find(';', start);
        if (end == std::string::npos) end = table.size();
        std::string entry = table.substr(start, end - start);
        start = end + 1;
        if (entry.empty()) continue;
        size_t eq = entry.find('=');
        if (eq != 1) return tableError(source, entry, "expected LETTER=PATH");
        char letter = entry[0];
        if (letter >= 'a' && letter <= 'z') letter = char(letter - 'a' + 'A');
        if (letter < 'A' || letter > 'Z') return tableError(source, entry, "the drive must be a letter A to Z");
        Drive &d = drives[letter - 'A'];
        if (d.present) return tableError(source, entry, "the drive is given twice");
        std::string rest = entry.substr(2);
        size_t comma = rest.find(',');
        std::string path = expandHome(rest.substr(0, comma));
        while (comma != std::string::npos) {
            size_t next = rest.find(',', comma + 1);
            std::string flag = rest.substr(comma + 1, next == std::string::npos ? std::string::npos
                                                                                : next - comma - 1);
            if (flag == "short") d.shortNames = true;
            else if (flag == "nodisk") d.nodisk = true;
            else if (flag == "readonly") d.readonly = true;
            else return tableError(source, entry, "unknown flag (known: short, nodisk, readonly)");
            comma = next;
        }
        if (path.empty() && !d.nodisk) return tableError(source, entry, "the path is empty");
        if (!path.empty() && path[0] != '/') return tableError(source, entry, "the path must be absolute");
        d.present = true;
        if (!d.nodisk) d.root = rootOf(path);
    }
    // A table of separators alone would leave a current drive that does
    // not exist.
    for (int i = 0; i < 26; i++)
        if (drives[i].present) return 0;
    return tableError(source, table, "no drive is given");
}

int checkDriveTable(const char *value, const std::string &source) {
    Drive table[26];
    return parseDrives(value, source, table);
}

// ---- saved state ----------------------------------------------------------

// The state file holds records separated by NUL bytes: "*" and the current
// drive's letter, then for each drive its letter followed by its current
// directory as host names below the root, joined by '/'.
static std::string statePath() {
    const char *dir = hostRuntimeDir();
    return dir ? std::string(dir) + "/state" : std::string();
}

// Builds the Path for host components below a drive's root, as deep as it
// exists as real directories and fits the path limit (DOS_PATH_MAX).  A component's
// short name comes from the names kept by earlier runs where they still
// hold, so that every run in a subdirectory of a large parent does not
// list that parent first.
static Path pathFor(const Drive &d, const std::vector<std::string> &names) {
    Path p;
    for (const std::string &n : names) {
        if (n.empty() || n == "." || n == "..") break;
        std::string shortName;
        uint64_t ino;
        if (keptShortName(d, hostPath(d, p), n, shortName, ino)) {
            p.push_back(Component{n, shortName, ino_t(ino)});
            if (shortPath(p).size() > DOS_PATH_MAX) {
                p.pop_back();
                break;
            }
            continue;
        }
        Listing *l = listing(hostPath(d, p));
        int k = findName(l, n);
        if (k < 0 || !l->entries[k].directory) break;
        p.push_back(Component{n, l->entries[k].shortName, l->entries[k].ino});
        if (shortPath(p).size() > DOS_PATH_MAX) {
            p.pop_back();
            break;
        }
    }
    return p;
}

static std::vector<std::string> splitHost(const std::string &s) {
    std::vector<std::string> v;
    size_t start = 0;
    while (start < s.size()) {
        size_t end = s.find('/', start);
        if (end == std::string::npos) end = s.size();
        if (end > start) v.push_back(s.substr(start, end - start));
        start = end + 1;
    }
    return v;
}

// What is wrong with a file of the run's own (the state, QD_CDFILE) that
// st describes, or 0: it must be a regular file with no other name, so
// that writing it can reach no other file and reading it cannot block.
static const char *notOwnFile(const struct stat &st) {
    if (S_ISLNK(st.st_mode)) return "is a symbolic link";
    if (!S_ISREG(st.st_mode)) return "is not a regular file";
    // No link left (0) is an old state that another run replaced by a
    // rename since it was opened: still the run's own file, and whole.
    if (st.st_nlink > 1) return "has another hard link";
    if (st.st_uid != geteuid()) return "belongs to another user";
    return 0;
}

// Opens a file of the run's own without following a link or waiting for
// a pipe's other end, and keeps it only when notOwnFile finds nothing
// wrong.  -1 with errno ENOENT when it is missing; -1 after a message on
// standard error when it is something else.
static int openOwnFile(const std::string &path, int flags, const char *what) {
    int fd = open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    const char *wrong = 0;
    struct stat st;
    if (fd < 0) {
        if (errno == ENOENT) return -1;
        wrong = errno == ELOOP ? "is a symbolic link" : strerror(errno);
    } else if (fstat(fd, &st) != 0) {
        wrong = strerror(errno);
    } else {
        wrong = notOwnFile(st);
    }
    if (!wrong) return fd;
    if (fd >= 0) close(fd);
    fprintf(stderr, "qd: %s %s %s; it is left as it is.\n", what, path.c_str(), wrong);
    errno = EPERM;
    return -1;
}

// Stale temporary files of the state (a run killed while it saved) go;
// one younger than a minute may be another run's that is saving now.
static void removeStaleStates(const std::string &dir) {
    DIR *d = opendir(dir.c_str());
    if (!d) return;
    time_t now = time(0);
    while (struct dirent *e = readdir(d)) {
        if (strncmp(e->d_name, "state.", 6) != 0 || strlen(e->d_name) != 12) continue;
        struct stat st;
        if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_mtime < now - 60)
            unlinkat(dirfd(d), e->d_name, 0);
    }
    closedir(d);
}

// False after a message when the state file is not one to read.
static bool loadState() {
    std::string path = statePath();
    if (path.empty()) return true;
    int fd = openOwnFile(path, O_RDONLY, "the state file");
    if (fd < 0) return errno == ENOENT;
    std::string data;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) data.append(buf, size_t(n));
    close(fd);
    size_t start = 0;
    while (start < data.size()) {
        size_t end = data.find('\0', start);
        if (end == std::string::npos) break;
        std::string rec = data.substr(start, end - start);
        start = end + 1;
        if (rec.size() < 1) continue;
        if (rec[0] == '*') {
            if (rec.size() == 2 && rec[1] >= 'A' && rec[1] <= 'Z' && drives[rec[1] - 'A'].present)
                currentDrive = rec[1] - 'A';
            continue;
        }
        if (rec[0] < 'A' || rec[0] > 'Z') continue;
        Drive &d = drives[rec[0] - 'A'];
        if (!d.present || d.root.empty()) continue;
        // A saved directory that no longer exists gives the root.
        std::vector<std::string> names = splitHost(rec.substr(1));
        Path p = pathFor(d, names);
        d.cwd = p.size() == names.size() ? p : Path();
    }
    return true;
}

static void saveState() {
    std::string path = statePath();
    if (path.empty()) return;
    std::string data = "*";
    data += char('A' + currentDrive);
    data += '\0';
    for (int i = 0; i < 26; i++) {
        if (!drives[i].present || drives[i].root.empty()) continue;
        data += char('A' + i);
        for (size_t k = 0; k < drives[i].cwd.size(); k++) {
            if (k) data += '/';
            data += drives[i].cwd[k].name;
        }
        data += '\0';
    }
    // Written beside under a name of its own and renamed, so a reader, or
    // another run saving at the same moment, never sees half a state.  A
    // state that cannot be kept is told: the next run would start from the
    // roots.
    std::string tmp = path + ".XXXXXX";
    int fd = mkostemp(&tmp[0], O_CLOEXEC);
    bool ok = fd >= 0 && write(fd, data.data(), data.size()) == ssize_t(data.size());
    if (fd >= 0) ok = close(fd) == 0 && ok;
    ok = ok && rename(tmp.c_str(), path.c_str()) == 0;
    if (ok) return;
    fprintf(stderr, "qd: cannot save the current directories in %s: %s\n", path.c_str(),
            strerror(errno));
    if (fd >= 0) unlink(tmp.c_str());
}

// True when the working directory lies outside every drive (or is gone):
// a relative path then has no directory of the user's to start from.
static bool outsideDrives;
// True when it lies deeper than a DOS path may go: the current directory
// of its drive is then the nearest ancestor that fits, which is not where
// the user stands either.
static bool beyondLimit;

// The process's working directory picks the current drive when it lies
// inside a drive's root (the longest root wins).

static void takeWorkingDirectory() {
    char buf[PATH_MAX];
    outsideDrives = true;
    beyondLimit = false;
    if (!getcwd(buf, sizeof buf)) return;
    std::string cwd = buf;
    int best = -1;
    size_t bestLen = 0;
    for (int i = 0; i < 26; i++) {
        const Drive &d = drives[i];
        if (!d.present || d.root.empty()) continue;
        const std::string &r = d.root;
        bool inside = cwd == r || (cwd.compare(0, r.size(), r) == 0 &&
                                   (r == "/" || cwd[r.size()] == '/'));
        if (inside && (best < 0 || r.size() > bestLen)) {
            best = i;
            bestLen = r.size();
        }
    }
    if (best < 0) return;
    outsideDrives = false;
    currentDrive = best;
    Drive &d = drives[best];
    std::vector<std::string> names = splitHost(cwd.substr(d.root == "/" ? 0 : d.root.size()));
    d.cwd = pathFor(d, names);
    beyondLimit = d.cwd.size() < names.size();
}

static int firstDrive() {
    for (int i = 0; i < 26; i++)
        if (drives[i].present && !drives[i].root.empty()) return i;
    for (int i = 0; i < 26; i++)
        if (drives[i].present) return i;
    return 2;
}

static bool started;
static bool moved;  // the run's final move is made
static bool lookingOnly;

}  // namespace host

using namespace host;

// The runtime directory's cache; resident.cpp provides the real one.
__attribute__((weak)) void hostRuntimeReset() {}

int hostStart() {
    // A file grown past the size limit fails its write with EFBIG, which is
    // told and cleaned up like a full disk, instead of ending the run
    // without a word.
    signal(SIGXFSZ, SIG_IGN);
    dropChains();
    fence = DeletionFence();
    resetListings();
    keptNamesStart();
    forgetToldLinks();
    hostCounters = HostCounters();
    // The settings come first: a bad line stops the run before anything
    // is read or written.
    int code = hostReadSettings("qd");
    if (code != 0) return code;
    readPrunePatterns();
    code = parseDrives(hostSetting("drives"), hostSettingSource("drives"), drives);
    if (code != 0) return code;
    if (readMatchSetting() != 0) return EXIT_UNSAFE;
    for (Drive &d : drives) {
        struct stat st;
        if (!d.root.empty() && stat(d.root.c_str(), &st) == 0) d.rootId = idOf(st);
    }
    hostRuntimeReset();
    if (!hostRuntimeDir()) return EXIT_UNSAFE;
    // QD_CDFILE is checked before anything happens: a run that could not
    // tell the shell where it went must not have gone anywhere.
    const char *cdfile = getenv("QD_CDFILE");
    struct stat st;
    if (cdfile && *cdfile && lstat(cdfile, &st) == 0 && notOwnFile(st)) {
        fprintf(stderr, "qd: QD_CDFILE %s %s; it is left as it is.\n", cdfile, notOwnFile(st));
        return EXIT_UNSAFE;
    }
    removeStaleStates(hostRuntimeDir());
    currentDrive = firstDrive();
    if (!loadState()) return EXIT_UNSAFE;
    takeWorkingDirectory();
    moved = false;
    started = true;
    lookingOnly = false;
    return 0;
}

void moveMade() { moved = true; }

void hostLookOnly() {
    started = false;
    lookingOnly = true;
}

bool hostLooksOnly() { return lookingOnly; }

// The shell follows only a move: after any other run the drives' state
// may still differ from the shell's directory (one outside every drive,
// or deeper than the path limit) and the shell must stay.  It follows
// too when its directory is gone, so that it stands somewhere real again.
static bool shellShouldFollow() {
    if (moved) return true;
    char buf[PATH_MAX];
    return !getcwd(buf, sizeof buf) && errno == ENOENT;
}

// Writes the directory for the shell to QD_CDFILE, ended by a NUL so that
// every name survives (a newline is a byte of a name like any other); a
// run that the shell must not follow leaves the file empty.  False when
// the shell was to follow and the file could not be written.
static bool writeCdFile(const char *cdfile) {
    const Drive &d = drives[currentDrive];
    if (!shellShouldFollow() || !d.present || d.root.empty()) {
        int fd = openOwnFile(cdfile, O_WRONLY, "QD_CDFILE");
        if (fd < 0) return errno == ENOENT;
        bool emptied = ftruncate(fd, 0) == 0;
        close(fd);
        return emptied;
    }
    std::string text = hostPath(d, d.cwd);
    text += '\0';
    // Emptied only once it is known to be a file of ours.
    int fd = openOwnFile(cdfile, O_WRONLY | O_CREAT, "QD_CDFILE");
    if (fd < 0 && errno == EPERM) return false;
    bool written = fd >= 0 && ftruncate(fd, 0) == 0 &&
                   write(fd, text.data(), text.size()) == ssize_t(text.size());
    int error = errno;
    if (fd >= 0) {
        if (!written && ftruncate(fd, 0) != 0) {
        }  // half a name must not send the shell anywhere
        if (close(fd) != 0 && written) {
            written = false;
            error = errno;
        }
    }
    if (!written)
        fprintf(stderr, "qd: cannot write %s for the shell to follow: %s\n", cdfile,
                strerror(error));
    return written;
}

int hostFinish() {
    fflush(stdout);
    keptNamesSave();  // also after a run that only looks: the names are no state
    if (!started) return 0;
    started = false;
    saveState();
    const char *cdfile = getenv("QD_CDFILE");
    bool followed = !cdfile || !*cdfile || writeCdFile(cdfile);
    dropChains();
    resetListings();  // the run is over: nothing may hold a listing now
    return followed ? 0 : 8;
}

int relativeTargetsUsable() {
    if (outsideDrives) {
        fprintf(stderr,
                "qd: the working directory is outside every drive, so a relative path has "
                "nothing to start from; give the path from a drive's root (C:\\DIR).\n");
        return 0;
    }
    if (beyondLimit) {
        fprintf(stderr,
                "qd: the working directory is deeper than a DOS path of %d characters can "
                "name, so, as outside every drive, a relative path has nothing to start "
                "from; give the path from a drive's root (C:\\DIR).\n",
                int(DOS_PATH_MAX));
        return 0;
    }
    return 1;
}

int startedBeyondLimit() { return beyondLimit; }
