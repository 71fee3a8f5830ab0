// The runtime directory and the resident memory file, and the multiplex
// interrupt's services over that file.
//
// Slot N of the file (N x 8 KB on) is what multiplex number N would
// own in DOS memory: the installation check answers with its first byte and
// points at its signature, the block query hands out the slot as the
// segment, and far reads and writes go to the slot's bytes.  The file stays
// open for the process, so every access sees what another process wrote.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>

#include "platform/hosted/host.h"
#include "platform/services.h"

namespace {

const uint32_t residentSize = uint32_t(RESIDENT_SLOTS) * RESIDENT_SLOT_SIZE;

bool dirKnown;           // runtimeDir holds the answer for this process
std::string runtimeDir;  // empty: refused
int residentFd = -1;
bool residentWritable;
bool residentTold;  // a failure of the file has been told once

const char *programName() {
#ifdef __GLIBC__
    return program_invocation_short_name;
#else
    return "qd";
#endif
}

std::string residentPath() { return runtimeDir + "/resident"; }

// What is wrong with a runtime directory or file of ours that st
// describes, or 0 when it is safe to use.
const char *unsafe(const struct stat &st, bool directory) {
    if (S_ISLNK(st.st_mode)) return "is a symbolic link";
    if (directory && !S_ISDIR(st.st_mode)) return "is not a directory";
    if (!directory && !S_ISREG(st.st_mode)) return "is not a regular file";
    // A second name would let writes of ours reach another file.
    if (!directory && st.st_nlink > 1) return "has another hard link";
    if (st.st_uid != geteuid()) return "belongs to another user";
    if (st.st_mode & (S_IWGRP | S_IWOTH)) return "may be written by group or others";
    return 0;
}

void refuseDir(const std::string &path, const char *what) {
    fprintf(stderr,
            "%s: the runtime directory %s %s; fix or remove it, or set QD_RUNTIME_DIR "
            "to a directory of your own that only you may write.\n",
            programName(), path.c_str(), what);
}

void refuseFile(const std::string &path, const char *what) {
    fprintf(stderr,
            "%s: the resident file %s %s; remove it (run qdres again afterwards) or "
            "set QD_RUNTIME_DIR to a directory of your own.\n",
            programName(), path.c_str(), what);
}

// The directory asked for, absolute and without trailing slashes (a
// trailing slash would make lstat follow a link).  *own tells whether the
// user named it in QD_RUNTIME_DIR.
std::string chosenDir(bool *ownDir) {
    std::string dir;
    const char *own = getenv("QD_RUNTIME_DIR");
    const char *xdg = getenv("XDG_RUNTIME_DIR");
    *ownDir = own && *own;
    if (*ownDir) {
        dir = own;
    } else if (xdg && xdg[0] == '/') {  // a relative one is ignored, as XDG says
        dir = std::string(xdg) + "/qd";
    } else {
        dir = "/tmp/qd-" + std::to_string(unsigned(getuid()));
    }
    if (dir[0] != '/') {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof cwd)) dir = std::string(cwd) + "/" + dir;
    }
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir;
}

// Makes the directory when missing (*created then says so) and checks it;
// false after a message when it is not safe.
bool makeDir(const std::string &dir, bool *created) {
    struct stat st;
    *created = false;
    if (lstat(dir.c_str(), &st) != 0) {
        if (errno != ENOENT || mkdir(dir.c_str(), 0700) != 0) {
            // Another process may have made it meanwhile; it is checked below.
            if (errno != EEXIST) {
                fprintf(stderr,
                        "%s: cannot create the runtime directory %s: %s; set "
                        "QD_RUNTIME_DIR to a directory of your own.\n",
                        programName(), dir.c_str(), strerror(errno));
                return false;
            }
        } else {
            chmod(dir.c_str(), 0700);  // whatever the umask took away
            *created = true;
        }
        if (lstat(dir.c_str(), &st) != 0) {
            fprintf(stderr, "%s: cannot use the runtime directory %s: %s.\n", programName(),
                    dir.c_str(), strerror(errno));
            return false;
        }
    }
    if (const char *what = unsafe(st, true)) {
        refuseDir(dir, what);
        return false;
    }
    return true;
}

