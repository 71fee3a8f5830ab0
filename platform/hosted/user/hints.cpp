// Hints on standard error for what a new user meets first: a structure file
// that does not exist yet, a companion that is not loaded, a scan that left
// out directories too deep for DOS paths, a match of the database that is
// gone from the disk, and a search whose only match is where the user
// stands.  Standard output stays as the program writes it; the hints follow
// it, after the run.
//
// They are shown when standard error is a terminal, so scripts get none,
// and those about a scan also when it is not, so that a timer or cron job
// hears what its scan left out; QD_HINTS=1 shows them all anyway (tests, a
// log) and QD_HINTS=0 none.
//
// What a scan could not read is no hint but the scan's own report, told
// after every run that met it, as find tells it.
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "front/dispatch.h"

#include "include/exitcode.h"
#include "platform/hosted/host.h"
#include "platform/hosted/hostfs.h"
#include "platform/hosted/user/settings.h"

namespace host {

static bool enabled;
static std::string missingFile;  // DOS path of the last file open, when it found no file
static std::string scanned;  // letters of the drives scanned, in order
static long tooDeep;
static std::string firstTooDeep;  // host path of the first directory left out outside the trees below
static long inTrees;              // left out inside a tree named in generatedTrees
static std::map<std::string, long> trees;  // host path of such a tree -> directories left out in it
static std::vector<std::string> arguments;  // the run's arguments
static bool opened;               // a file was opened (a search reads the structure file)
static std::string failedChange;  // DOS path of the last change of directory that failed after it

// Directories a scan could not read: those the user may not read, and
// those the system failed on, with the first of each and its errno.
struct Unread {
    long count = 0;
    std::string first;
    int error = 0;
};
static Unread forbidden, failed;

void noteFileOpen(const char *dosPath, bool missing) {
    missingFile = missing ? dosPath : "";
    opened = true;
    failedChange.clear();
}

void noteChangeFailed(const char *dosPath) {
    if (opened) failedChange = dosPath;
}

// Names of folders that tools fill with trees of their own, deep and of no
// use to jump into: what most of a scan's too deep directories lie in, and
// what the prune setting is for.
static const char *const generatedTrees[] = {
    "node_modules", ".venv", "venv", ".tox", ".nox", "site-packages", "__pycache__", ".git",
    ".cache", ".npm", ".yarn", ".pnpm-store", "bower_components", ".cargo", ".rustup", "target",
    ".gradle", ".m2", ".terraform", ".next", ".nuxt", ".stack-work", "_build", "elm-stuff",
    "Pods", "DerivedData", ".mypy_cache", ".pytest_cache",
};

// The outermost folder of hostDir, below the drive's root, whose name is
// one of generatedTrees; "" when there is none.
static std::string generatedTreeOf(const std::string &root, const std::string &hostDir) {
    size_t at = root.size();
    while (at < hostDir.size()) {
        while (at < hostDir.size() && hostDir[at] == '/') at++;
        size_t end = hostDir.find('/', at);
        if (end == std::string::npos) end = hostDir.size();
        std::string name = hostDir.substr(at, end - at);
        for (const char *tree : generatedTrees)
            if (name == tree) return hostDir.substr(0, end);
        at = end;
    }
    return std::string();
}

void noteScan(int drive) {
    char letter = char('a' + drive);
    // Called at every directory of a walk, which stays on one drive.
    if (!scanned.empty() && scanned.back() == letter) return;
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
    std::string tree = generatedTreeOf(drives[drive].root, hostDir);
    if (!tree.empty()) {
        trees[tree]++;
        inTrees++;
    } else if (tooDeep++ == 0) {
        firstTooDeep = hostDir;
    }
}

void noteUnread(int, const std::string &hostDir, int err) {
    Unread &u = err == EACCES ? forbidden : failed;
    if (u.count++ == 0) {
        u.first = hostDir;
        u.error = err;
    }
}

}  // namespace host

using namespace host;

void hostHintsEnable(int argc, char **argv) {
    enabled = true;
    missingFile.clear();
    scanned.clear();
    tooDeep = 0;
    firstTooDeep.clear();
    inTrees = 0;
    trees.clear();
    arguments.assign(argv + 1, argv + argc);
    opened = false;
    failedChange.clear();
    forbidden = Unread();
    failed = Unread();
}

