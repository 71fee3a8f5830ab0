// Replacing a file whole on a multi-user host: the new file made beside
// the old one relative to a descriptor of their directory, the checks and
// the rename over the old file, and the new file removed when a signal
// ends the run; for the structure file also the writers' lock, the old
// file's permissions and the rename flushed to the disk.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <exception>
#include <new>
#include <string>
#include <utility>

#include "include/exitcode.h"
#include "platform/hosted/host.h"
#include "platform/hosted/hostfs.h"
#include "platform/services.h"

using namespace host;

namespace {

enum { LOCK_WAIT_MS = 20000 };
const char LOCK_NAME[] = ".qd.lock";

Fd lockFd;
int lockDepth;

void sleepMs(long ms) {
    struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

long nowMs() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return long(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// ---- the files removed on interruption ---------------------------------------

// For each kind of file replaced, the new file to remove: once it is
// created, the directory held and its name there; for the structure file,
// whose temporary file is named before it is created, also its host path.
// Set and cleared with the signals blocked, read by the handler alone
// otherwise.
enum { KINDS = 2 };
char interruptPath[4096];
int interruptDir[KINDS] = {-1, -1};
char interruptName[KINDS][256];
volatile sig_atomic_t interruptArmed[KINDS];
bool handlersInstalled;
const int endingSignals[] = {SIGINT, SIGTERM, SIGHUP};
const int STRUCTURE = int(Replaced::STRUCTURE);

// The file this run created to replace another with (createHeld), for each
// kind: the directory it was made in, its name there, the file itself, and
// what it is.
struct Held {
    Fd dir;
    Fd fd;
    std::string dirPath, name;
    FileId id;
};
Held held[KINDS];

void writeError(const char *text) {
    ssize_t ignored = write(2, text, strlen(text));
    (void)ignored;
}

// Removes the temporary file, says so, and ends the run by the signal as it
// would have ended without the handler, so that the shell sees which one.
// By the directory held once there is one: a directory swapped along the
// path meanwhile cannot lead the removal elsewhere.  Whether the structure
// file's temporary file was there to remove.
bool removeArmed() {
    for (int k = 0; k < KINDS; k++) {
        if (!interruptArmed[k]) continue;
        if (interruptDir[k] >= 0)
            unlinkat(interruptDir[k], interruptName[k], 0);
        else if (k == STRUCTURE)
            unlink(interruptPath);
    }
    return interruptArmed[STRUCTURE];
}

void onEndingSignal(int signal) {
    if (removeArmed()) writeError("qd: interrupted; the structure file was left as it was.\n");
    struct sigaction plain;
    memset(&plain, 0, sizeof plain);
    plain.sa_handler = SIG_DFL;
    sigaction(signal, &plain, 0);
    raise(signal);  // delivered once the handler returns
}

// Ends a run that an exception nothing catches would abort (memory that
// ran out where no service could take it as a failure): the temporary file
// goes, as on a signal, so that the structure file stays as it was and no
// half-written file is left beside it, and the run ends with 2, as one
// that could not read everything.  Anything else still aborts, for its
// core.
void onTerminate() {
    bool memory = false;
    try {
        if (std::exception_ptr e = std::current_exception()) std::rethrow_exception(e);
    } catch (const std::bad_alloc &) {
        memory = true;
    } catch (...) {
    }
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, 0);
    // What the run has told so far comes first; from a worker thread the
    // walk may hold the stream's lock, so its buffer is left.
    if (gettid() == getpid()) fflush(stdout);
    bool armed = removeArmed();
    writeError(memory ? "qd: out of memory" : "qd: internal error");
    writeError(armed ? "; the structure file was left as it was.\n" : ".\n");
    if (memory) _exit(EXIT_STRUCTURE_FILE);
    abort();
}

void installHandlers() {
    if (handlersInstalled) return;
    handlersInstalled = true;
    std::set_terminate(onTerminate);
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = onEndingSignal;
    sigemptyset(&action.sa_mask);
    for (int s : endingSignals) sigaddset(&action.sa_mask, s);
    for (int s : endingSignals) {
        struct sigaction before;
        // A signal that the caller ignores (nohup) stays ignored.
        if (sigaction(s, 0, &before) == 0 && before.sa_handler == SIG_IGN) continue;
        sigaction(s, &action, 0);
    }
}

void blockEndingSignals(bool block, sigset_t *saved) {
    sigset_t set;
    sigemptyset(&set);
    for (int s : endingSignals) sigaddset(&set, s);
    if (block) {
        sigprocmask(SIG_BLOCK, &set, saved);
    } else {
        sigprocmask(SIG_SETMASK, saved, 0);
    }
}

// Closes what is held of the file created for kind k, and the handler
// forgets the directory first; the caller has blocked the signals.
void releaseHeld(int k) {
    interruptDir[k] = -1;
    if (k != STRUCTURE) interruptArmed[k] = 0;
    held[k] = Held();
}

bool sameFile(const struct stat &st, FileId id) { return S_ISREG(st.st_mode) && idOf(st) == id; }

}  // namespace

// ---- the writers' lock --------------------------------------------------------

int hostFlockWait(int fd, int waitMs) {
    long deadline = nowMs() + waitMs;
    long pause = 2;
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) return -1;
        if (nowMs() >= deadline) return 1;
        sleepMs(pause);
        if (pause < 50) pause *= 2;
    }
    return 0;
}