// Makes the runtime directory when missing, and the session's own below
// it unless the user named the directory (which shares one memory on
// purpose); checks them and the resident file.  "" after a message when
// one is not safe.
std::string openRuntimeDir() {
    bool own, created;
    std::string dir = chosenDir(&own);
    if (!makeDir(dir, &created)) return std::string();
    std::string session = own ? std::string() : hostSessionName();
    if (!session.empty()) {
        std::string base = dir;
        dir += "/" + session;
        if (!makeDir(dir, &created)) return std::string();
        if (created) hostRemoveEndedSessions(base);  // a new shell: clear the ended ones
    }
    struct stat st;
    std::string file = dir + "/resident";
    if (lstat(file.c_str(), &st) == 0) {
        if (const char *what = unsafe(st, false)) {
            refuseFile(file, what);
            return std::string();
        }
    }
    return dir;
}

void closeResident() {
    if (residentFd >= 0) close(residentFd);
    residentFd = -1;
    residentWritable = false;
}

void tellOnce(const char *what, int error) {
    if (residentTold) return;
    residentTold = true;
    fprintf(stderr, "%s: cannot %s the resident file %s: %s.\n", programName(), what,
            residentPath().c_str(), strerror(error));
}

// A resident file of the short layout (host.h), written by an older qd,
// is rewritten in place, under the lock that every run takes on it, with
// each slot at its new place: a companion loaded before keeps its name,
// history and stack.  The slots are written from the last down, so that
// each overwrites only short slots copied already.  False after a message
// when it could not be done.
bool takeOverShortLayout(int fd) {
    const uint32_t shortSize = uint32_t(RESIDENT_SLOTS) * RESIDENT_SHORT_SLOT_SIZE;
    if (hostFlockWait(fd, 10000) == 1) {
        tellOnce("take over", EWOULDBLOCK);
        return false;
    }
    struct stat st;
    bool ok = fstat(fd, &st) == 0;
    int error = errno;
    if (ok && st.st_size == off_t(shortSize)) {
        std::string old(shortSize, '\0');
        ok = pread(fd, &old[0], shortSize, 0) == ssize_t(shortSize);
        error = ok ? 0 : errno ? errno : EIO;
        std::string block(RESIDENT_SLOT_SIZE, '\0');
        for (int mux = RESIDENT_SLOTS - 1; ok && mux >= 0; mux--) {
            const char *from = old.data() + size_t(mux) * RESIDENT_SHORT_SLOT_SIZE;
            block.assign(RESIDENT_SLOT_SIZE, '\0');
            // The flag, the signature and the name stand where they stood.
            block.replace(0, RESIDENT_SHORT_HISTORY, from, RESIDENT_SHORT_HISTORY);
            block.replace(RESIDENT_HISTORY, RESIDENT_SHORT_LIST_SIZE, from + RESIDENT_SHORT_HISTORY,
                          RESIDENT_SHORT_LIST_SIZE);
            block.replace(RESIDENT_STACK, RESIDENT_SHORT_LIST_SIZE, from + RESIDENT_SHORT_STACK,
                          RESIDENT_SHORT_LIST_SIZE);
            ok = pwrite(fd, block.data(), block.size(), off_t(mux) * RESIDENT_SLOT_SIZE) ==
                 ssize_t(block.size());
            if (!ok) error = errno ? errno : ENOSPC;
        }
    }
    flock(fd, LOCK_UN);
    if (!ok) tellOnce("take over", error);
    return ok;
}

// Opens the resident file when it is not open yet; create makes a missing
// one at its full size.  0 when it is open (writable when create was asked
// for), 1 when it does not exist, -1 after a message.
int openResident(bool create) {
    if (residentFd >= 0 && (residentWritable || !create)) return 0;
    if (!hostRuntimeDir()) return -1;
    closeResident();
    std::string path = residentPath();
    int flags = O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    int fd = open(path.c_str(), O_RDWR | flags | (create ? O_CREAT : 0), 0600);
    bool writable = fd >= 0;
    if (fd < 0 && errno == EACCES && !create) fd = open(path.c_str(), O_RDONLY | flags);
    if (fd < 0) {
        if (errno == ENOENT) return 1;
        if (errno == ELOOP) {
            if (!residentTold) refuseFile(path, "is a symbolic link");
            residentTold = true;
        } else {
            tellOnce(create ? "write" : "read", errno);
        }
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        tellOnce("read", errno);
        close(fd);
        return -1;
    }
    if (const char *what = unsafe(st, false)) {
        if (!residentTold) refuseFile(path, what);
        residentTold = true;
        close(fd);
        return -1;
    }
    if (st.st_size == off_t(uint32_t(RESIDENT_SLOTS) * RESIDENT_SHORT_SLOT_SIZE) &&
        (!writable || !takeOverShortLayout(fd))) {
        if (!writable) tellOnce("take over", EACCES);
        close(fd);
        return -1;
    }
    if (writable && st.st_size < off_t(residentSize) && ftruncate(fd, residentSize) != 0) {
        tellOnce("write", errno);
        close(fd);
        return -1;
    }
    residentFd = fd;
    residentWritable = writable;
    return 0;
}

}  // namespace

