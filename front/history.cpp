// The history of directories left by earlier moves and the preserved stack,
// both string lists in the companion's block: NUL-terminated strings ended
// by an empty string.
#include "front/history.h"

#include <string.h>

#include "include/exitcode.h"
#include "paths/drive.h"

char historyCopy[LIST_AREA_SIZE];
char *historyList[HISTORY_LIST_SIZE];
int historyCount;

namespace {

enum { LAST_OFFSET = LIST_AREA_SIZE - 1 };  // where a list's final NUL may go at the latest

// The offset just past the string at offset in a list area, or -1 when the
// string has no NUL inside the area (a list that was not handed over well
// formed is read only as far as it is).
int stringEnd(const char *area, int offset) {
    for (int i = offset; i < LIST_AREA_SIZE; i++) {
        if (area[i] == '\0') return i + 1;
    }
    return -1;
}

// The history area ends where the stack area begins; the block query says
// where that is.
int historyLast(const ResidentBlock &block) {
    int size = block.stackOffset - block.historyOffset;
    return (size > 0 && size < LIST_AREA_SIZE) ? size - 1 : LAST_OFFSET;
}

}  // namespace

void loadHistory() {
    historyCount = 0;
    int offset = 0;
    // Only 20 entries are kept; older ones beyond them are neither shown nor
    // written back, so the next rewrite lets them fall off.
    while (offset < LIST_AREA_SIZE && historyCopy[offset] != '\0' &&
           historyCount < HISTORY_LIST_SIZE) {
        int end = stringEnd(historyCopy, offset);
        if (end < 0) break;
        if (strcmp(historyCopy + offset, startDir) != 0) {
            historyList[historyCount++] = historyCopy + offset;
        }
        offset = end;
    }
}

void showStatus() {
    outText("\n Current directory = ");
    outDisplayPath(startDir);
    for (int k = 1; k <= historyCount; k++) {
        if (k == 1) {
            outText("\nPrevious directory = ");
        } else {
            outChar('\n');
            outDecimal(k, 18);
            outText(" = ");
        }
        outDisplayPath(historyList[k - 1]);
    }
    outText("\n\nDirectory structure file = ");
    outDisplayPath(structFileName);
    outChar('\n');
}

void listHistory(const NumberedList &list) {
    for (int k = 1; k <= historyCount; k++) {
        char copy[TARGET_PATH_SIZE];
        copyBounded(copy, historyList[k - 1], sizeof copy);
        list.see(list.context, k, displayPathInPlace(copy));
    }
}

void selectHistory(const char *argument) {
    int n;
    if (argument[1] >= '0' && argument[1] <= '9') {
        // The low 16 bits of the number, as a signed value.
        uint16_t value = 0;
        for (const char *p = argument + 1; *p >= '0' && *p <= '9'; p++) {
            value = uint16_t(value * 10u + uint16_t(*p - '0'));
        }
        n = int16_t(value);
        if (n == 0) n = 32767;
    } else {
        n = 0;
        while (argument[n] == ';') n++;
    }
    const char *chosen = (n >= 1 && n <= historyCount) ? historyList[n - 1] : startDir;
    strcpy(targetPath, chosen);
}

void rewriteHistory(const ResidentBlock &block) {
    if (strcmp(targetPath, startDir) == 0) return;
    // The history is read again under the lock: another run may have moved
    // since this one started, and its move stays in the list.
    residentUpdateBegin();
    farRead(FarPtr{block.segment, block.historyOffset}, historyCopy, LIST_AREA_SIZE);
    loadHistory();
    int last = historyLast(block);
    // Built aside and written in one piece; the entries point into
    // historyCopy, never into the area being written.
    char area[LIST_AREA_SIZE];
    int at = int(strlen(startDir)) + 1;
    memcpy(area, startDir, at);
    for (int k = 0; k < historyCount; k++) {
        const char *entry = historyList[k];
        if (strcmp(entry, targetPath) == 0) continue;
        int length = int(strlen(entry)) + 1;
        if (at + length > last) break;  // this and every older entry fall off
        memcpy(area + at, entry, length);
        at += length;
    }
    area[at++] = '\0';
    farWrite(FarPtr{block.segment, block.historyOffset}, area, uint16_t(at));
    residentUpdateEnd();
}

namespace {

int pushOnStack(const ResidentBlock &block) {
    char area[LIST_AREA_SIZE];
    farRead(FarPtr{block.segment, block.stackOffset}, area, sizeof area);
    int at = 0;
    while (area[at] != '\0') {
        at = stringEnd(area, at);
        if (at < 0 || at >= LIST_AREA_SIZE) return EXIT_STACK_FULL;  // no end inside the area: no room
    }
    int length = int(strlen(startDir)) + 1;
    if (at + length > LAST_OFFSET) return EXIT_STACK_FULL;
    char entry[START_DIR_SIZE + 1];
    memcpy(entry, startDir, length);
    entry[length] = '\0';
    farWrite(FarPtr{block.segment, uint16_t(block.stackOffset + at)}, entry, uint16_t(length + 1));
    return EXIT_OK;
}

int popFromStack(const ResidentBlock &block) {
    char area[LIST_AREA_SIZE];
    farRead(FarPtr{block.segment, block.stackOffset}, area, sizeof area);
    if (area[0] == '\0') return 0;
    int top = 0, at = 0;
    while (at < LIST_AREA_SIZE && area[at] != '\0') {
        top = at;
        at = stringEnd(area, at);
        if (at < 0) break;
    }
    // A top string without its NUL inside the area is cut at the area's end.
    int length = 0;
    while (top + length < LIST_AREA_SIZE && area[top + length] != '\0') length++;
    memcpy(targetPath, area + top, length);
    targetPath[length] = '\0';
    char end = '\0';
    farWrite(FarPtr{block.segment, uint16_t(block.stackOffset + top)}, &end, 1);
    return 1;
}

}  // namespace

// Each reads the stack and writes it back under the lock, so that pushes
// and pops of runs at the same time all take effect.
int pushPreserved(const ResidentBlock &block) {
    residentUpdateBegin();
    int result = pushOnStack(block);
    residentUpdateEnd();
    return result;
}

int popPreserved(const ResidentBlock &block) {
    residentUpdateBegin();
    int popped = popFromStack(block);
    residentUpdateEnd();
    return popped;
}
