// Sessions: a companion memory and a drive state for each shell.
//
// Each DOS window of Windows 95 had a memory and a current directory of
// its own.  Here the shell code of "qdres init" exports QD_SESSION, the
// interactive shell's process id, and every run below that shell keeps its
// resident file and state in a directory of its own below the runtime
// directory: "session-PID-START", START being the process's start time in
// clock ticks since boot (from /proc), so that a process id that a later
// shell gets again names another session.  A session whose shell is gone
// is removed when the next session begins.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/hosted/host.h"

namespace {

const char prefix[] = "session-";

// The process's start time as /proc/PID/stat gives it (field 22), or ""
// when the process does not exist.
std::string startTime(const std::string &pid) {
    std::string path = "/proc/" + pid + "/stat";
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::string();
    char buf[1024];
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) return std::string();
    buf[n] = '\0';
    // The command name (field 2) is in parentheses and may hold anything,
    // a ')' too: the fields after it start behind the last ')'.
    const char *p = strrchr(buf, ')');
    if (!p) return std::string();
    p++;
    for (int field = 3; field < 22; field++) {
        while (*p == ' ') p++;
        while (*p && *p != ' ') p++;
    }
    while (*p == ' ') p++;
    const char *end = p;
    while (*end >= '0' && *end <= '9') end++;
    return std::string(p, size_t(end - p));
}

bool allDigits(const char *s) {
    if (!*s) return false;
    for (; *s; s++)
        if (*s < '0' || *s > '9') return false;
    return true;
}

// The process id and start time of a session directory's name, false when
// the name is no session's.
bool parseName(const char *name, std::string &pid, std::string &start) {
    if (strncmp(name, prefix, sizeof prefix - 1) != 0) return false;
    std::string rest = name + sizeof prefix - 1;
    size_t dash = rest.find('-');
    if (dash == std::string::npos) return false;
    pid = rest.substr(0, dash);
    start = rest.substr(dash + 1);
    return allDigits(pid.c_str()) && allDigits(start.c_str());
}

// Empties and removes one ended session's directory: the files in it, never
// through a link and never below it (a session holds no directories; one
// that does is left as it is).
void removeSession(int baseFd, const char *name) {
    int fd = openat(baseFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_uid != geteuid()) {
        close(fd);
        return;
    }
    DIR *dir = fdopendir(fd);
    if (!dir) {
        close(fd);
        return;
    }
    while (struct dirent *e = readdir(dir)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        struct stat es;
        if (fstatat(fd, e->d_name, &es, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(es.st_mode))
            unlinkat(fd, e->d_name, 0);
    }
    closedir(dir);
    unlinkat(baseFd, name, AT_REMOVEDIR);
}

}  // namespace

std::string hostSessionName() {
    const char *pid = getenv("QD_SESSION");
    if (!pid || !allDigits(pid) || strlen(pid) > 10) return std::string();
    std::string start = startTime(pid);
    if (start.empty()) return std::string();
    return prefix + std::string(pid) + "-" + start;
}

void hostRemoveEndedSessions(const std::string &base) {
    int baseFd = open(base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (baseFd < 0) return;
    DIR *dir = fdopendir(dup(baseFd));
    if (dir) {
        while (struct dirent *e = readdir(dir)) {
            std::string pid, start;
            if (!parseName(e->d_name, pid, start)) continue;
            if (startTime(pid) == start) continue;  // its shell still runs
            removeSession(baseFd, e->d_name);
        }
        closedir(dir);
    }
    close(baseFd);
}
