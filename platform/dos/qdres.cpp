// QDRES.COM's installer: loads the resident part (resident.asm) and fills
// its block, says that it is resident already, or unloads it.
//
//     QDRES [FILE]     FILE is the structure file (default C:\QDDIRS.DAT)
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
    "Usage: qdres [FILE]        load the resident memory of qd, with FILE as\n"
    "                           the directory structure file (a full DOS path\n"
    "                           such as C:\\QDDIRS.DAT, the default)\n"
    "       qdres /U            unload it (also -u)\n"
    "       qdres /?            show this text\n";

bool is(const char *arg, const char *a, const char *b, const char *c = 0) {
    return strcmp(arg, a) == 0 || strcmp(arg, b) == 0 || (c && strcmp(arg, c) == 0);
}

// Why file cannot be the structure file's name, or 0 when it can.
const char *badFileName(const char *file) {
    if (strlen(file) >= COMPANION_NAME_SIZE) return "is longer than 79 characters";
    char d = char(file[0] | 0x20);
    if (d < 'a' || d > 'z' || file[1] != ':' || file[2] != '\\')
        return "is not a full DOS path (a drive letter, ':' and '\\', such as C:\\QDDIRS.DAT)";
    if (!strchr(strrchr(file, '\\') + 1, '.')) return "has no '.' in its name (such as QDDIRS.DAT)";
    return 0;
}

int unload() {
    int mux = findCompanion();
    if (mux < 0) {
        outText("qdres: not resident; nothing to unload.\n");
        return QDRES_NOT_DONE;
    }
    // Only the last handler on INT 2Dh can take itself out of the chain.
    FarPtr handler = hookedHandler(uint8_t(mux));
    FarPtr vector = dosGetVector(0x2D);
    if (handler.segment == 0 || vector.segment != handler.segment ||
        vector.offset != handler.offset) {
        outText("qdres: cannot unload: another program has hooked INT 2Dh after qdres; "
                "unload it first.\n");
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
    outText("qdres: unloaded from multiplex number ");
    outDecimal(mux, 0);
    outText(".\n");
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

int load(const char *file) {
    if (const char *why = badFileName(file)) {
        errText("qdres: the structure file name ");
        errText(file);
        errText(" ");
        errText(why);
        errText(".\n");
        return QDRES_USAGE;
    }
    int mux = findCompanion();
    if (mux >= 0) {
        char name[COMPANION_NAME_SIZE];
        ResidentBlock block = amisBlockQuery(uint8_t(mux));
        farRead(FarPtr{block.segment, block.nameOffset}, name, COMPANION_NAME_SIZE);
        name[COMPANION_NAME_SIZE - 1] = 0;
        outText("qdres: already resident on multiplex number ");
        outDecimal(mux, 0);
        outText(", structure file ");
        outText(name);
        if (strcmp(name, file) != 0) outText("; to change it, run qdres /U first");
        outText(".\n");
        return QDRES_DONE;
    }
    mux = freeNumber();
    if (mux < 0) {
        errText("qdres: no free multiplex number; unload another program first.\n");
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
    outText("qdres: resident on multiplex number ");
    outDecimal(mux, 0);
    outText(", structure file ");
    outText(file);
    outText(".\n");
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
