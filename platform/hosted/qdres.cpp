// qdres: the resident companion of qd on the hosted platform.
//
// On DOS the companion stays in memory and answers the multiplex interrupt.
// Here its memory is the resident file (resident.cpp): loading claims a slot
// of it and fills the block, unloading clears the slot, and nothing needs to
// keep running in between.  "qdres init SHELL" prints the shell function
// that lets qd move the shell itself.
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "include/companion.h"
#include "include/exitcode.h"
#include "platform/hosted/host.h"
#include "platform/hosted/session/shellcode.h"
#include "platform/hosted/user/settings.h"
#include "platform/services.h"

namespace {

enum { NAME_MAX_CHARS = COMPANION_NAME_SIZE - 1 };  // the name field holds its NUL too

const char usage[] =
    "Usage: qdres [FILE]        load the resident memory of qd, with FILE as\n"
    "                           the directory structure file (a full DOS path\n"
    "                           such as 'C:\\QDDIRS.DAT', the default)\n"
    "       qdres -u            unload it (also /U)\n"
    "       qdres init SHELL [FILE]\n"
    "                           print the shell code for bash, zsh or fish,\n"
    "                           which loads the memory (with FILE) for this\n"
    "                           shell alone: eval \"$(qdres init bash)\"\n"
    "       qdres complete WORD...\n"
    "                           print the candidates for completing qd WORD...\n"
    "       qdres --help        show this text (also -h, /?)\n";

unsigned char memory[RESIDENT_SLOTS * RESIDENT_SLOT_SIZE];

unsigned char *slot(int mux) { return memory + mux * RESIDENT_SLOT_SIZE; }

// The slot qd would take as the companion's: the lowest in use with our
// exact signature.  -1 when none.
int findCompanion() {
    for (int mux = 0; mux < RESIDENT_SLOTS; mux++) {
        const unsigned char *s = slot(mux);
        if (s[RESIDENT_IN_USE] == 0xFF && memcmp(s + RESIDENT_SIGNATURE, COMPANION_SIGNATURE, COMPANION_SIGNATURE_SIZE) == 0)
            return mux;
    }
    return -1;
}

std::string nameField(int mux) {
    const char *name = reinterpret_cast<const char *>(slot(mux) + RESIDENT_NAME);
    return std::string(name, strnlen(name, NAME_MAX_CHARS));
}

// Why FILE cannot be the structure file's name, or 0 when it can.
const char *badFileName(const char *file) {
    size_t length = strlen(file);
    if (length > NAME_MAX_CHARS) return "is longer than 79 characters";
    bool letter = (file[0] >= 'A' && file[0] <= 'Z') || (file[0] >= 'a' && file[0] <= 'z');
    if (!letter || file[1] != ':' || file[2] != '\\')
        return "is not a full DOS path (a drive letter, ':' and '\\', such as "
               "'C:\\QDDIRS.DAT', quoted so that the shell keeps the backslash)";
    const char *name = strrchr(file, '\\') + 1;
    if (!strchr(name, '.')) return "has no '.' in its name (such as QDDIRS.DAT)";
    return 0;
}

int readMemory() {
    if (!hostRuntimeDir()) return QDRES_UNSAFE;
    if (hostResidentRead(0, memory, sizeof memory) != 0) return QDRES_UNSAFE;
    return QDRES_DONE;
}

// Holds the resident file's lock, the one qd takes around its updates of
// the history and stack, from reading the slots to writing the one that
// changes: two loads at once then never claim the same free slot or
// overwrite each other, and an unload never clears a slot under a run that
// is updating it.
struct MemoryLock {
    MemoryLock() { residentUpdateBegin(); }
    ~MemoryLock() { residentUpdateEnd(); }
};

int load(const char *file) {
    if (const char *why = badFileName(file)) {
        fprintf(stderr, "qdres: the structure file name %s %s.\n", file, why);
        return QDRES_USAGE;
    }
    // The file must exist to be locked.  A failure is told here, and the
    // read or the write below meets it again and answers for it.
    hostResidentCreate();
    MemoryLock lock;
    if (int code = readMemory()) return code;
    int mux = findCompanion();
    if (mux >= 0) {
        std::string name = nameField(mux);
        printf("qdres: already resident on multiplex number %d, structure file %s", mux,
               name.c_str());
        if (name != file) printf("; to change it, run qdres -u first");
        printf(".\n");
        return QDRES_DONE;
    }
    mux = 0;
    while (mux < RESIDENT_SLOTS && slot(mux)[RESIDENT_IN_USE] == 0xFF) mux++;
    if (mux == RESIDENT_SLOTS) {
        fprintf(stderr, "qdres: no free multiplex number; unload another program first.\n");
        return QDRES_NOT_DONE;
    }
    // A fresh block: the name, and both lists empty (a single NUL each).
    unsigned char block[RESIDENT_SLOT_SIZE];
    memset(block, 0, sizeof block);
    block[RESIDENT_IN_USE] = 0xFF;
    memcpy(block + RESIDENT_SIGNATURE, COMPANION_SIGNATURE, COMPANION_SIGNATURE_SIZE);
    memcpy(block + RESIDENT_NAME, file, strlen(file) + 1);
    if (hostResidentWrite(uint32_t(mux) * RESIDENT_SLOT_SIZE, block, sizeof block) != 0)
        return QDRES_NOT_DONE;
    printf("qdres: resident on multiplex number %d, structure file %s.\n", mux, file);
    return QDRES_DONE;
}

int unload() {
    MemoryLock lock;  // without a file there is nothing to unload, nor to lock
    if (int code = readMemory()) return code;
    int mux = findCompanion();
    if (mux < 0) {
        printf("qdres: not resident; nothing to unload.\n");
        return QDRES_NOT_DONE;
    }
    unsigned char block[RESIDENT_SLOT_SIZE];
    memset(block, 0, sizeof block);
    if (hostResidentWrite(uint32_t(mux) * RESIDENT_SLOT_SIZE, block, sizeof block) != 0)
        return QDRES_NOT_DONE;
    printf("qdres: unloaded from multiplex number %d.\n", mux);
    return QDRES_DONE;
}

// ---- shell integration ----------------------------------------------------

// This program's own path, so the shell code names qdres and the qd beside
// it exactly, whatever PATH holds later.
std::string selfPath(const char *argv0) {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n > 0) return std::string(buf, size_t(n));
    if (strchr(argv0, '/') && realpath(argv0, buf)) return buf;
    return std::string();
}

