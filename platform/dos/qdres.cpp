// QDRES.COM's installer: loads the resident part (resident.asm) and fills
// its block, says that it is resident already, or unloads it.
//
//     QDRES [FILE]     FILE is the structure file (default C:\QDDIRS.DAT)
//     QDRES /U         unloads it
//
// Everything here is discarded when the program stays resident: DOS keeps
// only the PSP and the resident part, which lie in front of this code.
#include <string.h>

#include "platform/dos/dos.h"
#include "platform/services.h"

extern "C" {
// Offsets in the code segment (resident.asm, link.ld).
extern char qdresHandler[], qdresMux[], qdresName[];
extern char __resident_end[];
}

namespace {

enum {
    NAME_SIZE = 80,
    AMIS_INSTALL_CHECK = 0x00,
    AMIS_HOOKED = 0x04,
    ISP_NEXT = 2,  // the previous handler in an interrupt-sharing header
    MAX_ARGS = 16,
};

const char signature[16] = {'V', 'e', 'l', 'u', 'n', ' ', ' ', ' ',
                            'Q', 'D', 'R', 'e', 's', ' ', ' ', ' '};
const char defaultFile[] = "C:\\QDDIRS.DAT";

char *arguments[MAX_ARGS + 1];
char programName[] = "QDRES";

inline uint16_t offsetOf(const void *p) { return uint16_t(reinterpret_cast<uintptr_t>(p)); }

// The lowest multiplex number that answers with our signature, or -1.
int findCompanion() {
    for (int mux = 0; mux < 256; ++mux) {
        FarPtr at;
        if (amisInstallCheck(uint8_t(mux), &at) != 0xFF) continue;
        char seen[16];
        farRead(at, seen, sizeof seen);
        if (memcmp(seen, signature, sizeof seen) == 0) return mux;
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
    FarPtr none = {0, 0};
    return none;
}

bool sameLetters(const char *a, const char *b) {
    for (; *a && *b; ++a, ++b)
        if ((*a | 0x20) != (*b | 0x20)) return false;
    return *a == *b;
}

// A full DOS path: a drive letter, ':', '\', and a name with an extension.
bool validName(const char *name) {
    size_t length = strlen(name);
    if (length >= NAME_SIZE || length < 4) return false;
    char d = char(name[0] | 0x20);
    if (d < 'a' || d > 'z' || name[1] != ':' || name[2] != '\\') return false;
    const char *dot = strrchr(name, '.');
    const char *slash = strrchr(name, '\\');
    return dot && dot > slash + 1 && dot[1] != 0;
}

int unload() {
    int mux = findCompanion();
    if (mux < 0) {
        outText("QDRes is not resident.\n");
        return 1;
    }
    FarPtr handler = hookedHandler(uint8_t(mux));
    FarPtr vector = dosGetVector(0x2D);
    if (handler.segment == 0 || vector.segment != handler.segment ||
        vector.offset != handler.offset) {
        outText("QDRes cannot be unloaded: another program has hooked INT 2Dh after it.\n");
        return 1;
    }
    FarPtr next = {handler.segment, uint16_t(handler.offset + ISP_NEXT)};
    FarPtr previous;
    farRead(next, &previous.offset, 2);
    next.offset = uint16_t(next.offset + 2);
    farRead(next, &previous.segment, 2);
    dosSetVector(0x2D, previous);
    // The resident part's handler lies in its PSP's segment.
    dosFreeSegment(handler.segment);
    outText("QDRes unloaded.\n");
    return 0;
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

int install(const char *file) {
    if (findCompanion() >= 0) {
        outText("QDRes is already resident.\n");
        return 1;
    }
    if (!validName(file)) {
        outText("QDRes: the file must be a full path such as C:\\QDDIRS.DAT, at most 79 characters.\n");
        return 1;
    }
    int mux = freeNumber();
    if (mux < 0) {
        outText("QDRes: no free multiplex number.\n");
        return 1;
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
    outText("QDRes is resident on multiplex number ");
    outDecimal(mux, 0);
    outText(" with file ");
    outText(file);
    outText(".\n");
    stayResident();
}

}  // namespace

extern "C" int dosMain() {
    int argc = dosArguments(arguments, MAX_ARGS, programName);
    int code;
    if (argc > 2) {
        outText("Usage: QDRES [file | /U]\n");
        code = 1;
    } else if (argc == 2 && (sameLetters(arguments[1], "/U") || sameLetters(arguments[1], "-U"))) {
        code = unload();
    } else {
        code = install(argc == 2 ? arguments[1] : defaultFile);
    }
    outFlush();
    return code;
}
