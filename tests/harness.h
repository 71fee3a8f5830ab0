// A sandbox for end-to-end runs of the real binaries: temporary host
// folders as drives, a private runtime directory, and QD_CDFILE.
//
//     Sandbox box;
//     box.drive('C');                  // folder <root>/C as drive C
//     box.drive('D', "short");         // with flags
//     box.mkdirs('C', "UTIL/BIN");
//     box.qdres({"C:\\QDDIRS.DAT"});
//     Run r = box.qd({"w", "g"});       // started in C:'s root
//     EXPECT_EQ(r.out, "...");  EXPECT_EQ(r.code, 0);
//     EXPECT_EQ(box.cwd(), box.host('C', "UTIL/BIN"));  // where the shell goes
#ifndef QD_TESTS_HARNESS_H
#define QD_TESTS_HARNESS_H

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/hosted/host.h"  // the resident file's slots

#ifndef QD_BINARY
#define QD_BINARY "qd"
#endif
#ifndef QDRES_BINARY
#define QDRES_BINARY "qdres"
#endif

// Runs f with this process, and what it starts meanwhile, allowed on the
// first of its CPUs only; false when the affinity could not be set.
inline bool onOneCpu(const std::function<void()> &f) {
    cpu_set_t all, one;
    if (sched_getaffinity(0, sizeof all, &all) != 0) return false;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; cpu++)
        if (CPU_ISSET(cpu, &all)) {
            CPU_SET(cpu, &one);
            break;
        }
    if (sched_setaffinity(0, sizeof one, &one) != 0) return false;
    f();
    return sched_setaffinity(0, sizeof all, &all) == 0;
}

// The lock file that the hosted writers of a structure file keep beside it
// in a directory of the user's own.  A test that compares what a command
// left on a drive with what was there before, or with what DOS leaves,
// leaves it out.
const char WRITERS_LOCK[] = ".qd.lock";

// A user and group number that no account has: a test run as root acts as
// another user with it (files given to it, a process that takes it)
// without adding an account to the machine.
inline unsigned unusedId() {
    for (unsigned id = 61000; id < 65000; id++)
        if (!getpwuid(id) && !getgrgid(id)) return id;
    throw std::runtime_error("no unused user id");
}

// The hosted build's path limit (platform_limits.h): the longest short path
// of a current directory, 63 characters on DOS.
const size_t PATH_LIMIT = PLATFORM_DIR_MAX;
// How many levels of 8-character names fit it: their short path is 9 n - 1
// characters long (seven, 62 characters, for DOS's 63).
const int FIT_LEVELS = int(PATH_LIMIT + 1) / 9;
// count levels of 8-character names, stem (5 characters) and a number of
// three digits from first on, joined by '/': "LEVEL000/LEVEL001".
inline std::string levelNames(int count, const std::string &stem = "LEVEL", int first = 0) {
    std::string path;
    for (int i = 0; i < count; i++) {
        char name[16];
        snprintf(name, sizeof name, "%s%03d", stem.c_str(), (first + i) % 1000);
        path += (i ? "/" : "") + std::string(name);
    }
    return path;
}

struct RunResult {
    int code = -1;
    std::string out;
    std::string err;
};
// Outside a fixture "Run" reads well; inside TEST_F it names gtest's own
// Test::Run, so there write RunResult (or auto).
typedef RunResult Run;

