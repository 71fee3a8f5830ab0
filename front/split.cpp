// Splitting a DOS command tail into arguments, as the DOS start-up does it
// before qdMain (a hosted shell has split the arguments already).
#include "front/split.h"

namespace {

struct Splitter {
    char *tail;
    char **argv;
    int maxArgs;
    int count;
    int write;  // where the next kept byte goes; never beyond the read position
    int start;  // where the argument being collected began, -1 for none

    void keep(char c) {
        if (start < 0) start = write;
        tail[write++] = c;
    }
    // Ends the argument being collected, if any.  The terminating NUL goes
    // to the write position, which is at most the read position, so it never
    // lands on a byte still to be read.
    void finish() {
        if (start < 0) return;
        tail[write++] = '\0';
        if (count < maxArgs) argv[count++] = tail + start;
        start = -1;
    }
};

}  // namespace

int splitCommandTail(char *tail, int length, char **argv, int maxArgs) {
    Splitter s = {tail, argv, maxArgs, 0, 0, -1};
    bool quoted = false;
    int read = 0;
    while (read < length && tail[read] != '\r' && s.count < maxArgs) {
        char c = tail[read];
        if (c == '\\' && read + 1 < length && tail[read + 1] == '"') {
            s.keep('"');
            read += 2;
        } else if (c == '"') {
            // Every quote ends the argument: text before an opening quote and
            // after a closing one stands alone, and "" yields nothing.
            s.finish();
            quoted = !quoted;
            read++;
        } else if (!quoted && (c == ' ' || c == '\t')) {
            s.finish();
            read++;
        } else {
            s.keep(c);
            read++;
        }
    }
    s.finish();
    return s.count;
}
