// Output that may reach a terminal.
//
// A directory name may hold any byte but '/' and NUL.  Written raw to a
// terminal, an escape sequence in a name could move the cursor, retitle the
// window or clear the screen, so on a terminal every control character is
// shown in caret notation as cat -v shows it: ESC as ^[, DEL as ^?, the C1
// controls (U+0080 to U+009F, in UTF-8) as M-^@ to M-^_.  Line feeds and
// tabs pass.  Output that goes to a file or a pipe stays byte for byte.
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "platform/hosted/host.h"

// Asked once per stream: what standard output and error are does not
// change during a run, and a listing of many matches writes many times.
static bool terminal(FILE *f) {
    static int answers[3] = {-1, -1, -1};
    int fd = fileno(f);
    if (fd < 0 || fd > 2) return fd >= 0 && isatty(fd);
    if (answers[fd] < 0) answers[fd] = isatty(fd) ? 1 : 0;
    return answers[fd] == 1;
}

void hostWrite(FILE *f, const char *bytes, size_t count) {
    if (!terminal(f)) {
        // Without the stream's lock, which only the main thread writes
        // through: a listing writes several pieces a line, the short ones
        // (its numbers and separators) straight into the stream's buffer.
        if (count <= 16) {
            for (size_t i = 0; i < count; i++) putc_unlocked(bytes[i], f);
        } else {
            fwrite_unlocked(bytes, 1, count, f);
        }
        return;
    }
    size_t plain = 0;  // start of the bytes not written yet
    for (size_t i = 0; i < count; i++) {
        unsigned char c = (unsigned char)bytes[i];
        char shown[5];
        int length = 0;
        size_t used = 1;
        if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F) {
            shown[0] = '^';
            shown[1] = c == 0x7F ? '?' : char(c + 0x40);
            length = 2;
        } else if (c == 0xC2 && i + 1 < count && (unsigned char)bytes[i + 1] >= 0x80 &&
                   (unsigned char)bytes[i + 1] <= 0x9F) {
            shown[0] = 'M';
            shown[1] = '-';
            shown[2] = '^';
            shown[3] = char((unsigned char)bytes[i + 1] - 0x80 + 0x40);
            length = 4;
            used = 2;
        } else {
            continue;
        }
        fwrite(bytes + plain, 1, i - plain, f);
        fwrite(shown, 1, size_t(length), f);
        i += used - 1;
        plain = i + 1;
    }
    fwrite(bytes + plain, 1, count - plain, f);
}

bool hostConfirm(const std::string &question) {
    if (!isatty(0)) return true;
    hostWrite(stderr, question.data(), question.size());
    fflush(stderr);
    char answer[64];
    if (!fgets(answer, sizeof answer, stdin)) {
        fputc('\n', stderr);
        return false;
    }
    size_t n = strlen(answer);
    while (n > 0 && (answer[n - 1] == '\n' || answer[n - 1] == '\r' || answer[n - 1] == ' '))
        n--;
    return n == 1 && (answer[0] == 'y' || answer[0] == 'Y');
}
