// Starting the hosted backend inside a test process, as the program's
// start-up does: the drive table and runtime directory from the
// environment, cwd as the working directory it reads.
#ifndef QD_TESTS_UNIT_HOST_START_H
#define QD_TESTS_UNIT_HOST_START_H

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "include/qd.h"
#include "platform/hosted/host.h"
#include "platform/services.h"

// The name the tests' tables give a step at which the services call the
// test's hook.
inline const char *stepName(HostStep step) {
    switch (step) {
    case HostStep::ENTER: return "enter";
    case HostStep::OPENED: return "opened";
    case HostStep::DELETE: return "delete";
    case HostStep::REMOVE: return "remove";
    case HostStep::READ_AHEAD: return "read ahead";
    }
    return "";
}

// Returns hostStart's code (-1 when cwd cannot be entered); the test
// process's own working directory is put back.
inline int startHosted(const std::string &drives, const std::string &runtime,
                       const std::string &cwd) {
    setenv("QD_DRIVES", drives.c_str(), 1);
    setenv("QD_RUNTIME_DIR", runtime.c_str(), 1);
    // The settings of whoever runs the tests stay out of them.
    setenv("XDG_CONFIG_HOME", (runtime + "/no-settings").c_str(), 1);
    unsetenv("QD_CDFILE");
    char here[4096];
    if (!getcwd(here, sizeof here) || chdir(cwd.c_str()) != 0) return -1;
    int code = hostStart();
    return chdir(here) == 0 ? code : -1;
}

// startDir as the front end records it: the current drive and directory.
inline void setStartDir() {
    startDir[0] = char('A' + dosCurrentDisk());
    startDir[1] = ':';
    startDir[2] = '\\';
    dosCurrentDir(0, startDir + 3);
}

#endif
