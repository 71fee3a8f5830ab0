// What only the hosted backend has: its start and finish around a run, the
// runtime directory, the resident memory file, and counters for tests.
#ifndef QD_PLATFORM_HOSTED_HOST_H
#define QD_PLATFORM_HOSTED_HOST_H

#include <stdint.h>
#include <stdio.h>

#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "include/companion.h"

// Reads QD_DRIVES, the saved state and the process's working directory.
// Returns 0, or 8 after a message on standard error (a malformed drive
// table, a runtime directory that is not safe).
int hostStart();
// Saves the current drive and directories and writes QD_CDFILE.  Runs at
// every exit, also through dosExit.  Returns 0, or 8 after a message when
// the run moved and QD_CDFILE could not be written (the shell cannot
// follow).
int hostFinish();
// Makes the run one that only looks: hostFinish saves nothing and writes
// no QD_CDFILE, and neither the core's output nor its warnings (errText)
// are shown: a completion's candidates are all that reaches the shell's
// line.
void hostLookOnly();
bool hostLooksOnly();
// "qdres complete WORD...": candidates for the shells' completion of qd's
// arguments (complete.cpp).  Returns the exit code.
int hostComplete(int count, char **words);

// Hints on standard error after qd's run (not qdres's): what to do about a
// missing structure file, a companion not loaded, directories a scan left
// out, a match that is gone from the disk or that is where the run began.
// hostHintsEnable starts a run's notes, with its arguments; hostHints(code)
// shows what applies to the run that ended with code, once.
void hostHintsEnable(int argc, char **argv);
void hostHints(int code);
// Whether this run's hints will be shown: qd's run, with standard error a
// terminal or QD_HINTS=1 (and not QD_HINTS=0).
bool hostHintsWanted();

// The runtime directory ($QD_RUNTIME_DIR, or the session's directory below
// $XDG_RUNTIME_DIR/qd or /tmp/qd-UID, or one of these two without a
// session), created with mode 0700.  0 after a message on standard error
// when it cannot be made or belongs to another user or others may write it.
const char *hostRuntimeDir();
// The runtime directory without the session's part: what every session of
// the user shares (the kept long names).  "" when hostRuntimeDir() is 0.
std::string hostRuntimeBase();
// The session directory's name for the shell that QD_SESSION names (its
// process id, exported by the shell code of "qdres init"), or "" when
// there is none or that process is gone.  Unless QD_RUNTIME_DIR is set,
// the session's memory and state live in that directory below the
// runtime directory.
std::string hostSessionName();
// Removes the session directories below base whose shell has ended.
void hostRemoveEndedSessions(const std::string &base);
// Forgets the runtime directory found and closes the resident file, so the
// next hostRuntimeDir() looks again (hostStart calls it after a reset).
void hostRuntimeReset();

// The resident memory: the file "resident" in the runtime directory, 256
// slots of RESIDENT_SLOT_SIZE bytes, one per multiplex number, each with
// the companion's block (include/companion.h) at these offsets.  The file
// outlives a program version, so the offsets are fixed values.  (The file
// holds no more than what is written into it: its unused slots take no
// room on a file system that keeps holes, as tmpfs does.)
enum {
    RESIDENT_SLOTS = 256,
    RESIDENT_SLOT_SIZE = 8192,
    RESIDENT_IN_USE = 0,      // FFh when the number is in use
    RESIDENT_SIGNATURE = 1,   // COMPANION_SIGNATURE_SIZE bytes
    RESIDENT_NAME = 32,       // COMPANION_NAME_SIZE bytes
    RESIDENT_HISTORY = 112,   // COMPANION_LIST_SIZE bytes
    RESIDENT_STACK = 4152,    // COMPANION_LIST_SIZE bytes
};
// The layout before the lists grew to hold paths past DOS's 63
// characters: slots of 512 bytes, lists of 133 at 112 and 245.  A file of
// that size is taken over: each slot moves to its place in the new layout,
// its areas whole.
enum {
    RESIDENT_SHORT_SLOT_SIZE = 512,
    RESIDENT_SHORT_HISTORY = 112,
    RESIDENT_SHORT_STACK = 245,
    RESIDENT_SHORT_LIST_SIZE = 133,
};
static_assert(RESIDENT_SIGNATURE + COMPANION_SIGNATURE_SIZE <= RESIDENT_NAME &&
                  RESIDENT_NAME + COMPANION_NAME_SIZE == RESIDENT_HISTORY &&
                  RESIDENT_HISTORY + COMPANION_LIST_SIZE == RESIDENT_STACK &&
                  RESIDENT_STACK + COMPANION_LIST_SIZE <= RESIDENT_SLOT_SIZE,
              "the block's areas follow each other inside a slot");