inline std::string readWhole(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void writeWhole(const std::string &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

inline bool exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

inline bool isDir(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// In a child process: the working directory, then program with args and
// exactly the environment env.
[[noreturn]] inline void execProgram(const std::string &program,
                                     const std::vector<std::string> &args,
                                     const std::map<std::string, std::string> &env,
                                     const std::string &cwd) {
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    std::vector<std::string> envStrings;
    for (auto &kv : env) envStrings.push_back(kv.first + "=" + kv.second);
    std::vector<char *> envp, argv;
    for (auto &s : envStrings) envp.push_back(const_cast<char *>(s.c_str()));
    envp.push_back(nullptr);
    argv.push_back(const_cast<char *>(program.c_str()));
    for (auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
}

// The exit code of a finished child, or 128 + the signal that ended it.
inline int waitProgram(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Starts program as runProgram does but returns at once; its output goes to
// outPath (standard output) and errPath (standard error), or is dropped when
// they are empty.
inline pid_t startProgram(const std::string &program, const std::vector<std::string> &args,
                          const std::map<std::string, std::string> &env, const std::string &cwd,
                          const std::string &outPath = "", const std::string &errPath = "") {
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        int o = open(outPath.empty() ? "/dev/null" : outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int e = open(errPath.empty() ? "/dev/null" : errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int n = open("/dev/null", O_RDONLY);
        dup2(o, 1);
        dup2(e, 2);
        dup2(n, 0);
        execProgram(program, args, env, cwd);
    }
    return pid;
}

// Runs program with args and the given environment and working directory;
// captures both output streams.  No shell is involved.
inline Run runProgram(const std::string &program, const std::vector<std::string> &args,
                      const std::map<std::string, std::string> &env, const std::string &cwd,
                      const std::string &scratch) {
    std::string outPath = scratch + "/.stdout", errPath = scratch + "/.stderr";
    pid_t pid = startProgram(program, args, env, cwd, outPath, errPath);
    Run r;
    r.code = waitProgram(pid);
    r.out = readWhole(outPath);
    r.err = readWhole(errPath);
    return r;
}

// Where the shell of that name is installed, or "" when it is not.
inline std::string shellPath(const std::string &name) {
    for (const char *dir : {"/usr/bin/", "/bin/", "/usr/local/bin/"}) {
        std::string path = dir + name;
        if (access(path.c_str(), X_OK) == 0) return path;
    }
    return std::string();
}

// s in single quotes for bash, zsh and sh, a quote inside it as '\''.
inline std::string quoted(const std::string &s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

class Sandbox {
public:
    std::string root;     // everything lives below here
    std::string runtime;  // QD_RUNTIME_DIR
    std::string cdfile;   // QD_CDFILE
    std::string drives;   // QD_DRIVES
    std::map<std::string, std::string> extraEnv;
    // Variables left out of the environment unless extraEnv gives them (a
    // run that takes its drives from the settings file, not QD_DRIVES).
    std::vector<std::string> unsetEnv;
    // The working directory of the next runs; empty: the root of the first
    // drive added, or root when there is none.
    std::string workdir;

    Sandbox() {
        char templ[] = "/tmp/qdtest.XXXXXX";
        if (!mkdtemp(templ)) throw std::runtime_error("mkdtemp failed");
        root = templ;
        runtime = root + "/.runtime";
        cdfile = root + "/.cdfile";
        mkdir(runtime.c_str(), 0700);
    }
    ~Sandbox() {
        if (getenv("QD_KEEP_SANDBOX")) return;
        std::string cmd = "chmod -R u+rwx '" + root + "' 2>/dev/null; rm -rf '" + root + "'";
        if (system(cmd.c_str()) != 0) {
        }
    }
    Sandbox(const Sandbox &) = delete;
    Sandbox &operator=(const Sandbox &) = delete;

    // Adds drive letter as the folder <root>/<letter> with optional flags
    // ("short", "nodisk", "readonly", "short,readonly").  Returns its folder.
    std::string drive(char letter, const std::string &flags = "") {
        std::string dir = root + "/" + std::string(1, letter);
        bool nodisk = flags.find("nodisk") != std::string::npos;
        if (!nodisk) mkdir(dir.c_str(), 0755);
        if (!drives.empty()) drives += ";";
        drives += std::string(1, letter) + "=" + (nodisk ? "" : dir);
        if (!flags.empty()) drives += "," + flags;
        if (firstDrive.empty() && !nodisk) firstDrive = dir;
        return dir;
    }

    // The host path of path (with '/' separators) below drive letter.
    std::string host(char letter, const std::string &path = "") const {
        std::string dir = root + "/" + std::string(1, letter);
        return path.empty() ? dir : dir + "/" + path;
    }

    // In the process itself: a scenario may make ten thousand of them.
    void mkdirs(char letter, const std::string &path) {
        std::error_code error;
        std::filesystem::create_directories(host(letter, path), error);
        if (error) throw std::runtime_error("mkdir failed: " + path);
    }
    void file(char letter, const std::string &path, const std::string &bytes = "") {
        writeWhole(host(letter, path), bytes);
    }

    std::map<std::string, std::string> environment() const {
        std::map<std::string, std::string> env;
        env["PATH"] = "/usr/bin:/bin";
        env["HOME"] = root;
        env["QD_RUNTIME_DIR"] = runtime;
        env["QD_CDFILE"] = cdfile;
        env["QD_DRIVES"] = drives;
        // A sanitizer build's settings reach the programs under test too.
        for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"})
            if (const char *value = getenv(name)) env[name] = value;
        for (const std::string &name : unsetEnv) env.erase(name);
        for (auto &kv : extraEnv) env[kv.first] = kv.second;
        return env;
    }

    std::string where() const {
        if (!workdir.empty()) return workdir;
        return firstDrive.empty() ? root : firstDrive;
    }

    // Runs qd in where() (or in cwd when given).
    Run qd(const std::vector<std::string> &args, const std::string &cwd = "") {
        unlink(cdfile.c_str());
        lastRunDir = cwd.empty() ? where() : cwd;
        return runProgram(QD_BINARY, args, environment(), lastRunDir, root);
    }
    // Starts qd in where() (or in cwd) without waiting; its output is dropped.
    pid_t startQd(const std::vector<std::string> &args, const std::string &cwd = "") const {
        return startProgram(QD_BINARY, args, environment(), cwd.empty() ? where() : cwd);
    }
    Run qdres(const std::vector<std::string> &args, const std::string &cwd = "") {
        return runProgram(QDRES_BINARY, args, environment(), cwd.empty() ? where() : cwd, root);
    }

    // Where a shell following the last qd run stands: the directory it
    // wrote to QD_CDFILE (ended by a NUL), or the directory it ran in when
    // it wrote none (it made no move).
    std::string cwd() const {
        std::string s = readWhole(cdfile);
        if (s.empty()) return lastRunDir;
        if (s.back() == '\0') s.pop_back();
        return s;
    }

    // The resident memory file's bytes (empty when there is none).
    std::string resident() const { return readWhole(runtime + "/resident"); }
    // One slot's area: offset within slot 'mux', count bytes.
    std::string residentBytes(int mux, int offset, int count) const {
        std::string r = resident();
        size_t at = size_t(mux) * RESIDENT_SLOT_SIZE + size_t(offset);
        if (r.size() < at + count) return std::string();
        return r.substr(at, count);
    }
    std::string slot(int mux) const { return residentBytes(mux, 0, RESIDENT_SLOT_SIZE); }
    // Writes bytes into the resident file at slot mux, offset; the file is
    // grown to its full size with zeros first.
    void plantResident(int mux, int offset, const std::string &bytes) {
        std::string r = resident();
        const size_t full = size_t(RESIDENT_SLOTS) * RESIDENT_SLOT_SIZE;
        if (r.size() < full) r.resize(full, '\0');
        r.replace(size_t(mux) * RESIDENT_SLOT_SIZE + size_t(offset), bytes.size(), bytes);
        std::string path = runtime + "/resident";
        writeWhole(path, r);
        chmod(path.c_str(), 0600);
    }

private:
    std::string lastRunDir;
    std::string firstDrive;
};

#endif