// aboutScan: the hint is about what a scan left out.
static bool wanted(bool aboutScan) {
    const char *v = hostSetting("hints");
    if (v && !strcmp(v, "0")) return false;
    if (v && !strcmp(v, "1")) return true;
    return aboutScan || isatty(2);
}

bool hostHintsWanted() { return enabled && wanted(false); }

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

// The settings file as the user writes its name ("~/.config/qd/config").
static std::string settingsFile() {
    std::string path = hostSettingsPath();
    const char *home = getenv("HOME");
    size_t n = home ? strlen(home) : 0;
    if (n > 1 && path.compare(0, n, home) == 0 && path[n] == '/') return "~" + path.substr(n);
    return path;
}

// How to make the setting key (QD_VARIABLE) hold value: the variable's
// when it is set, else the settings file's line.  The text ends where the
// command to run follows.
static std::string settingAdvice(const char *key, const char *variable, const std::string &value) {
    if (getenv(variable)) return std::string("set ") + variable + " to '" + value + "' and run";
    std::string line = std::string("\"") + key + " = " + value + "\"";
    int number = hostSettingLine(key);
    if (number) return "make line " + std::to_string(number) + " of " + settingsFile() + " " + line + " and run";
    return "add " + line + " to " + settingsFile() + " and run";
}

// A scan that left out directories too deep for DOS paths: the folders
// that tools make which hold them (with the prune line that leaves such
// trees out), and for the rest a drive rooted deeper.
static void deepHints() {
    long total = tooDeep + inTrees;
    // All of them elsewhere: the first one is named on the opening line.
    tell("qd: hint: the scan left out %ld director%s (and all below) whose DOS path would pass %d "
         "characters%s\n",
         total, total == 1 ? "y" : "ies", int(DOS_PATH_MAX), inTrees == 0 ? ", such as" : "");
    if (inTrees > 0) {
        std::vector<std::pair<long, std::string>> most;
        for (const auto &t : trees) most.push_back({-t.second, t.first});
        std::sort(most.begin(), most.end());
        tell("qd: hint: %ld of them lie%s in folders that tools fill:\n", inTrees, inTrees == 1 ? "s" : "");
        std::string names;
        for (size_t i = 0; i < most.size(); i++) {
            if (i < 3) tell("    %s (%ld)\n", most[i].second.c_str(), -most[i].first);
            std::string name = most[i].second.substr(most[i].second.rfind('/') + 1);
            if ((":" + names + ":").find(":" + name + ":") == std::string::npos)
                names += (names.empty() ? "" : ":") + name;
        }
        if (most.size() > 3) tell("    and %zu more\n", most.size() - 3);
        const char *now = hostSetting("prune");
        std::string value = now && *now ? std::string(now) + ":" + names : names;
        tell("qd: hint: to leave such trees out, %s qd @%s (README: \"Leaving trees out\")\n",
             settingAdvice("prune", "QD_PRUNE", value).c_str(), scanned.c_str());
    }
    if (tooDeep > 0) {
        char letter = freeLetter();
        std::string drive = std::string(1, letter) + "=" + parentOf(firstTooDeep);
        // Without a drive table drive C is the default one; a table that
        // named the new drive alone would lose it, so the advice spells C
        // out.
        const char *table = hostSetting("drives");
        std::string change;
        if (getenv("QD_DRIVES") && *table)
            change = "add " + drive + " to QD_DRIVES and run";
        else if (getenv("QD_DRIVES"))
            change = "set QD_DRIVES to \"C=" + drives[2].root + ";" + drive + "\" and run";
        else
            change = settingAdvice("drives", "QD_DRIVES",
                                   (table && *table ? std::string(table) : "C=" + drives[2].root) + ";" + drive);
        if (inTrees > 0) tell("qd: hint: %ld of them lie%s elsewhere, such as\n", tooDeep, tooDeep == 1 ? "s" : "");
        tell("    %s\n"
             "qd: hint: a drive rooted deeper reaches %s: %s qd @%s%c (README: \"Deep directories\")\n",
             firstTooDeep.c_str(), tooDeep == 1 ? "it" : "them",
             change.c_str(), scanned.c_str(), char(letter - 'A' + 'a'));
    }
}

// "c:/music/oldrec~1" for "C:\MUSIC\OLDREC~1": the short form qd's own
// messages show.
static std::string shownShort(const std::string &dosPath) {
    std::string shown = dosPath;
    for (char &c : shown) {
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        if (c == '\\') c = '/';
    }
    return shown;
}