// A missing file reads as zeros.  Both return 0 on success; writing creates
// the file with mode 0600.  Failures are told on standard error.
int hostResidentRead(uint32_t offset, void *buffer, uint32_t count);
int hostResidentWrite(uint32_t offset, const void *buffer, uint32_t count);
// Creates the resident file, every slot free, when it is missing, so that
// a load has a file to lock (residentUpdateBegin) before it reads which
// slots are free.  0 when the file is open, -1 after a message.
int hostResidentCreate();

// fileLock with a wait of waitMs milliseconds (fileLock waits 20 seconds).
int hostLockFile(const char *name, int waitMs);
// Takes an exclusive flock on fd, trying again for up to waitMs
// milliseconds while another process holds it.  0 when it is held, 1 when
// the wait ran out, -1 when the file system has no locks.
int hostFlockWait(int fd, int waitMs);

// How many CPUs this process may run on (1 when the system cannot tell):
// worker threads pay only with more than one.
int hostCpusAllowed();

// Counters of work the backend did in this process, for tests.
struct HostCounters {
    long volumeInfoCalls;    // 71A0h calls answered
    long directoryListings;  // host directories read with readdir
    long readAheadWorkers;   // worker threads the scan's read-ahead started
    long readAheadSteps;     // directories a worker opened that the walk stepped into
    long answeredAhead;      // long paths that worker threads found from the kept names
    // getdents64 calls that read listings (a worker's counted by the
    // walk's next listing).
    long directoryReads;
};
extern HostCounters hostCounters;

// Writes count bytes to f, with control characters shown escaped when f
// is a terminal (terminal.cpp).
void hostWrite(FILE *f, const char *bytes, size_t count);
// Asks a question that a typo could make destructive, on standard error,
// when standard input is a terminal to answer it: true when the answer is
// y or Y, and without asking when there is no terminal (a script asked
// for what it typed).
bool hostConfirm(const std::string &question);

// ---- Test seams ---------------------------------------------------------------
//
// What tests set to reach cases a run meets only on a crowded or failing
// machine, and to change the tree at the exact moments a change by someone
// else would matter.  A run of qd or qdres leaves all of it as it starts.

// The points where the services call the test's hook, with the entry's
// host name: ENTER before a subdirectory is opened to be entered (also one
// a worker read ahead), OPENED once the walk itself has opened it and before
// it checks what it opened, DELETE before a file is deleted, REMOVE before
// a directory is removed, READ_AHEAD before a worker opens a subdirectory
// the walk will enter (on a worker thread, one call at a time).
enum class HostStep { ENTER, OPENED, DELETE, REMOVE, READ_AHEAD };

// The scan's read-ahead: with workers threads whatever the CPUs (0: one
// fewer than the CPUs the process may run on, and none on one CPU; below
// 0: none); with everyDirectory every directory the walk enters is read
// ahead (the walk waits for a worker instead of reading a directory itself
// that no worker has started on yet); with a window of at most window
// directories read ahead (0: the usual one).  With workers given, a walk
// starts diskWorkers more at its first look at what it read from the disk,
// as a walk that reads from the disk does (0: none more).
struct HostReadAheadForTests {
    int workers;
    bool everyDirectory;
    int window;
    int diskWorkers = 0;
};

struct HostTestSeams {
    void (*hook)(HostStep step, const char *name) = nullptr;
    HostReadAheadForTests readAhead{0, false, 0};
    // The entry store takes at most this many entries (0: no bound), so
    // that a run can meet the end of memory as a DOS machine does.
    long entryLimit = 0;
    // The entry store's sort deals the entries into this many parts sorted
    // on threads, whatever their number and the CPUs (0: as many parts as
    // CPUs the process may run on, from 64k entries on; 1: one part).
    int entrySortParts = 0;
    // How long (ns) before a run's start a directory must have last changed
    // for the names the run listed in it to be kept (longnames.cpp).
    long long keptNamesMargin = 3000000000LL;
    // Every read of a directory's listing fails as a failing disk's would
    // (the listing holds what was read before, here nothing), or, while
    // failListingsBelow is not empty, the reads of the directory with that
    // host path and of those below it.
    bool failListingReads = false;
    std::string failListingsBelow;
    // No worker thread starts, as when the system has no room for one.
    bool refuseThreads = false;
};
extern HostTestSeams hostTest;

// Calls the test's hook at step, when there is one.
inline void hostStep(HostStep step, const char *name) {
    if (hostTest.hook) hostTest.hook(step, name);
}

// Starts t running f: false, with no thread, when the system refuses one
// (or a test does); the caller then does that work itself.
template <class F>
bool hostStartThread(std::thread &t, F &&f) {
    if (hostTest.refuseThreads) return false;
    try {
        t = std::thread(std::forward<F>(f));
        return true;
    } catch (const std::system_error &) {
        return false;
    }
}

#endif
