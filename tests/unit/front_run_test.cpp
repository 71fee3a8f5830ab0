// Whole runs of qdMain inside the test process, where the backend's
// counters can be read.
#include <string>
#include <vector>

#include "companion_block.h"
#include "front/dispatch.h"
#include "paths_fixture.h"

namespace {

class Runs : public HostedPaths {
protected:
    std::string out;
    int run(std::vector<std::string> args) {
        args.insert(args.begin(), "qd");
        std::vector<char *> argv;
        for (auto &a : args) argv.push_back(&a[0]);
        testing::internal::CaptureStdout();
        int code = qdMain(int(argv.size()), argv.data());
        fflush(stdout);
        out = testing::internal::GetCapturedStdout();
        return code;
    }
    void plant(const std::string &history) {
        plantCompanion(box, 0, COMPANION_DEFAULT_FILE, history);
    }
};

TEST_F(Runs, EachDriveIsAskedForLongNamesOnceARun) {
    box.drive('C');
    box.drive('D');
    box.drive('E', "short");
    box.mkdirs('C', "A/B");
    box.mkdirs('D', "X");
    plant(std::string("C:\\A\0D:\\X\0E:\\\0C:\\A\\B\0D:\\\0\0", 25));
    start();
    EXPECT_EQ(run({}), 0);
    EXPECT_NE(out.find("Previous directory = c:/A\n"), std::string::npos) << out;
    EXPECT_NE(out.find("                 5 = d:/\n"), std::string::npos) << out;
    // C, D and E once each, although C and D are shown twice and the
    // structure file lies on C.
    EXPECT_EQ(hostCounters.volumeInfoCalls, 3);

    resetLongNameCache();
    hostCounters = HostCounters{};
    EXPECT_EQ(run({"a/b/"}), 0);  // parse, then the move
    EXPECT_EQ(hostCounters.volumeInfoCalls, 1);
}

}  // namespace
