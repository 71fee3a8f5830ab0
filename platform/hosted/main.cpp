// The hosted program's entry: the backend starts, the run, the backend
// saves what DOS would keep.
#include "front/dispatch.h"
#include "platform/hosted/host.h"

int main(int argc, char **argv) {
    int code = hostStart();
    if (code != 0) return code;
    hostHintsEnable();
    code = qdMain(argc, argv);
    int finish = hostFinish();
    hostHints(code);
    return code != 0 ? code : finish;
}