void hostRuntimeReset() {
    closeResident();
    dirKnown = false;
    runtimeDir.clear();
    residentTold = false;
}

const char *hostRuntimeDir() {
    if (!dirKnown) {
        runtimeDir = openRuntimeDir();
        dirKnown = true;
    }
    return runtimeDir.empty() ? 0 : runtimeDir.c_str();
}

std::string hostRuntimeBase() {
    if (!hostRuntimeDir()) return std::string();
    bool own;
    return chosenDir(&own);
}

int hostResidentRead(uint32_t offset, void *buffer, uint32_t count) {
    memset(buffer, 0, count);
    if (offset >= residentSize) return 0;
    if (count > residentSize - offset) count = residentSize - offset;
    int open = openResident(false);
    if (open != 0) return open > 0 ? 0 : -1;  // a missing file is all zeros
    char *to = static_cast<char *>(buffer);
    uint32_t done = 0;
    while (done < count) {
        ssize_t n = pread(residentFd, to + done, count - done, off_t(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            tellOnce("read", errno);
            return -1;
        }
        if (n == 0) break;  // a short file: the rest reads as zeros
        done += uint32_t(n);
    }
    return 0;
}

int hostResidentWrite(uint32_t offset, const void *buffer, uint32_t count) {
    if (offset > residentSize || count > residentSize - offset) {
        tellOnce("write", ERANGE);
        return -1;
    }
    if (openResident(true) != 0) return -1;
    if (!residentWritable) {
        tellOnce("write", EACCES);
        return -1;
    }
    const char *from = static_cast<const char *>(buffer);
    uint32_t done = 0;
    while (done < count) {
        ssize_t n = pwrite(residentFd, from + done, count - done, off_t(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            tellOnce("write", n < 0 ? errno : ENOSPC);
            return -1;
        }
        done += uint32_t(n);
    }
    return 0;
}

int hostResidentCreate() {
    int open = openResident(false);
    if (open == 1) open = openResident(true);
    return open;
}

// The lock is taken on the open memory file: it is never replaced, so every
// run locks the same file.  A run that waited in vain goes on unlocked
// after a word: its own update may then be lost, no more.
void residentUpdateBegin(void) {
    if (openResident(false) != 0) return;
    if (hostFlockWait(residentFd, 10000) == 1)
        fprintf(stderr, "%s: the resident file %s stayed locked; went on without it.\n",
                programName(), residentPath().c_str());
}

void residentUpdateEnd(void) {
    if (residentFd >= 0) flock(residentFd, LOCK_UN);
}

// ---- INT 2Dh --------------------------------------------------------------

uint8_t amisInstallCheck(uint8_t mux, FarPtr *signature) {
    uint8_t inUse = 0;
    hostResidentRead(uint32_t(mux) * RESIDENT_SLOT_SIZE + RESIDENT_IN_USE, &inUse, 1);
    *signature = FarPtr{mux, RESIDENT_SIGNATURE};
    return inUse;
}

ResidentBlock amisBlockQuery(uint8_t mux) {
    return ResidentBlock{mux, RESIDENT_NAME, RESIDENT_HISTORY, RESIDENT_STACK};
}

// A far address is a slot and an offset from its start; an access may run
// on into the next slot, as memory would.
static uint32_t farOffset(FarPtr p) {
    return uint32_t(p.segment) * RESIDENT_SLOT_SIZE + p.offset;
}

void farRead(FarPtr from, void *to, uint16_t count) {
    hostResidentRead(farOffset(from), to, count);
}

void farWrite(FarPtr to, const void *from, uint16_t count) {
    hostResidentWrite(farOffset(to), from, count);
}
