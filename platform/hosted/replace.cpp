// Replacing the structure file whole on a multi-user host: the writers'
// lock, the rename over the old file, and the temporary file removed when a
// signal ends the run.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "platform/hosted/host.h"
#include "platform/hosted/hostfs.h"
#include "platform/services.h"

using namespace host;

namespace {

enum { LOCK_WAIT_MS = 20000 };

int lockFd = -1;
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

// ---- the file removed on interruption ---------------------------------------

// The host path of the file to remove; set and cleared with the signals
// blocked, read by the handler alone otherwise.
char interruptPath[4096];
volatile sig_atomic_t interruptArmed;
bool handlersInstalled;
const int endingSignals[] = {SIGINT, SIGTERM, SIGHUP};

void writeError(const char *text) {
    ssize_t ignored = write(2, text, strlen(text));
    (void)ignored;
}

// Removes the temporary file, says so, and ends the run by the signal as it
// would have ended without the handler, so that the shell sees which one.
void onEndingSignal(int signal) {
    if (interruptArmed) {
        unlink(interruptPath);
        writeError("qd: interrupted; the structure file was left as it was.\n");
    }
    struct sigaction plain;
    memset(&plain, 0, sizeof plain);
    plain.sa_handler = SIG_DFL;
    sigaction(signal, &plain, 0);
    raise(signal);  // delivered once the handler returns
}

void installHandlers() {
    if (handlersInstalled) return;
    handlersInstalled = true;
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
    // The lock is taken on the directory that holds the structure file:
    // it stays the same file whatever becomes of the structure file (each
    // rewrite puts a new file in its place), and no lock file is left
    // beside it.
    int fd = open(f.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        // A directory that cannot be read holds no structure file that
        // could be written, and that failure is told in its place.
        lockDepth = 1;
        return 0;
    }
    // On a file system without locks (-1) the run goes on unlocked.
    if (hostFlockWait(fd, waitMs) == 1) {
        fprintf(stderr,
                "qd: another qd has been updating %s for %d seconds; try again once it "
                "has ended.\n",
                file.c_str(), waitMs / 1000);
        close(fd);
        return 1;
    }
    // What this run listed of the directory before may be out of date now:
    // the writer before it put a new file there.
    changed(f.dir);
    lockFd = fd;
    lockDepth = 1;
    return 0;
}

int fileLock(const char *name) { return hostLockFile(name, LOCK_WAIT_MS); }

void fileUnlock(void) {
    if (lockDepth == 0 || --lockDepth > 0) return;
    if (lockFd >= 0) close(lockFd);
    lockFd = -1;
}

// ---- replacement ----------------------------------------------------------------

DosResult fileReplace(const char *from, const char *to) {
    const DosResult denied = {1, DOS_ACCESS_DENIED, 0};
    HostFile source, target;
    if (!locateFile(from, source) || !source.exists) return DosResult{1, DOS_FILE_NOT_FOUND, 0};
    if (!locateFile(to, target) || target.drive != source.drive || target.dir != source.dir ||
        target.directory)
        return denied;
    if (drives[target.drive].readonly) return DosResult{1, 0, 0};  // a critical error
    std::string sourcePath = source.path(), targetPath = target.path();
    // The new file takes the old one's permissions and, where this process
    // may give them, its owner and group; a first file gets what the umask
    // leaves of read and write for everyone.
    struct stat st;
    if (target.exists) {
        if (lstat(targetPath.c_str(), &st) != 0) return denied;
        // Read-only as the search shows it: the owner may not write it.
        if (S_ISLNK(st.st_mode) || !(st.st_mode & S_IWUSR)) return denied;
        if (chown(sourcePath.c_str(), st.st_uid, st.st_gid) != 0) {
            // Not ours to give: the file stays the writer's own.
        }
        if (chmod(sourcePath.c_str(), st.st_mode & 07777) != 0) return denied;
    } else {
        mode_t mask = umask(0);
        umask(mask);
        if (chmod(sourcePath.c_str(), 0666 & ~mask) != 0) return denied;
    }
    // The signals wait while the new file takes its place, so that the
    // file removed on interruption is never the structure file.
    sigset_t saved;
    blockEndingSignals(true, &saved);
    bool renamed = rename(sourcePath.c_str(), targetPath.c_str()) == 0;
    if (renamed) interruptArmed = 0;
    blockEndingSignals(false, &saved);
    if (!renamed) return denied;
    changed(source.dir);
    // The rename itself reaches the disk.
    int dir = open(source.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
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
    interruptArmed = 0;
    if (!path.empty() && path.size() < sizeof interruptPath) {
        memcpy(interruptPath, path.c_str(), path.size() + 1);
        interruptArmed = 1;
    }
    blockEndingSignals(false, &saved);
}