namespace {

// An open lock file of the user's own alone: a regular file with one name,
// that nobody else may open.  Closes fd and answers none otherwise.
Fd ownLock(int opened) {
    Fd fd(opened);
    struct stat st;
    if (fd && (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
               st.st_nlink != 1 || ((st.st_mode & 077) && fchmod(fd.get(), 0600) != 0)))
        fd.reset();
    return fd;
}

// Opens the lock that the writers of the structure file f take, its path
// in lock; none when there is none to take.  One lock serves every structure
// file of a directory, whatever case its name is typed in.
//
// Any process that can open a lock can hold it, so the lock is a file that
// no other user can open: LOCK_NAME beside the structure file, hidden, with
// mode 0600, when the directory is the user's own and nobody else may make
// files there (where the structure file usually is).  It stays there, the
// same file whatever becomes of the structure file, so every run of the
// user takes turns on it, whatever runtime directory each one has.  In a
// directory that others may write, one of them could make that file first
// and hold it, so there the lock is a file of the runtime directory, named
// after the directory's device and inode.
Fd openLock(const HostFile &f, std::string &lock) {
    const int flags = O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    struct stat st;
    Fd fd;
    {
        Fd dir(open(f.dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!dir || fstat(dir.get(), &st) != 0) return fd;
        if (st.st_uid == geteuid() && !(st.st_mode & (S_IWGRP | S_IWOTH))) {
            fd = ownLock(openat(dir.get(), LOCK_NAME, flags, 0600));
            lock = f.dir + "/" + LOCK_NAME;
        }
    }
    std::string runtime = hostRuntimeBase();
    if (!fd && !runtime.empty()) {
        char name[64];
        snprintf(name, sizeof name, "/lock-%llx-%llx", (unsigned long long)st.st_dev,
                 (unsigned long long)st.st_ino);
        lock = runtime + name;
        fd = ownLock(open(lock.c_str(), flags, 0600));
    }
    return fd;
}

}  // namespace

int hostLockFile(const char *name, int waitMs) {
    if (lockDepth > 0) {
        lockDepth++;
        return 0;
    }
    HostFile f;
    // A name that leads nowhere guards nothing: opening the file fails and
    // says so.
    if (!locateFile(name, f)) {
        lockDepth = 1;
        return 0;
    }
    std::string file = f.path();
    struct stat st;
    if (lstat(file.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        tellStructureLink(file);
        return 1;
    }
    std::string lock;
    Fd fd = openLock(f, lock);
    if (!fd) {
        // A directory that cannot be reached holds no structure file that
        // could be written, and that failure is told in its place.
        lockDepth = 1;
        return 0;
    }
    // On a file system without locks (-1) the run goes on unlocked.
    if (hostFlockWait(fd.get(), waitMs) == 1) {
        fprintf(stderr,
                "qd: another process has held the lock on %s (%s) for %d seconds; try again "
                "once it has ended.\n",
                file.c_str(), lock.c_str(), waitMs / 1000);
        return 1;
    }
    // What this run listed of the directory before may be out of date now:
    // the writer before it put a new file there.
    changed(f.dir);
    lockFd = std::move(fd);
    lockDepth = 1;
    return 0;
}

int fileLock(const char *name) { return hostLockFile(name, LOCK_WAIT_MS); }

void fileUnlock(void) {
    if (lockDepth == 0 || --lockDepth > 0) return;
    lockFd.reset();
}

// ---- replacement ----------------------------------------------------------------

namespace {

// Creates the new file name in dir for kind k (see createHeld).
int createFor(int k, const std::string &dir, const std::string &name, int flags) {
    // Read access lets the rename be flushed to the disk (fsync); a
    // directory that may only be written and searched is held without it.
    Fd dirFd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dirFd) dirFd.reset(open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dirFd) return -1;
    int fd = openat(dirFd.get(), name.c_str(), flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    struct stat st;
    // The caller's descriptor, and a copy of it that stays held here.
    Fd kept(fd >= 0 && fstat(fd, &st) == 0 ? fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1);
    if (!kept) {
        int error = errno;
        if (fd >= 0) {
            unlinkat(dirFd.get(), name.c_str(), 0);
            close(fd);
        }
        errno = error;
        return -1;
    }
    // Removed when a signal ends the run from now on: the structure file's
    // temporary file has had the handlers since the core named it.
    if (k != STRUCTURE) installHandlers();
    // One file at a time: one made before is in place or forgotten.
    sigset_t saved;
    blockEndingSignals(true, &saved);
    releaseHeld(k);
    Held &h = held[k];
    h.dir = std::move(dirFd);
    h.fd = std::move(kept);
    h.dirPath = dir;
    h.name = name;
    h.id = idOf(st);
    if (name.size() < sizeof interruptName[k]) {
        // The structure file's temporary file is removed once the core has
        // asked for it by name (removeOnInterrupt); any other from now on.
        std::string path = dir + "/" + name;
        if (k != STRUCTURE || (interruptArmed[k] && path == interruptPath)) {
            memcpy(interruptName[k], name.c_str(), name.size() + 1);
            interruptDir[k] = h.dir.get();
            interruptArmed[k] = 1;
        }
    }
    blockEndingSignals(false, &saved);
    return fd;
}

const char SUFFIX_LETTERS[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
enum { SUFFIX_LENGTH = 6 };

// Whether entry is a new file of name's, "name.XXXXXX".
bool newFileOf(const char *entry, const std::string &name) {
    return strncmp(entry, name.c_str(), name.size()) == 0 && entry[name.size()] == '.' &&
           strlen(entry + name.size() + 1) == SUFFIX_LENGTH;
}

// Removes the new files of name in dir that runs ended without a word (a
// kill) left more than a minute ago; a signal that ends a run removes its
// own.
void removeLeftOver(const std::string &dir, const std::string &name) {
    DIR *d = opendir(dir.c_str());
    if (!d) return;
    time_t now = time(0);
    while (struct dirent *e = readdir(d)) {
        if (!newFileOf(e->d_name, name)) continue;
        struct stat st;
        if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_mtime < now - 60)
            unlinkat(dirfd(d), e->d_name, 0);
    }
    closedir(d);
}

}  // namespace

int host::createHeld(const std::string &dir, const std::string &name, int flags) {
    return createFor(STRUCTURE, dir, name, flags);
}

int host::createReplacement(Replaced kind, const std::string &dir, const std::string &name, int flags) {
    removeLeftOver(dir, name);
    for (int tries = 0; tries < 100; tries++) {
        unsigned char random[SUFFIX_LENGTH];
        if (getrandom(random, sizeof random, GRND_NONBLOCK) != ssize_t(sizeof random)) {
            uint64_t mixed = uint64_t(nowMs()) * 0x9E3779B97F4A7C15ull ^ uint64_t(getpid()) << 20 ^ uint64_t(tries);
            for (unsigned char &r : random) r = (unsigned char)(mixed >>= 7);
        }
        std::string candidate = name + ".";
        for (unsigned char r : random) candidate += SUFFIX_LETTERS[r % (sizeof SUFFIX_LETTERS - 1)];
        int fd = createFor(int(kind), dir, candidate, flags);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

int host::placeReplacement(Replaced kind, const std::string &name, bool durable) {
    int k = int(kind);
    Held &h = held[k];
    if (!h.fd) return REPLACE_FAILED;
    // The name must still be the file written: in a directory that others
    // may write, another file could have been put in its place, and that
    // one must not take the old file's.
    struct stat now;
    if (fstatat(h.dir.get(), h.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !sameFile(now, h.id))
        return REPLACE_SWAPPED;
    // The signals wait while the new file takes its place, so that the
    // file removed on interruption is never the old file's name.
    sigset_t saved;
    blockEndingSignals(true, &saved);
    bool renamed = renameat(h.dir.get(), h.name.c_str(), h.dir.get(), name.c_str()) == 0;
    if (renamed) interruptArmed[k] = 0;
    blockEndingSignals(false, &saved);
    // A new file that could not take the name stays held.
    if (!renamed) return REPLACE_FAILED;
    // The rename itself reaches the disk.
    if (durable) fsync(h.dir.get());
    blockEndingSignals(true, &saved);
    releaseHeld(k);
    blockEndingSignals(false, &saved);
    return REPLACE_PLACED;
}

void host::dropReplacement(Replaced kind) {
    int k = int(kind);
    sigset_t saved;
    blockEndingSignals(true, &saved);
    // Only the file written: one put in its name's place meanwhile stays.
    struct stat st;
    const Held &h = held[k];
    if (h.fd && fstatat(h.dir.get(), h.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(st, h.id))
        unlinkat(h.dir.get(), h.name.c_str(), 0);
    interruptArmed[k] = 0;
    releaseHeld(k);
    blockEndingSignals(false, &saved);
}

DosResult fileReplace(const char *from, const char *to) {
    const DosResult denied = {1, DOS_ACCESS_DENIED, 0};
    HostFile source, target;
    if (!locateFile(from, source) || !source.exists) return DosResult{1, DOS_FILE_NOT_FOUND, 0};
    if (!locateFile(to, target) || target.drive != source.drive || target.dir != source.dir ||
        target.directory)
        return denied;
    if (drives[target.drive].readonly) return DosResult{1, 0, 0};  // a critical error
    // Only the file this run wrote takes the old one's place, and from here
    // on everything is done through the descriptors held since it was
    // created: its directory's and its own.
    const Held &h = held[STRUCTURE];
    if (!h.fd || h.dirPath != source.dir || h.name != source.name) return denied;
    const char *name = target.name.c_str();
    // The new file takes the old one's permissions and, where this process
    // may give them, its owner and group; a first file gets what the umask
    // leaves of read and write for everyone.
    struct stat st;
    if (fstatat(h.dir.get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        // Read-only as the search shows it: the owner may not write it.
        if (!S_ISREG(st.st_mode) || !(st.st_mode & S_IWUSR)) return denied;
        if (fchown(h.fd.get(), st.st_uid, st.st_gid) != 0) {
            // Not ours to give: the file stays the writer's own.
        }
        if (fchmod(h.fd.get(), st.st_mode & 07777) != 0) return denied;
    } else {
        if (errno != ENOENT) return denied;
        mode_t mask = umask(0);
        umask(mask);
        if (fchmod(h.fd.get(), 0666 & ~mask) != 0) return denied;
    }
    int placed = placeReplacement(Replaced::STRUCTURE, target.name, true);
    if (placed == REPLACE_SWAPPED)
        fprintf(stderr,
                "qd: %s is no longer the file this run wrote: something else was put in its "
                "place; the structure file is left as it was.\n",
                source.path().c_str());
    if (placed != REPLACE_PLACED) return denied;
    changed(source.dir);
    return DosResult{0, 0, 0};
}

// ---- interruption --------------------------------------------------------------

void removeOnInterrupt(const char *name) {
    std::string path;
    HostFile f;
    if (name && locateFile(name, f)) path = f.path();
    installHandlers();
    sigset_t saved;
    blockEndingSignals(true, &saved);
    interruptArmed[STRUCTURE] = 0;
    // A new name, or none: the file created for the last one is in place
    // or gone.
    releaseHeld(STRUCTURE);
    if (!path.empty() && path.size() < sizeof interruptPath) {
        memcpy(interruptPath, path.c_str(), path.size() + 1);
        interruptArmed[STRUCTURE] = 1;
    }
    blockEndingSignals(false, &saved);
}
