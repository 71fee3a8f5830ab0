// Hints on standard error for what a new user meets first: a structure file
// that does not exist yet, a companion that is not loaded, and a scan that
// left out directories too deep for DOS paths.  Standard output stays as
// the program writes it; the hints follow it, after the run.
//
// They are shown when standard error is a terminal, so scripts and cron
// jobs that collect it get none; QD_HINTS=1 shows them anyway (tests, a
// log) and QD_HINTS=0 never.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "include/exitcode.h"
#include "platform/hosted/host.h"
#include "platform/hosted/hostfs.h"
#include "platform/hosted/settings.h"

namespace host {

static bool enabled;
static std::string missingFile;  // DOS path of the last file open, when it found no file
static std::string scanned;  // letters of the drives scanned, in order
static long tooDeep;
static std::string firstTooDeep;  // host path of the first directory left out

void noteFileOpen(const char *dosPath, bool missing) { missingFile = missing ? dosPath : ""; }

void noteScan(int drive) {
    char letter = char('a' + drive);
    if (scanned.find(letter) == std::string::npos) scanned += letter;
}

// A directory below another drive's deeper root is reached through that
// drive (the user followed the hint), so it is not counted.
void noteTooDeep(int drive, const std::string &hostDir) {
    if (scanned.empty()) return;
    for (int i = 0; i < 26; i++) {
        const std::string &root = drives[i].root;
        if (i == drive || unavailable(drives[i]) || root.size() <= drives[drive].root.size()) continue;
        if (hostDir.compare(0, root.size(), root) == 0 &&
            (hostDir.size() == root.size() || hostDir[root.size()] == '/' || root == "/"))
            return;
    }
    if (tooDeep++ == 0) firstTooDeep = hostDir;
}

}  // namespace host

using namespace host;

void hostHintsEnable() {
    enabled = true;
    missingFile.clear();
    scanned.clear();
    tooDeep = 0;
    firstTooDeep.clear();
}

static bool wanted() {
    const char *v = hostSetting("hints");
    if (v && !strcmp(v, "0")) return false;
    if (v && !strcmp(v, "1")) return true;
    return isatty(2);
}

// How the user's shell names the qdres beside this qd: "qdres" when PATH
// finds that one, else its full path (quoted where the shell needs it), so
// that the command shown works when typed, as the one scripts/install
// prints does.
static std::string qdresCommand(bool fish) {
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "qdres";
    std::string beside(self, size_t(n));
    beside = beside.substr(0, beside.rfind('/') + 1) + "qdres";
    struct stat own, found;
    if (stat(beside.c_str(), &own) != 0 || access(beside.c_str(), X_OK) != 0) return "qdres";
    const char *path = getenv("PATH");
    std::string dirs = path ? path : "";
    for (size_t start = 0; path && start <= dirs.size();) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string dir = dirs.substr(start, end - start);
        std::string candidate = (dir.empty() ? std::string(".") : dir) + "/qdres";
        if (access(candidate.c_str(), X_OK) == 0 && stat(candidate.c_str(), &found) == 0) {
            if (found.st_dev == own.st_dev && found.st_ino == own.st_ino) return "qdres";
            break;  // another qdres comes first
        }
        start = end + 1;
    }
    if (beside.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                 "0123456789/._+-,:=@%") == std::string::npos)
        return beside;
    // Single quotes keep every byte; a quote (and in fish a backslash) is
    // escaped.
    std::string quoted = "'";
    for (char c : beside) {
        if (c == '\'' && !fish) quoted += "'\\''";
        else quoted += (c == '\'' || (fish && c == '\\')) ? std::string("\\") + c : std::string(1, c);
    }
    return quoted + "'";
}