// True when the run's arguments were search terms alone (the first maybe
// with a match number), as "qd music old" or "qd 2,bill".
static bool searchOnly() {
    if (arguments.empty()) return false;
    if (!plainTerm(withoutNumber(arguments[0]))) return false;
    for (size_t i = 1; i < arguments.size(); i++)
        if (!plainTerm(arguments[i])) return false;
    return true;
}

// The directories of the matches "qd 0,TERMS" lists, found in a child
// process of its own so that nothing the listing meets can change this
// run's exit code.  The child sends each path with a NUL after it.
static std::vector<std::string> matchedPaths() {
    std::vector<std::string> found;
    int fds[2];
    fflush(stdout);
    if (pipe(fds) != 0) return found;
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        int null = open("/dev/null", O_WRONLY);
        if (null >= 0) dup2(null, 2);
        hostLookOnly();
        std::string sent;
        for (const auto &match : listedMatches(arguments)) sent += match.second + '\0';
        for (size_t at = 0; at < sent.size();) {
            ssize_t n = write(fds[1], sent.data() + at, sent.size() - at);
            if (n <= 0) break;
            at += size_t(n);
        }
        _exit(0);
    }
    close(fds[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; pid > 0 && (n = read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
    close(fds[0]);
    if (pid > 0) waitpid(pid, nullptr, 0);
    for (size_t at = 0, end; (end = text.find('\0', at)) != std::string::npos; at = end + 1)
        found.push_back(text.substr(at, end - at));
    return found;
}

// A search whose match is gone from the disk (the database is older than
// the disk), or whose only match is the directory the run started in.
static void searchHints() {
    if (!searchOnly()) return;
    if (!failedChange.empty()) {
        // A '+' below the root merges and keeps entries of directories that
        // are gone; one of the root scans the drive's section afresh.
        char drive = failedChange[1] == ':' ? char(failedChange[0] | 0x20) : char('a' + currentDrive);
        tell("qd: hint: the database is out of date: %s is no longer on the disk; qd +%c:/ rescans "
             "drive %c, qd @ every drive\n",
             shownShort(failedChange).c_str(), drive, char(drive - 'a' + 'A'));
        return;
    }
    std::vector<std::string> matches = matchedPaths();
    if (matches.size() != 1) return;
    Resolved r;
    const Drive &here = drives[currentDrive];
    if (resolve(matches[0].c_str(), false, true, r) != 0 || r.drive != currentDrive ||
        hostPath(drives[r.drive], r.dir) != hostPath(here, here.cwd))
        return;
    tell("qd: hint: the only match, %s, is the directory you are in\n", matches[0].c_str());
}

// What the scans of the run could not read.
static void tellUnread() {
    if (failed.count)
        tell("qd: the scan could not read %ld director%s (%s), such as\n    %s\n", failed.count,
             failed.count == 1 ? "y" : "ies", strerror(failed.error), failed.first.c_str());
    if (forbidden.count)
        tell("qd: the scan left out %ld director%s that may not be read, such as\n    %s\n",
             forbidden.count, forbidden.count == 1 ? "y" : "ies", forbidden.first.c_str());
}

void hostHints(int code) {
    if (!enabled) return;
    enabled = false;
    fflush(stdout);
    tellUnread();
    bool others = wanted(false);
    if (code == EXIT_NO_RESIDENT && others) {
        std::string qdres, line, file;
        initLine(qdres, line, file);
        tell(                "qd: hint: load the companion with: %s\n"
                "qd: hint: to load it in every new shell and let qd move the shell, add this line to %s:\n"
                "    %s\n",
                qdres.c_str(), file.c_str(), line.c_str());
    }
    if (code == EXIT_STRUCTURE_FILE && !missingFile.empty() && others) {
        tell(                "qd: hint: %s does not exist yet; scan your drives to create it: qd %s@%s\n",
                missingFile.c_str(), extensionArgument(missingFile).c_str(),
                scannableDrives().c_str());
    }
    if (deepMatchHinted() && others) {
        std::string settings = hostSettingsPath();
        std::string where = settings.empty() ? "" : "put match = deep in " + settings + " or ";
        tell("qd: hint: these names match directories with others between them; to find such"
             " matches too, %sset QD_MATCH=deep\n",
             where.c_str());
    }
    if (tooDeep + inTrees > 0 && wanted(true)) deepHints();
    if (code == EXIT_NOT_REACHED && others) searchHints();
}
