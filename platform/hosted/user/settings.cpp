// The settings file (settings.h): read whole at the start of every run,
// checked line by line, and asked by key.
#include "platform/hosted/user/settings.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "include/exitcode.h"
#include "platform/hosted/hostfs.h"

namespace {

// Why value is not one the key takes, or 0.
typedef const char *(*Check)(const std::string &value, const std::string &source);

const char *anyValue(const std::string &, const std::string &) { return 0; }

const char *hintsValue(const std::string &value, const std::string &) {
    return value == "0" || value == "1" ? 0 : "takes 0 (never) or 1 (always)";
}

const char *matchValue(const std::string &value, const std::string &) {
    return value.empty() || value == "deep" || value == "consecutive"
               ? 0
               : "takes deep or consecutive";
}

// The drive table's own check prints its message, naming the entry.
const char *drivesValue(const std::string &value, const std::string &source) {
    return host::checkDriveTable(value.c_str(), source) == 0 ? 0 : "";
}

struct Key {
    const char *name;
    const char *variable;
    Check check;
};

const Key keys[] = {
    {"drives", "QD_DRIVES", drivesValue},
    {"prune", "QD_PRUNE", anyValue},
    {"match", "QD_MATCH", matchValue},
    {"hints", "QD_HINTS", hintsValue},
};
enum { KEY_COUNT = sizeof keys / sizeof keys[0] };

// What the file said: a value and its line for each key, line 0 when the
// file does not give the key.
std::string values[KEY_COUNT];
int lines[KEY_COUNT];
std::string path;

const Key *keyNamed(const char *name, int *index) {
    for (int i = 0; i < KEY_COUNT; i++)
        if (strcmp(keys[i].name, name) == 0) {
            *index = i;
            return &keys[i];
        }
    return 0;
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string trimmed(const std::string &s) {
    size_t start = 0, end = s.size();
    while (start < end && blank(s[start])) start++;
    while (end > start && blank(s[end - 1])) end--;
    return s.substr(start, end - start);
}

std::string where(int line) { return path + ":" + std::to_string(line); }

int bad(const char *program, int line, const std::string &why) {
    fprintf(stderr, "%s: %s: %s; nothing was done.\n", program, where(line).c_str(), why.c_str());
    return EXIT_UNSAFE;
}

// The file's bytes, or an errno: a settings file is small and regular, so
// anything else (a FIFO that would block, a directory, a device) is refused.
int readFile(std::string &text) {
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno;
    struct stat st;
    int error = 0;
    if (fstat(fd, &st) != 0) error = errno;
    else if (!S_ISREG(st.st_mode)) error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    else if (st.st_size > 1 << 20) error = EFBIG;
    char buf[4096];
    ssize_t n;
    while (!error && (n = read(fd, buf, sizeof buf)) != 0) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) error = errno;
        else text.append(buf, size_t(n));
        if (text.size() > 1 << 20) error = EFBIG;
    }
    close(fd);
    return error;
}

}  // namespace

std::string hostSettingsPath() {
    const char *config = getenv("XDG_CONFIG_HOME");
    if (config && config[0] == '/') return std::string(config) + "/qd/config";
    const char *home = getenv("HOME");
    if (home && home[0] == '/') return std::string(home) + "/.config/qd/config";
    return std::string();
}

int hostReadSettings(const char *program) {
    for (int i = 0; i < KEY_COUNT; i++) {
        values[i].clear();
        lines[i] = 0;
    }
    path = hostSettingsPath();
    if (path.empty()) return 0;
    std::string text;
    if (int error = readFile(text)) {
        // A file that is not there, or that this user cannot even look up
        // (a HOME of another user's), gives no settings; one that is there
        // and cannot be read stops the run.
        struct stat st;
        if (error == ENOENT || error == ENOTDIR || stat(path.c_str(), &st) != 0) return 0;
        fprintf(stderr, "%s: the settings file %s cannot be read: %s; nothing was done.\n",
                program, path.c_str(), strerror(error));
        return EXIT_UNSAFE;
    }
    int number = 0;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = trimmed(text.substr(start, end - start));
        start = end + 1;
        number++;
        if (line.empty() || line[0] == '#') continue;
        size_t equals = line.find('=');
        if (equals == std::string::npos)
            return bad(program, number, "expected key = value, found \"" + line + "\"");
        std::string name = trimmed(line.substr(0, equals));
        std::string value = trimmed(line.substr(equals + 1));
        int index;
        const Key *key = keyNamed(name.c_str(), &index);
        if (!key)
            return bad(program, number,
                       "unknown setting \"" + name + "\" (known: drives, prune, match, hints)");
        if (lines[index])
            return bad(program, number,
                       name + " is given twice (first on line " + std::to_string(lines[index]) + ")");
        if (const char *why = key->check(value, where(number) + ": " + name)) {
            if (!*why) return EXIT_UNSAFE;  // the check told it
            return bad(program, number, name + " " + why + ", not \"" + value + "\"");
        }
        values[index] = value;
        lines[index] = number;
    }
    return 0;
}

const char *hostSetting(const char *name) {
    int index;
    const Key *key = keyNamed(name, &index);
    if (!key) return 0;
    if (const char *value = getenv(key->variable)) return value;
    return lines[index] ? values[index].c_str() : 0;
}

std::string hostSettingSource(const char *name) {
    int index;
    const Key *key = keyNamed(name, &index);
    if (!key) return name;
    if (getenv(key->variable) || !lines[index]) return key->variable;
    return where(lines[index]) + ": " + name;
}

int hostSettingLine(const char *name) {
    int index;
    return keyNamed(name, &index) ? lines[index] : 0;
}