// The command that loads the companion, the line that loads it and the
// shell function in the user's shell, and the file that line belongs in.
static void initLine(std::string &qdres, std::string &line, std::string &file) {
    const char *shell = getenv("SHELL");
    const char *base = shell ? strrchr(shell, '/') : nullptr;
    std::string name = base ? base + 1 : shell ? shell : "";
    qdres = qdresCommand(name == "fish");
    if (name == "fish") {
        line = qdres + " init fish | source";
        file = "~/.config/fish/config.fish";
    } else if (name == "zsh") {
        line = "eval \"$(" + qdres + " init zsh)\"";
        file = "~/.zshrc";
    } else {
        line = "eval \"$(" + qdres + " init bash)\"";
        file = "~/.bashrc";
    }
}

// The letters of the drives a scan can read, for "qd @cd".
static std::string scannableDrives() {
    std::string letters;
    for (int i = 0; i < 26; i++)
        if (!unavailable(drives[i])) letters += char('a' + i);
    return letters.empty() ? "c" : letters;
}

// A letter for a new drive: the first free one from D on.
static char freeLetter() {
    for (int i = 3; i < 26; i++)
        if (!drives[i].present) return char('A' + i);
    return 'D';
}

static std::string parentOf(const std::string &path) {
    size_t slash = path.rfind('/');
    return slash == 0 ? "/" : slash == std::string::npos ? path : path.substr(0, slash);
}

// The '#' argument that selects the missing file's extension for the
// scan, when it is not the default "dat" (qd '#x' w g met a missing QDDIRS.X).
static std::string extensionArgument(const std::string &dosPath) {
    size_t dot = dosPath.rfind('.');
    if (dot == std::string::npos || dosPath.find_first_of("\\/", dot) != std::string::npos) return "";
    std::string ext = dosPath.substr(dot + 1);
    for (char &c : ext)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return ext == "dat" ? "" : "'#" + ext + "' ";
}

// A hint may quote a directory's name, which may hold any byte: written
// through hostWrite, its control characters reach a terminal escaped.
__attribute__((format(printf, 1, 2))) static void tell(const char *format, ...) {
    va_list args;
    va_start(args, format);
    char *text = 0;
    int n = vasprintf(&text, format, args);
    va_end(args);
    if (n < 0) return;
    hostWrite(stderr, text, size_t(n));
    free(text);
}

void hostHints(int code) {
    if (!enabled) return;
    enabled = false;
    if (!wanted()) return;
    fflush(stdout);
    if (code == EXIT_NO_RESIDENT) {
        std::string qdres, line, file;
        initLine(qdres, line, file);
        tell(                "qd: hint: load the companion with: %s\n"
                "qd: hint: to load it in every new shell and let qd move the shell, add this line to %s:\n"
                "    %s\n",
                qdres.c_str(), file.c_str(), line.c_str());
    }
    if (code == EXIT_STRUCTURE_FILE && !missingFile.empty()) {
        tell(                "qd: hint: %s does not exist yet; scan your drives to create it: qd %s@%s\n",
                missingFile.c_str(), extensionArgument(missingFile).c_str(),
                scannableDrives().c_str());
    }
    if (tooDeep > 0) {
        char letter = freeLetter();
        std::string drive = std::string(1, letter) + "=" + parentOf(firstTooDeep);
        // Without QD_DRIVES drive C is the default one; a table that named
        // the new drive alone would lose it, so the advice spells C out.
        const char *table = getenv("QD_DRIVES");
        std::string change = table && *table ? "add " + drive + " to QD_DRIVES"
                                             : "set QD_DRIVES to \"C=" + drives[2].root + ";" + drive + "\"";
        tell(                "qd: hint: the scan left out %ld director%s (and all below) whose DOS path would"
                " pass 63 characters, such as\n"
                "    %s\n"
                "qd: hint: a drive rooted deeper reaches %s: %s and run"
                " qd @%s%c (README: \"Deep directories\")\n",
                tooDeep, tooDeep == 1 ? "y" : "ies", firstTooDeep.c_str(), tooDeep == 1 ? "it" : "them",
                change.c_str(), scanned.c_str(), char(letter - 'A' + 'a'));
    }
}
