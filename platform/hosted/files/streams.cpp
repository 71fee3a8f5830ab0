// File streams opened by DOS path and console output.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdio_ext.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <string>

#include "platform/hosted/host.h"
#include "platform/hosted/hostfs.h"
#include "platform/services.h"

using namespace host;

struct DosFile {
    FILE *stream;
    bool failed;   // a write fell short
    bool written;  // opened for writing: flushed to the disk at the close
    std::unique_ptr<char[]> buffer;  // the stream's buffer, freed after its fclose
};

// A structure file is written in blocks of a few hundred bytes and is tens
// of megabytes on a large drive: a buffer this size writes it in a few
// hundred calls instead of thousands.  A search or a listing reads whole
// runs of it, twice for a listing told ahead: sixteen times stdio's own
// buffer reads them in as many fewer calls, and a seek within what is
// buffered reads nothing again.
enum { WRITE_BUFFER_SIZE = 256 * 1024, READ_BUFFER_SIZE = 64 * 1024 };

namespace host {

bool locateFile(const char *path, HostFile &f) {
    f.exists = false;
    f.dir.clear();
    int d = driveOf(path);
    if (d < 0) return false;
    bool longNames = !drives[d].shortNames;
    Resolved r;
    if (resolve(path, true, longNames, r) != 0) return false;
    if (r.last.empty() || r.last == "." || r.last == "..") return false;
    f.drive = r.drive;
    f.dir = hostPath(drives[r.drive], r.dir);
    Listing *l = listing(f.dir);
    int k = lookup(l, r.last, longNames);
    f.exists = k >= 0;
    if (f.exists) {
        if (!entryStat(l, k)) return false;
        const Entry &e = l->entries[k];
        f.name = e.name();
        f.directory = e.directory;
        f.attribute = e.attribute;
        return true;
    }
    f.directory = false;
    f.attribute = 0;
    return newEntryName(r.last, longNames, f.name);
}

}  // namespace host

// Resolves a file's DOS path to its host path.  For writing, a missing file
// is created under its short name upper-cased on a short drive and under
// its name as typed on a long-name drive.
static bool hostFile(const char *path, int mode, std::string &out, std::string &parentDir) {
    noteFileOpen(path, false);
    HostFile f;
    bool located = locateFile(path, f);
    if (!f.exists && !f.dir.empty() && mode == FILE_READ) noteFileOpen(path, true);
    if (!located) return false;
    const Drive &drive = drives[f.drive];
    parentDir = f.dir;
    out = f.path();
    if (f.exists) {
        if (f.directory || mode == FILE_CREATE) return false;
        return mode == FILE_READ || !(drive.readonly || (f.attribute & ATTR_READ_ONLY));
    }
    return mode != FILE_READ && !drive.readonly;
}

// A structure file that is a link is refused by every command alike: the
// program replaces the file whole and would put a file in the link's place.
// A run may open the file more than once (a search does), and the refusal
// is told at the first.
static std::set<std::string> toldLinks;  // the paths told this run

void host::tellStructureLink(const std::string &file) {
    if (!toldLinks.insert(file).second) return;
    fprintf(stderr,
            "qd: %s is a symbolic link; qd does not follow links to its structure file: "
            "put the file itself there.\n",
            file.c_str());
}

void host::forgetToldLinks() { toldLinks.clear(); }

