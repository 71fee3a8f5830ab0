// Target resolution: the typed text becomes targetPath, and tryDirect tells
// whether it can be changed to without searching the structure file.
#include "paths/target.h"

#include <string.h>

#include "paths/drive.h"

int targetTooLong;

namespace {

// Appends to targetPath without ever writing beyond it; a byte that does not
// fit marks the target as too long and is dropped.
struct TargetWriter {
    int at;
    void put(char c) {
        if (at < TARGET_PATH_SIZE - 1) {
            targetPath[at++] = c;
        } else {
            targetTooLong = 1;
        }
    }
    void end() { targetPath[at] = '\0'; }
};

}  // namespace

void parseTarget(char *text) {
    targetTooLong = 0;
    int length = int(strlen(text));
    if (length >= 2 && (text[length - 1] == '/' || text[length - 1] == '\\') &&
        text[length - 2] != ':') {
        text[--length] = '\0';
    }
    bool prefixed = length >= 2 && text[1] == ':';
    char drive = prefixed ? upperCase(text[0]) : startDir[0];
    if (hasLongNames(drive) == 1 && longTruename(TRUENAME_SHORT, text, targetPath) == 0) return;
    spellTarget(text);
}

void spellTarget(char *text) {
    targetTooLong = 0;
    bool prefixed = text[0] && text[1] == ':';
    char drive = prefixed ? upperCase(text[0]) : startDir[0];
    for (char *p = text; *p; p++) {
        if (*p == '/') *p = '\\';
    }
    // The text may be targetPath itself, and the dots grow as they are
    // expanded, so the rest is read from a copy.  A text longer than
    // targetPath cannot fit anyway; the copy keeps what could.
    char source[TARGET_PATH_SIZE];
    const char *rest = prefixed ? text + 2 : text;
    if (copyBounded(source, rest, sizeof source) >= sizeof source) targetTooLong = 1;

    TargetWriter out = {0};
    out.put(drive);
    out.put(':');
    const char *p = source;
    if (*p == '\0') {
        out.put('.');
        out.end();
        return;
    }
    // N leading dots: "." for one, ".." and then "\.." for each further one.
    for (int dots = 0; *p == '.'; p++, dots++) {
        if (dots < 2) {
            out.put('.');
        } else {
            out.put('\\');
            out.put('.');
            out.put('.');
        }
    }
    for (; *p; p++) out.put(*p);
    out.end();
}

int relativeToLostStart(const char *text) {
    if (!startDirUnnamed) return 0;
    bool prefixed = text[0] && text[1] == ':';
    if (prefixed && upperCase(text[0]) != startDir[0]) return 0;
    const char *rest = prefixed ? text + 2 : text;
    return *rest != '\\' && *rest != '/';
}

int simpleName(const char *text) {
    if (text[0] && text[1] == ':') text += 2;
    size_t length = strlen(text);
    if (length == 0 || text[0] == '.' || text[length - 1] == '*') return 0;
    return !strchr(text, '\\') && !strchr(text, '/');
}

int tryDirect(char *text) {
    // Decided on the text as typed: "wg*/" is no star case.
    size_t length = strlen(text);
    bool star = length > 0 && text[length - 1] == '*';
    parseTarget(text);

    FindBlock block;
    if (findSubdir(&block, targetPath) == 0) {
        if (!star) return 1;
        // The name replaces the last component, the one with the '*'; the
        // ':' at index 1 always ends the look-back.
        int at = int(strlen(targetPath)) - 2;
        while (at > 1 && targetPath[at] != '\\' && targetPath[at] != ':') at--;
        size_t nameLength = strlen(block.name);
        if (size_t(at) + 1 + nameLength + 1 > TARGET_PATH_SIZE) {
            targetTooLong = 1;
            return 1;
        }
        memcpy(targetPath + at + 1, block.name, nameLength + 1);
        return 1;
    }
    return targetPath[2] == '.' || star || strchr(targetPath, '\\') != 0;
}
