// The hosted program's entry: the backend starts, the run, the backend
// saves what DOS would keep.
#include <stdio.h>
#include <string.h>

#include "front/dispatch.h"
#include "platform/hosted/host.h"

#ifndef QD_VERSION
#define QD_VERSION "1.0"
#endif

int main(int argc, char **argv) {
    // Words that Linux users type by habit.  As a '-' command each would
    // delete a directory of that name, so they answer before anything
    // else, and need neither the companion nor a drive table; a directory
    // really named h is removed with "qd -h/".
    if (argc >= 2) {
        const char *word = argv[1];
        if (!strcmp(word, "--help") || !strcmp(word, "-h")) {
            showUsage();
            fflush(stdout);
            return 0;
        }
        if (!strcmp(word, "--version")) {
            printf("qd %s\n", QD_VERSION);
            return 0;
        }
    }
    int code = hostStart();
    if (code != 0) return code;
    hostHintsEnable();
    code = qdMain(argc, argv);
    int finish = hostFinish();
    hostHints(code);
    return code != 0 ? code : finish;
}