DosFile *fileOpen(const char *path, int mode) {
    std::string file, parent;
    if (!hostFile(path, mode, file, parent)) return nullptr;
    // Opened without waiting and kept only when it is a regular file: a
    // named pipe or a device would block the run or never end.  Never
    // through a link: it could point anywhere.
    int flags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    int fd;
    if (mode == FILE_CREATE) {
        // A new file of this run's own; it gets its final permissions when
        // it takes the old file's place.
        fd = createHeld(parent, file.substr(parent.size() + 1), O_WRONLY | flags);
        changed(parent);
    } else if (mode == FILE_WRITE) {
        // An existing file is emptied only once it is known to be a regular
        // one.
        fd = open(file.c_str(), O_WRONLY | O_CREAT | flags, 0666);
        changed(parent);
    } else {
        fd = open(file.c_str(), O_RDONLY | flags);
    }
    if (fd < 0) {
        if (errno == ELOOP) tellStructureLink(file);
        return nullptr;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0 ||
        (mode == FILE_WRITE && ftruncate(fd, 0) != 0)) {
        close(fd);
        return nullptr;
    }
    FILE *f = fdopen(fd, mode == FILE_READ ? "rb" : "wb");
    if (!f) {
        close(fd);
        return nullptr;
    }
    // A stream is used by one thread at a time: its calls need not lock it.
    __fsetlocking(f, FSETLOCKING_BYCALLER);
    DosFile *opened = new DosFile{f, false, mode != FILE_READ, nullptr};
    // Without the buffer the stream keeps stdio's own, which works too.
    size_t size = opened->written ? WRITE_BUFFER_SIZE : READ_BUFFER_SIZE;
    opened->buffer.reset(new (std::nothrow) char[size]);
    if (opened->buffer) setvbuf(f, opened->buffer.get(), _IOFBF, size);
    return opened;
}

int32_t fileRead(DosFile *file, void *buffer, int32_t count) {
    if (count <= 0) return 0;
    size_t n = fread(buffer, 1, size_t(count), file->stream);
    if (n == 0 && ferror(file->stream)) return -1;
    return int32_t(n);
}

int fileReadLine(DosFile *file, char *buffer, int size) {
    // fgets finds the line end in stdio's buffer a word at a time, where a
    // loop of getc takes each byte in turn (the search reads thousands of
    // lines a run), and it stores no more than the buffer holds, however
    // long a damaged file's line.  A line may hold NUL bytes: the buffer is
    // cleared first, so a line end found in it is one that fgets stored.
    // A file is read by one thread at a time: without the stream's lock.
    FILE *f = file->stream;
    memset(buffer, 0, size_t(size));
    if (!fgets_unlocked(buffer, size, f)) {
        buffer[0] = 0;
        return FILE_LINE_END;
    }
    if (char *end = static_cast<char *>(memchr(buffer, 0x0A, size_t(size - 1)))) {
        *end = 0;
        return int(end - buffer);
    }
    if (feof(f) || ferror(f)) return FILE_LINE_END;
    // size - 1 bytes stored without a line end: one right behind them still
    // ends the line.
    int c = getc_unlocked(f);
    if (c == 0x0A) return size - 1;
    if (c == EOF) return FILE_LINE_END;
    ungetc(c, f);
    return FILE_LINE_LONG;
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
    // What is written reaches the disk before the file can take another's
    // place: a crash after the rename must not leave a file of holes.
    bool flushed = !file->written ||
                   (fflush(file->stream) == 0 && fsync(fileno(file->stream)) == 0);
    int result = fclose(file->stream) == 0 && flushed && !file->failed ? 0 : -1;
    delete file;
    return result;
}

// ---- console --------------------------------------------------------------

// Names reach the terminal escaped (hostWrite); redirected output is exact.
// A run that only looks shows nothing of the core's: what it prints itself
// (a completion's candidates) is all its output.
void outBytes(const char *bytes, int count) {
    if (count > 0 && !hostLooksOnly()) hostWrite(stdout, bytes, size_t(count));
}

void outText(const char *text) { outBytes(text, int(strlen(text))); }

void outChar(char c) { outBytes(&c, 1); }

// As printf's "%*ld" gives it, without printf's work: a listing numbers
// every line.
void outDecimal(long value, int width) {
    char buf[32];
    char *end = buf + sizeof buf, *at = end;
    unsigned long magnitude = value < 0 ? 0ul - (unsigned long)value : (unsigned long)value;
    do *--at = char('0' + magnitude % 10);
    while ((magnitude /= 10) != 0);
    if (value < 0) *--at = '-';
    if (width > 24) width = 24;
    while (end - at < width) *--at = ' ';
    outBytes(at, int(end - at));
}

void errText(const char *text) {
    if (hostLooksOnly()) return;
    fflush(stdout);
    hostWrite(stderr, text, strlen(text));
}
