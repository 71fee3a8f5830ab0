// The hosted program's entry: the backend starts, the run, the backend
// saves what DOS would keep.
#include <malloc.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "front/dispatch.h"
#include "include/exitcode.h"
#include "platform/hosted/host.h"
#include "platform/hosted/hostfs.h"

namespace {

// "--name", as a long option of another program is written: "--", a
// letter, then letters, digits and ". _ = -".
bool optionShaped(const char *arg) {
    if (strncmp(arg, "--", 2) != 0) return false;
    const char *c = arg + 2;
    if (!((*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z'))) return false;
    for (; *c; c++)
        if (!((*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') ||
              strchr("._=-", *c)))
            return false;
    return true;
}

// The first argument of the commands that come before the target (the
// dispatcher runs those one by one) that looks like a long option of
// another program and names no directory, so that "--path" would only
// fail: 0 when there is none.  "--build" stays the command that takes an
// existing build out of the database.
const char *strayOption(int argc, char **argv) {
    for (int i = 1; i < argc; i++) {
        const char *arg = argv[i];
        if (strncmp(arg, "++", 2) == 0 || !strchr("@+-#", arg[0]) || !arg[0]) return 0;
        if (!optionShaped(arg)) continue;
        host::Resolved r;
        int d = host::driveOf(arg + 2);
        bool longNames = d >= 0 && !host::drives[d].shortNames;
        if (host::resolve(arg + 2, false, longNames, r) != 0) return arg;
    }
    return 0;
}

// The usage on standard error, for an argument that is not qd's.
void usageOnError() {
    fflush(stdout);
    int out = dup(1);
    if (out < 0 || dup2(2, 1) < 0) return;
    showUsage();
    fflush(stdout);
    dup2(out, 1);
    close(out);
}

}  // namespace

int main(int argc, char **argv) {
    // Words that Linux users type by habit.  As a '-' command each would
    // delete a directory of that name, so they answer before anything
    // else, and need neither the companion nor a drive table; a directory
    // really named h is removed with "qd -h/", one named v with "qd -v/".
    if (argc >= 2) {
        const char *word = argv[1];
        if (!strcmp(word, "--help") || !strcmp(word, "-h")) {
            showUsage();
            fflush(stdout);
            return 0;
        }
        if (!strcmp(word, "--version") || !strcmp(word, "-v") || !strcmp(word, "-V")) {
            printf("qd %s\n", QD_VERSION);
            return 0;
        }
    }
    // A scan's read-ahead workers and sort parts would each take an arena
    // of the allocator's own, whose touched pages all count in the peak
    // memory; two arenas are shared without contention that shows.
    mallopt(M_ARENA_MAX, 2);
    // Blocks of 128 KB and more (the listings of large directories and
    // what their reads take meanwhile) are mapped apart and go back to the
    // system when freed.  glibc's own threshold rises past every such
    // block freed, after which they come from the heap, whose freed pages
    // stay resident: on 5 directories of 20,000 that was 1.5 MB of the peak.
    mallopt(M_MMAP_THRESHOLD, 128 << 10);
    int code = hostStart();
    if (code != 0) return code;
    if (const char *stray = strayOption(argc, argv)) {
        fprintf(stderr, "qd: %s is not an option of qd, nor a directory to take out of the database.\n",
                stray);
        usageOnError();
        return EXIT_UNSAFE;
    }
    hostHintsEnable(argc, argv);
    code = qdMain(argc, argv);
    int finish = hostFinish();
    hostHints(code);
    return code != 0 ? code : finish;
}