// Single quotes keep every byte in bash and zsh; a quote itself is closed,
// escaped and reopened.
std::string shQuote(const std::string &s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// In fish, single quotes keep every byte but a backslash and a quote.
std::string fishQuote(const std::string &s) {
    std::string q = "'";
    for (char c : s) {
        if (c == '\\' || c == '\'') q += '\\';
        q += c;
    }
    return q + "'";
}

// The shell code is in platform/hosted/session/shell/ (qd.bash, qd.zsh,
// qd.fish), built into this program as it stands (shellcode.h).
//
// Each interactive shell that runs these lines is a session of its own:
// QD_SESSION names it (its process id), and qd and qdres keep its
// companion memory and drive state apart from every other shell's (see
// sessions.cpp).  A shell that is not interactive, such as a script run
// from a session, keeps the session it was started in.  The lines then
// load the companion, with FILE when "qdres init SHELL FILE" names one.
//
// The function runs qd with QD_CDFILE set to a private file, follows the
// directory that qd wrote there and returns qd's own exit code, or 1 when
// qd succeeded but the shell could not follow (no temporary file, or cd
// failed).  qd writes a directory only when the run made a move (or the
// shell's directory is gone), so every other run leaves the shell where it
// is, also outside every drive or deeper than the path limit.  The
// name ends with a NUL, and read takes it up to there: a name may hold or
// end in a newline, which command substitution would strip.  qd's failure
// is caught with "||" so that errexit cannot leave the file behind; the
// caller still gets the code.
//
// Ctrl-C while qd runs must not leave the file behind either.  zsh runs an
// "always" block also when interrupted and then goes on ending the line, so
// nothing else changes.  bash has no such block: while qd runs, a trap of
// the function's own takes the interrupt, so that the function goes on to
// remove the file; the user's trap is then put back and the interrupt sent
// again to the shell itself, which ends the line or runs that trap as it
// would have without ours.  With job control ("m" in $-) only qd gets the
// signal and ends with 130, and bash would have ended the line itself
// unless the user has a trap: the function does the same.
//
// When the last argument is a drive path and those before it are initials,
// the function runs qd with the last one alone: that is what the line
// holds after a match of the completion replaced the last initial.  (qd
// itself finds nothing for such a line: a search term holds no '/'.)
// The completion functions hand the words typed so far to "qdres complete"
// (complete.cpp) and offer what it prints.
//
// qd is a plain function, one simple command wherever it stands
// ("false && qd x", pipelines, "!", "time").  bash has no way to switch
// globbing off for one command without putting "set -f" before it in the
// same list, which an alias would have to do, and such an alias breaks
// "a || qd x"; so in bash a wildcard argument is quoted, as in fish, or
// left unquoted when it matches no file, since bash then passes it as
// typed.  An alias left by an earlier version of these lines is removed.
// In zsh the precommand noglob switches globbing off for the one command;
// "noglob qd" is still one simple command.
//
// fish expands wildcards before any function sees them and cannot be told
// not to: there "wg*" must be quoted.  read -z takes the name up to its NUL.
// Ctrl-C while qd runs cancels the rest of the function, and fish has no
// block that runs all the same: the file's name is kept in a global, and
// the next prompt (or the shell's exit) removes a file so left.

void replaceAll(std::string &text, const std::string &from, const std::string &to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

int init(const char *shell, const char *file, const char *argv0) {
    const char *code;
    bool fish = false;
    if (strcmp(shell, "bash") == 0) {
        code = qdBashCode;
    } else if (strcmp(shell, "zsh") == 0) {
        code = qdZshCode;
    } else if (strcmp(shell, "fish") == 0) {
        code = qdFishCode;
        fish = true;
    } else {
        fprintf(stderr, "qdres: unknown shell '%s'; SHELL is bash, zsh or fish.\n",
                shell);
        return QDRES_USAGE;
    }
    if (file) {
        if (const char *why = badFileName(file)) {
            fprintf(stderr, "qdres: the structure file name %s %s.\n", file, why);
            return QDRES_USAGE;
        }
    }
    std::string self = selfPath(argv0);
    std::string qdres = self.empty() ? "qdres" : self;
    std::string qd = "qd";
    if (!self.empty()) {
        qd = self.substr(0, self.rfind('/') + 1) + "qd";
        if (access(qd.c_str(), X_OK) != 0)
            fprintf(stderr, "qdres: warning: there is no program %s beside qdres.\n", qd.c_str());
    }
    std::string text = code;
    // "command" keeps a function or alias of the same name out of the way.
    replaceAll(text, "@QDRES@", self.empty() ? "command qdres" : (fish ? fishQuote(qdres) : shQuote(qdres)));
    replaceAll(text, "@QD@", self.empty() ? "command qd" : (fish ? fishQuote(qd) : shQuote(qd)));
    replaceAll(text, "@FILE@", file ? (fish ? fishQuote(file) : shQuote(file)) + " " : std::string());
    fputs(text.c_str(), stdout);
    return QDRES_DONE;
}

bool is(const char *arg, const char *a, const char *b = 0, const char *c = 0) {
    return strcmp(arg, a) == 0 || (b && strcmp(arg, b) == 0) || (c && strcmp(arg, c) == 0);
}

int badUsage() {
    fputs(usage, stderr);
    return QDRES_USAGE;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 2 && (is(argv[1], "--help", "-h", "/?") || is(argv[1], "-?", "/h", "/H"))) {
        fputs(usage, stdout);
        return QDRES_DONE;
    }
    // Every other run reads the settings, as qd does, so that a bad line is
    // told the first time the shell's start-up line runs.
    if (int code = hostReadSettings("qdres")) return code;
    if (argc >= 2 && strcmp(argv[1], "complete") == 0) return hostComplete(argc - 2, argv + 2);
    if (argc >= 2 && strcmp(argv[1], "init") == 0) {
        if (argc != 3 && argc != 4) {
            fprintf(stderr,
                    "qdres: usage: qdres init SHELL [FILE], where SHELL is bash, zsh or fish.\n");
            return QDRES_USAGE;
        }
        return init(argv[2], argc == 4 ? argv[3] : 0, argv[0]);
    }
    if (argc > 2) return badUsage();
    if (argc == 1) return load(COMPANION_DEFAULT_FILE);
    const char *arg = argv[1];
    if (is(arg, "-u", "-U", "/u") || is(arg, "/U")) return unload();
    if (arg[0] == '-' || arg[0] == '/') return badUsage();
    return load(arg);
}
