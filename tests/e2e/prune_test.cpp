// QD_PRUNE: the scan records a directory whose host name matches a pattern
// but does not descend into it; moves, wildcards and removals still see
// everything below it.
#include <algorithm>

#include "maintain_fixture.h"

namespace {

using Prune = MaintainBox;

Entries sorted(Entries e) {
    std::sort(e.begin(), e.end());
    return e;
}

TEST_F(Prune, TheScanLeavesOutWhatLiesInAPrunedDirectory) {
    useDriveC();
    plant({});
    for (const char *d : {"proj/node_modules/lodash/lib", "proj/__pycache__/x", "proj/src",
                          "proj/target/debug", "proj/targets/x", "proj/.cache/pip"})
        box.mkdirs('C', d);
    // Empty entries add nothing; "target" is a whole name, "__py*" and
    // "*cache" are wildcards (a leading dot is matched too).
    box.extraEnv["QD_PRUNE"] = "node_modules::__py*:target:*cache:";
    ASSERT_EQ(run({"@c"}).code, 0);
    EXPECT_EQ(sorted(structure().entriesOf('C')),
              sorted({"PROJ", "NODE_M~1/PROJ", "__PYCA~1/PROJ", "SRC/PROJ", "TARGET/PROJ",
                      "TARGETS/PROJ", "X/TARGETS/PROJ", "CACHE~1/PROJ"}));

    // Direct moves, wildcard targets and a search all reach into it.
    struct Case {
        std::vector<std::string> typed;
        const char *where;
    } cases[] = {
        {{"\\proj\\node_modules\\lodash\\lib"}, "proj/node_modules/lodash/lib"},
        {{"\\proj\\node_m~1\\lod*"}, "proj/node_modules/lodash"},
        {{"proj", "node"}, "proj/node_modules"},
    };
    for (auto &c : cases) {
        ::Run r = run(c.typed);
        EXPECT_EQ(r.code, 0) << c.typed[0] << ": " << r.out;
        EXPECT_EQ(box.cwd(), box.host('C', c.where)) << c.typed[0];
    }
    // A removal takes the whole tree.
    ::Run r = run({"-\\proj\\node_modules"});
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_FALSE(exists(box.host('C', "proj/node_modules")));

    // Without QD_PRUNE the rescan records everything.
    box.extraEnv.erase("QD_PRUNE");
    ASSERT_EQ(run({"@"}).code, 0);
    Entries all = structure().entriesOf('C');
    EXPECT_TRUE(std::count(all.begin(), all.end(), "DEBUG/TARGET/PROJ")) << all.size();
    EXPECT_TRUE(std::count(all.begin(), all.end(), "PIP/CACHE~1/PROJ")) << all.size();
}

}  // namespace
