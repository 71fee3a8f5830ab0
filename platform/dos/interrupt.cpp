// Ctrl-Break and Ctrl-C on DOS (INT 23h): the run ends as if it had not
// started.  The files it has open are closed, the temporary file that
// removeOnInterrupt names is deleted (the structure file beside it stays as
// it was), every drive whose directory the run changed gets its directory
// back, the start drive is current again, and the exit code says that the
// run was interrupted.  Without a handler of its own DOS would end the
// program where it stands: in the middle of a scan, with drives in the
// subtree and the temporary file left behind.
//
// The directories to put back are noted as the run goes: each drive's
// current directory just before the run first changes it.
//
// The message that says so starts a line of its own on the screen: the
// key may come in the middle of a line, after a progress text such as
// "Drive C ".
//
// DOS looks for the keys at console calls only unless BREAK is ON, and a
// scan makes none: the run turns BREAK on for itself, so that a key stops
// a long scan at once, and puts the user's setting back when it ends.
#include "include/exitcode.h"
#include "platform/dos/dos.h"

namespace {

enum { DRIVES = 26 };

// "X:\" and the directory as 47h gives it: what 3Bh takes to put it back.
char startDirs[DRIVES][3 + 64];
uint32_t noted;  // bit d: startDirs[d] holds drive d's directory
uint8_t startDisk;
bool breaking;
uint8_t userBreak;  // the BREAK setting before the run (33h)
bool breakSet;

// 33h: AL = 0 reads the BREAK setting into DL, AL = 1 sets it from DL.
uint8_t breakSetting(uint8_t al, uint8_t dl) {
    uint32_t ax = 0x3300u | al, dx = dl;
    asm volatile("int $0x21" : "+a"(ax), "+d"(dx) : : "memory", "cc");
    return uint8_t(dx);
}

// Whether standard error is the screen and its cursor stands inside a line.
bool consoleMidLine() {
    // 4400h: the handle's device information; a device (bit 7) that is
    // the console's output (bit 1).
    uint32_t ax = 0x4400, bx = 2, dx = 0;
    bool carry;
    asm volatile("int $0x21" : "=@ccc"(carry), "+a"(ax), "+b"(bx), "+d"(dx) : : "memory");
    if (carry || (dx & 0x82) != 0x82) return false;
    // INT 10h 0Fh: the active page in BH; 03h: the cursor's column in DL.
    uint32_t video = 0x0F00, page = 0, position = 0, shape = 0;
    asm volatile("int $0x10" : "+a"(video), "=b"(page) : : "memory", "cc");
    uint32_t cursor = 0x0300;
    page &= 0xFF00;
    asm volatile("int $0x10" : "+a"(cursor), "+b"(page), "=c"(shape), "=d"(position) : : "memory",
                 "cc");
    return uint8_t(position) != 0;
}

}  // namespace

void noteDriveBeforeChange(uint8_t drive) {
    uint8_t d = drive ? uint8_t(drive - 1) : dosCurrentDisk();
    if (d >= DRIVES || (noted & (1u << d))) return;
    char *dir = startDirs[d];
    // A drive whose directory cannot be read (no disk) is not noted: there
    // is nothing that could be put back.
    if (dosCurrentDir(uint8_t(d + 1), dir + 3).carry) return;
    dir[0] = char('A' + d);
    dir[1] = ':';
    dir[2] = '\\';
    noted |= 1u << d;
}

void installBreakHandler() {
    startDisk = dosCurrentDisk();
    userBreak = breakSetting(0, 0);
    breakSetting(1, 1);
    breakSet = true;
    // DOS puts the vector back from the PSP when the program ends.
    FarPtr handler = {dosPspSegment, uint16_t(uintptr_t(reinterpret_cast<void *>(breakEntry)))};
    dosSetVector(0x23, handler);
}

void restoreBreakSetting() {
    if (breakSet) breakSetting(1, userBreak);
    breakSet = false;
}

extern "C" void dosBreak() {
    if (breaking) return;
    breaking = true;
    fileCloseAll();
    bool armed = interruptFile[0] != 0;
    if (armed) dosDeleteFile(interruptFile);
    for (int d = 0; d < DRIVES; d++)
        if (noted & (1u << d)) dosChangeDir(startDirs[d]);
    dosSelectDisk(startDisk);
    if (armed) {
        outFlush();
        if (consoleMidLine()) errText("\n");
        errText("Interrupted; the structure file was left as it was.\n");
    }
    dosExit(EXIT_INTERRUPTED);
}
