// QD_PRUNE (the prune setting): host-name patterns whose directories the scan does not descend
// into (build trees, caches).  Only the scan is affected: moves, wildcard
// targets and removals still see every directory.
#include <fnmatch.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "platform/hosted/hostfs.h"
#include "platform/hosted/user/settings.h"

namespace host {

static std::vector<std::string> patterns;

// Read once per run, at its start (hostStart), so that the scan does not
// look the variable up again for every directory it lists, and tests that
// start the backend many times in one process see their own value.
void readPrunePatterns() {
    const char *value = hostSetting("prune");
    std::string now = value ? value : "";
    patterns.clear();
    size_t at = 0;
    while (at <= now.size()) {
        size_t end = now.find(':', at);
        if (end == std::string::npos) end = now.size();
        if (end > at) patterns.push_back(now.substr(at, end - at));  // "a::b" and a trailing ':' add nothing
        at = end + 1;
    }
}

// Shell wildcards without FNM_PERIOD: "*cache" prunes ".cache" as well,
// since a pattern names directories to skip, not files to expand.
bool pruned(const char *hostName) {
    for (const std::string &p : patterns)
        if (fnmatch(p.c_str(), hostName, 0) == 0) return true;
    return false;
}

}  // namespace host
