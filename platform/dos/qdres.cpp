// QDRES.COM's installer: loads the resident part (resident.asm) and fills
// its block, says that it is resident already, or unloads it.
//
//     QDRES [FILE]     FILE is the structure file (default C:\QDDIRS.DAT)
//                      made a full path from the current drive and directory
//     QDRES /U         unloads it (when no program has hooked INT 2Dh since)
//
// Everything here is discarded when the program stays resident: DOS keeps
// only the PSP and the resident part, which lie in front of this code.
#include <string.h>

#include "include/companion.h"
#include "include/exitcode.h"
#include "platform/dos/dos.h"
#include "platform/services.h"

extern "C" {
// Offsets in the code segment (resident.asm, link.ld).
extern char qdresHandler[], qdresMux[], qdresName[];
extern char __resident_end[];
}

namespace {

enum {
    AMIS_HOOKED = 0x04,
    ISP_NEXT = 2,  // the previous handler in an interrupt-sharing header
    MAX_ARGS = 16,
};


char *arguments[MAX_ARGS + 1];
char programName[] = "QDRES";

inline uint16_t offsetOf(const void *p) { return uint16_t(reinterpret_cast<uintptr_t>(p)); }

// The lowest multiplex number that answers with our signature, or -1.
int findCompanion() {
    for (int mux = 0; mux < 256; ++mux) {
        FarPtr at;
        if (amisInstallCheck(uint8_t(mux), &at) != 0xFF) continue;
        char seen[COMPANION_SIGNATURE_SIZE];
        farRead(at, seen, sizeof seen);
        if (memcmp(seen, COMPANION_SIGNATURE, sizeof seen) == 0) return mux;
    }
    return -1;
}

int freeNumber() {
    for (int mux = 0; mux < 256; ++mux) {
        FarPtr at;
        if (amisInstallCheck(uint8_t(mux), &at) == 0) return mux;
    }
    return -1;
}

// 04h: where the companion on mux keeps its INT 2Dh handler.
FarPtr hookedHandler(uint8_t mux) {
    uint32_t ax = (uint32_t(mux) << 8) | AMIS_HOOKED, bx = 0, dx = 0;
    asm volatile("int $0x2D" : "+a"(ax), "+b"(bx), "+d"(dx) : : "memory", "cc", "ecx");
    FarPtr none = {0, 0};
    if (uint8_t(ax) != AMIS_HOOKED) return none;
    FarPtr list = {uint16_t(dx), uint16_t(bx)};
    // Entries of three bytes: the interrupt, the handler's offset.
    for (int i = 0; i < 8; ++i, list.offset = uint16_t(list.offset + 3)) {
        uint8_t entry[3];
        farRead(list, entry, 3);
        if (entry[0] == 0x2D) {
            FarPtr handler = {uint16_t(dx), uint16_t(entry[1] | (entry[2] << 8))};
            return handler;
        }
    }
    return none;
}

const char usage[] =
    "QDRes keeps the resident memory of QD: its history, its stack of\n"
    "directories and the name of its directory structure file.\n"
    "\n"
    "QDRES [file]   Load QDRes, with file as the directory structure file\n"
    "               (default C:\\QDDIRS.DAT; a name without a drive or a\n"
    "               path is taken from the current drive and directory).\n"
    "QDRES /U       Unload QDRes.\n"
    "QDRES /?       Show this text.\n";

// Messages as DOS utilities write them: sentences, no program-name prefix,
// and no line wider than 79 columns, so that nothing wraps on an 80-column
// screen.  Text is broken at blanks; a structure file name (at most 79
// characters) is one word and ends up on a line of its own when it must.
enum { SCREEN_COLUMNS = 79 };

class Message {
public:
    explicit Message(bool toError) : error(toError) {}
    Message &operator<<(const char *text) {
        for (; *text; ++text) add(*text);
        return *this;
    }
    Message &operator<<(int number) {
        char digits[8];
        int n = 0;
        do {
            digits[n++] = char('0' + number % 10);
            number /= 10;
        } while (number && n < 7);
        while (n) add(digits[--n]);
        return *this;
    }
    ~Message() {
        breakWord();
        if (column) newLine();
    }

private:
    bool error;
    char word[SCREEN_COLUMNS + 2];
    int wordLength = 0, column = 0;

