// A libFuzzer target for the structure file's readers and its update: the
// search, the check of a temporary file, and the section update (merge,
// copy in front, shifted copy behind) over damaged files.  Built with
// address and undefined-behaviour sanitizers (QD_FUZZ=ON).
//
// The input is a structure file: the raw bytes when its first byte is odd,
// otherwise a list of patches to a well-formed file of three sections, so
// that most runs get deep into a file that is almost right.
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "include/qd.h"
#include "platform/hosted/host.h"
#include "structure/format.h"
#include "structure/replace.h"
#include "structure/search.h"
#include "structure/update.h"

namespace {

std::string root;

void makeDir(const std::string &path) { mkdir(path.c_str(), 0755); }

void writeFile(const std::string &path, const uint8_t *data, size_t size) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) abort();
    if (size && write(fd, data, size) != ssize_t(size)) abort();
    close(fd);
}

void put32(std::string &s, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) s[at + i] = char(v >> (8 * i));
}

// Three sections, B, C and D, each with entries in entry order and its
// letter index.
std::string wellFormed() {
    const std::vector<std::vector<std::string>> entries = {
        {"1994", "ANY", "BOOKS", "OLD/BOOKS"},
        {"_TMP", "BIN/UTIL", "DOS", "SUB/WORK", "UTIL", "WORK", "X/WORK"},
        {"GAMES", "WG/GAMES", "ZZ"},
    };
    std::string f;
    const char drives[] = "BCD";
    for (size_t s = 0; s < entries.size(); s++) {
        size_t start = f.size();
        f += drives[s];
        f += std::string(108, '\0');
        char previous = 0;
        for (const std::string &e : entries[s]) {
            if (e[0] >= 'A' && e[0] <= 'Z' && e[0] != previous) put32(f, start + 5 + 4 * (e[0] - 'A'), uint32_t(f.size()));
            previous = e[0];
            f += e + "\n";
        }
        f += "\n";
        put32(f, start + 1, s + 1 < entries.size() ? uint32_t(f.size()) : 0);
    }
    return f;
}

std::string fileFrom(const uint8_t *data, size_t size) {
    if (size > 0 && (data[0] & 1)) return std::string((const char *)data + 1, size - 1);
    std::string f = wellFormed();
    // Patches of three bytes: a position (two bytes) and a value; a last
    // odd byte cuts the file there.
    size_t i = 1;
    for (; i + 3 <= size; i += 3) {
        size_t at = (data[i] | (data[i + 1] << 8)) % (f.size() + 1);
        if (at == f.size()) f += char(data[i + 2]);
        else f[at] = char(data[i + 2]);
    }
    if (i < size) f.resize(data[i] % (f.size() + 1));
    return f;
}

void search(const char *a, const char *b, int n) {
    char first[16], second[16];
    strcpy(first, a);
    strcpy(second, b);
    char *terms[] = {first, second};
    searchStructure(b[0] ? 2 : 1, terms, n);
}

bool isComplete(const char *name) {
    DosFile *in = fileOpen(name, FILE_READ);
    if (!in) return false;
    bool whole = completeStructure(in) != 0;
    fileClose(in);
    return whole;
}

void removeSandbox() {
    std::string command = "rm -rf '" + root + "'";
    if (system(command.c_str()) != 0) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // In memory where there is a tmpfs: every update flushes its file to
    // the disk, which would set the pace otherwise.
    char templ[] = "/dev/shm/qdfuzz.XXXXXX";
    if (!mkdtemp(templ)) {
        strcpy(templ, "/tmp/qdfuzz.XXXXXX");
        if (!mkdtemp(templ)) abort();
    }
    root = templ;
    atexit(removeSandbox);
    makeDir(root + "/C");
    makeDir(root + "/run");
    chmod((root + "/run").c_str(), 0700);
    for (const char *d : {"WORK", "WORK/SUB", "WORK/X", "WORK/NEW", "UTIL", "UTIL/BIN"})
        makeDir(root + "/C/" + d);
    setenv("QD_DRIVES", ("C=" + root + "/C").c_str(), 1);
    setenv("QD_RUNTIME_DIR", (root + "/run").c_str(), 1);
    if (chdir((root + "/C").c_str()) != 0 || hostStart() != 0) abort();
    // The program's messages are not what is looked at here, nor its
    // warnings on standard error (a damaged file is what it is fed).
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    hostLookOnly();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string file = fileFrom(data, size);
    const std::string path = root + "/C/QDDIRS.DAT";
    const char *name = "C:\\QDDIRS.DAT";

    writeFile(path, (const uint8_t *)file.data(), file.size());
    strcpy(structFileName, name);
    search("w", "", 1);
    search("b", "u", 0);
    search("d:z", "", 1);
    search("c:", "", 1);

    bool whole = isComplete(name);

    // The update of C's section for a subtree (the merge) and for the whole
    // drive, and a removal, each from the damaged file.
    static const struct {
        const char *dir;
        int mode;
    } updates[] = {{"C:\\WORK", UPDATE_ADD}, {"C:\\WORK", UPDATE_REMOVE}, {"C:\\", UPDATE_ADD}, {"C:\\", UPDATE_REMOVE}};
    for (const auto &u : updates) {
        writeFile(path, (const uint8_t *)file.data(), file.size());
        strcpy(structFileName, name);
        dosChangeDir(u.dir);
        targetPath[0] = 'C';
        targetPath[1] = 0;
        updateDriveSection(u.mode);
        dosChangeDir("C:\\");
        // An update of a whole file gives a whole file.
        if (whole && updateFailure == 0 && !isComplete(name)) abort();
    }
    return 0;
}
