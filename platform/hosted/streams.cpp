// File streams opened by DOS path, console output, heap and sort.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/hosted/host.h"
#include "platform/hosted/hostfs.h"
#include "platform/services.h"

using namespace host;

struct DosFile {
    FILE *stream;
    bool failed;  // a write fell short
};

// Resolves a file's DOS path to its host path.  For writing, a missing file
// is created under its short name upper-cased on a short drive and under
// its name as typed on a long-name drive.
static bool hostFile(const char *path, int mode, std::string &out, std::string &parentDir) {
    noteFileOpen(path, false);
    int d = driveOf(path);
    if (d < 0) return false;
    bool longNames = !drives[d].shortNames;
    Resolved r;
    if (resolve(path, true, longNames, r) != 0) return false;
    if (r.last.empty() || r.last == "." || r.last == "..") return false;
    Drive &drive = drives[r.drive];
    parentDir = hostPath(drive, r.dir);
    Listing *l = listing(parentDir);
    int k = lookup(l, r.last, longNames);
    if (k < 0 && mode != FILE_WRITE) noteFileOpen(path, true);
    if (k >= 0) {
        if (!entryStat(l, k)) return false;
        const Entry &e = l->entries[k];
        if (e.directory) return false;
        if (mode == FILE_WRITE && (drive.readonly || (e.attribute & ATTR_READ_ONLY))) return false;
        out = parentDir + "/" + e.name;
        return true;
    }
    if (mode != FILE_WRITE || drive.readonly) return false;
    std::string name;
    if (!newEntryName(r.last, longNames, name)) return false;
    out = parentDir + "/" + name;
    return true;
}

DosFile *fileOpen(const char *path, int mode) {
    std::string file, parent;
    if (!hostFile(path, mode, file, parent)) return nullptr;
    // Opened without waiting and kept only when it is a regular file: a
    // named pipe or a device would block the run or never end.
    int fd;
    if (mode == FILE_WRITE) {
        // Never write through a link: it could point anywhere.  An existing
        // file is emptied only once it is known to be a regular one.
        fd = open(file.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
        changed(parent);
    } else {
        fd = open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    }
    if (fd < 0) return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0 ||
        (mode == FILE_WRITE && ftruncate(fd, 0) != 0)) {
        close(fd);
        return nullptr;
    }
    FILE *f = fdopen(fd, mode == FILE_WRITE ? "wb" : "rb");
    if (!f) {
        close(fd);
        return nullptr;
    }
    return new DosFile{f, false};
}

int32_t fileRead(DosFile *file, void *buffer, int32_t count) {
    if (count <= 0) return 0;
    size_t n = fread(buffer, 1, size_t(count), file->stream);
    if (n == 0 && ferror(file->stream)) return -1;
    return int32_t(n);
}

int fileReadLine(DosFile *file, char *buffer, int size) {
    int n = 0;
    FILE *f = file->stream;
    while (n < size - 1) {
        int c = getc_unlocked(f);
        if (c == EOF) {
            buffer[n] = 0;
            return FILE_LINE_END;
        }
        if (c == 0x0A) {
            buffer[n] = 0;
            return n;
        }
        buffer[n++] = char(c);
    }
    buffer[n] = 0;
    // A line end right behind the stored bytes still ends the line.
    int c = getc_unlocked(f);
    if (c == 0x0A) return n;
    if (c != EOF) ungetc(c, f);
    return c == EOF ? FILE_LINE_END : FILE_LINE_LONG;
}

int32_t fileWrite(DosFile *file, const void *buffer, int32_t count) {
    if (count <= 0) return 0;
    size_t n = fwrite(buffer, 1, size_t(count), file->stream);
    if (n != size_t(count)) file->failed = true;
    return int32_t(n);
}

// A seek writes out what is buffered; when that fails (a full disk) the
// stream counts as failed, so fileClose reports it even if nobody looks at
// the seek's result.
static int seekTo(DosFile *file, long position, int whence) {
    if (fseek(file->stream, position, whence) == 0) return 0;
    file->failed = true;
    return -1;
}

int fileSeek(DosFile *file, int32_t position) {
    if (position < 0) return -1;
    return seekTo(file, long(position), SEEK_SET);
}

int fileSeekEnd(DosFile *file) { return seekTo(file, 0, SEEK_END); }

int32_t fileTell(DosFile *file) {
    long p = ftell(file->stream);
    return p < 0 || p > 0x7FFFFFFFL ? -1 : int32_t(p);
}

int fileClose(DosFile *file) {
    int result = fclose(file->stream) == 0 && !file->failed ? 0 : -1;
    delete file;
    return result;
}

// ---- console --------------------------------------------------------------

void outBytes(const char *bytes, int count) {
    if (count > 0) fwrite(bytes, 1, size_t(count), stdout);
}

void outText(const char *text) { fputs(text, stdout); }

void outChar(char c) { putchar((unsigned char)c); }

void outDecimal(long value, int width) {
    char buf[32];
    int n = snprintf(buf, sizeof buf, "%*ld", width, value);
    outBytes(buf, n);
}

// ---- heap and sort --------------------------------------------------------

void *memAlloc(uint32_t size) { return malloc(size ? size : 1); }
void *memResize(void *block, uint32_t size) { return realloc(block, size ? size : 1); }
void memFree(void *block) { free(block); }

void sortItems(void *base, uint32_t count, uint32_t size,
               int (*compare)(const void *, const void *)) {
    if (count > 1) qsort(base, count, size, compare);
}