    void emit(const char *text) {
        if (error)
            errText(text);
        else
            outText(text);
    }
    void newLine() {
        emit("\n");
        column = 0;
    }
    // Writes the word gathered so far, on a new line when it does not fit.
    void breakWord() {
        if (!wordLength) return;
        if (column && column + 1 + wordLength > SCREEN_COLUMNS) newLine();
        if (column) {
            emit(" ");
            ++column;
        }
        word[wordLength] = 0;
        emit(word);
        column += wordLength;
        wordLength = 0;
    }
    void add(char c) {
        if (c == ' ' || c == '\n') {
            breakWord();
            if (c == '\n') newLine();
            return;
        }
        if (wordLength == SCREEN_COLUMNS) breakWord();
        word[wordLength++] = c;
    }
};

bool is(const char *arg, const char *a, const char *b, const char *c = 0) {
    return strcmp(arg, a) == 0 || strcmp(arg, b) == 0 || (c && strcmp(arg, c) == 0);
}

// Why file cannot be the structure file's name, or 0 when it can.
const char *badFileName(const char *file) {
    if (strlen(file) >= COMPANION_NAME_SIZE) return "is longer than 79 characters.";
    char d = char(file[0] | 0x20);
    if (d < 'a' || d > 'z' || file[1] != ':' || file[2] != '\\')
        return "is not a path on a drive.";
    if (!strchr(strrchr(file, '\\') + 1, '.')) return "has no extension (such as QDDIRS.DAT).";
    return 0;
}

// The full path of a name given relative to the current drive or a drive's
// current directory (DOS 60h), so that the companion holds a name that
// means the same file wherever qd runs.  A full path is kept as typed.
char fullName[128];

const char *fullPath(const char *file) {
    char d = char(file[0] | 0x20);
    if (d >= 'a' && d <= 'z' && file[1] == ':' && file[2] == '\\') return file;
    if (dosTrueName(file, fullName).carry) return file;
    return fullName;
}

int unload() {
    int mux = findCompanion();
    if (mux < 0) {
        Message(false) << "QDRes is not resident; there is nothing to unload.";
        return QDRES_NOT_DONE;
    }
    // Only the last handler on INT 2Dh can take itself out of the chain.
    FarPtr handler = hookedHandler(uint8_t(mux));
    FarPtr vector = dosGetVector(0x2D);
    if (handler.segment == 0 || vector.segment != handler.segment ||
        vector.offset != handler.offset) {
        Message(false) << "QDRes cannot be unloaded: another program has hooked INT 2Dh after "
                          "it.\nUnload that program first.";
        return QDRES_NOT_DONE;
    }
    FarPtr next = {handler.segment, uint16_t(handler.offset + ISP_NEXT)};
    FarPtr previous;
    farRead(next, &previous.offset, 2);
    next.offset = uint16_t(next.offset + 2);
    farRead(next, &previous.segment, 2);
    dosSetVector(0x2D, previous);
    // The resident part lies in its own PSP's segment.
    dosFreeSegment(handler.segment);
    Message(false) << "QDRes is unloaded from multiplex number " << mux << ".";
    return QDRES_DONE;
}

[[noreturn]] void stayResident() {
    // The environment is not needed any more.
    FarPtr environment = {dosPspSegment, 0x2C};
    uint16_t segment = 0;
    farRead(environment, &segment, 2);
    if (segment) {
        dosFreeSegment(segment);
        uint16_t none = 0;
        farWrite(environment, &none, 2);
    }
    outFlush();
    uint32_t paragraphs = (offsetOf(__resident_end) + 15u) / 16u;
    for (;;) asm volatile("int $0x21" : : "a"(0x3100), "d"(paragraphs) : "memory");
}

int load(const char *typed) {
    const char *file = fullPath(typed);
    if (const char *why = badFileName(file)) {
        Message(true) << "The structure file name " << file << " " << why;
        return QDRES_USAGE;
    }
    int mux = findCompanion();
    if (mux >= 0) {
        char name[COMPANION_NAME_SIZE];
        ResidentBlock block = amisBlockQuery(uint8_t(mux));
        farRead(FarPtr{block.segment, block.nameOffset}, name, COMPANION_NAME_SIZE);
        name[COMPANION_NAME_SIZE - 1] = 0;
        Message said(false);
        said << "QDRes is already resident on multiplex number " << mux
             << ". Structure file: " << name;
        if (strcmp(name, file) != 0) said << "\nTo use " << file << " instead, unload QDRes first (QDRES /U).";
        return QDRES_DONE;
    }
    mux = freeNumber();
    if (mux < 0) {
        Message(true) << "QDRes cannot be loaded: no multiplex number is free. Unload another "
                         "resident program first.";
        return QDRES_NOT_DONE;
    }
    uint16_t cs = dosPspSegment;
    uint8_t number = uint8_t(mux);
    farWrite(FarPtr{cs, offsetOf(qdresMux)}, &number, 1);
    farWrite(FarPtr{cs, offsetOf(qdresName)}, file, uint16_t(strlen(file) + 1));
    FarPtr previous = dosGetVector(0x2D);
    FarPtr next = {cs, uint16_t(offsetOf(qdresHandler) + ISP_NEXT)};
    farWrite(next, &previous.offset, 2);
    next.offset = uint16_t(next.offset + 2);
    farWrite(next, &previous.segment, 2);
    dosSetVector(0x2D, FarPtr{cs, offsetOf(qdresHandler)});
    {
        Message said(false);
        said << "QDRes is resident on multiplex number " << mux << ". Structure file: " << file;
    }
    stayResident();
}

}  // namespace

extern "C" int dosMain() {
    int argc = dosArguments(arguments, MAX_ARGS, programName);
    int code;
    const char *arg = argc == 2 ? arguments[1] : COMPANION_DEFAULT_FILE;
    if (argc > 2) {
        errText(usage);
        code = QDRES_USAGE;
    } else if (is(arg, "/?", "-?", "/h") || is(arg, "/H", "-h", "--help")) {
        outText(usage);
        code = QDRES_DONE;
    } else if (is(arg, "/U", "/u", "-u") || strcmp(arg, "-U") == 0) {
        code = unload();
    } else if (arg[0] == '-' || arg[0] == '/') {
        errText(usage);
        code = QDRES_USAGE;
    } else {
        code = load(arg);
    }
    outFlush();
    return code;
}
