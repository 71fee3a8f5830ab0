// The entry of QD.COM: the command tail split into arguments, one run of
// the program, its result as the exit code.
#include "front/dispatch.h"
#include "platform/dos/dos.h"

namespace {
// The longest tail, 126 characters, splits into at most 63 arguments.
enum { MAX_ARGS = 64 };
char *arguments[MAX_ARGS + 1];
char programName[] = "QD";
}

extern "C" int dosMain() {
    installBreakHandler();
    int argc = dosArguments(arguments, MAX_ARGS, programName);
    int code = qdMain(argc, arguments);
    settleDirectory();
    dosRestoreDta();
    restoreBreakSetting();
    outFlush();
    return code;
}
