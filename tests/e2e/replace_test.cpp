// How the structure file is replaced: its name, permissions and kind kept
// or refused, and a temporary file that a run left in its place taken back.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

#include "maintain_fixture.h"

namespace {

class Replace : public MaintainBox {
protected:
    mode_t modeOf(const std::string &path) {
        struct stat st;
        return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
    }
    // The names in a host directory, sorted, but the writers' lock.
    std::vector<std::string> names(const std::string &dir) {
        std::vector<std::string> all;
        DIR *d = opendir(dir.c_str());
        while (struct dirent *e = d ? readdir(d) : nullptr)
            if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..") && strcmp(e->d_name, WRITERS_LOCK))
                all.push_back(e->d_name);
        if (d) closedir(d);
        std::sort(all.begin(), all.end());
        return all;
    }
};

TEST_F(Replace, EveryRewriteKeepsTheFilesNameAndMode) {
    useDriveC();
    box.mkdirs('C', "WORK/SUB");
    for (const char *command : {"@c", "@", "+", "+work", "--work", "-work"}) {
        SCOPED_TRACE(command);
        box.mkdirs('C', "WORK/SUB");
        plant({{'C', {"OLD", "WORK"}}});
        chmod(filePath().c_str(), 0600);
        ::Run r = run({command});
        EXPECT_EQ(r.code, 0) << r.out;
        EXPECT_NE(bytes(), structureBytes({{'C', {"OLD", "WORK"}}}));
        EXPECT_EQ(modeOf(filePath()), 0600u);
        // The host name stays as it was, though the companion spells it
        // in upper case and '@' in lower case.
        EXPECT_EQ(names(box.host('C')).front(), "QDDIRS.DAT");
    }
}

TEST_F(Replace, AFileMadeByAtKeepsItsName) {
    useDriveC();
    box.mkdirs('C', "DOS");
    // The companion says C:\QDDIRS.DAT; '@' names a new file on a long-name
    // drive as it shows it, and later rewrites keep that name.
    ASSERT_EQ(box.qd({"@c"}).code, 0);
    for (const char *command : {"+", "@", "--dos"}) {
        EXPECT_EQ(box.qd({command}).code, 0) << command;
        EXPECT_EQ(names(box.host('C')), (std::vector<std::string>{"DOS", "qddirs.dat"})) << command;
    }
    EXPECT_NE(box.qd({}).out.find("Directory structure file = c:/qddirs.dat\n"), std::string::npos);
}

TEST_F(Replace, ANameWithTheTemporaryExtensionSurvives) {
    box.drive('C');
    box.plantResident(0, 0, std::string(1, '\xFF') + "Velun   QDRes   ");
    box.plantResident(0, 32, std::string("C:\\QDDIRS.$~$") + std::string(1, '\0'));
    box.plantResident(0, 112, std::string(1, '\0'));
    box.plantResident(0, 245, std::string(1, '\0'));
    box.mkdirs('C', "DOS");
    box.mkdirs('C', "NEW");
    std::string file = box.host('C', "QDDIRS.$~$");
    writeWhole(file, structureBytes({{'C', {"DOS"}}}));
    ::Run r = box.qd({"+new"});
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(readWhole(file), structureBytes({{'C', {"DOS", "NEW"}}}));
    EXPECT_EQ(box.qd({"@c"}).code, 0);
    EXPECT_EQ(readWhole(file), structureBytes({{'C', {"DOS", "NEW"}}}));
    EXPECT_EQ(names(box.host('C')), (std::vector<std::string>{"DOS", "NEW", "QDDIRS.$~$"}));
}

TEST_F(Replace, ALinkedStructureFileIsRefusedByEveryCommand) {
    useDriveC();
    box.mkdirs('C', "WORK");
    std::string real = box.root + "/real.dat";
    writeWhole(real, structureBytes({{'C', {"WORK"}}}));
    ASSERT_EQ(symlink(real.c_str(), filePath().c_str()), 0);
    for (const char *command : {"@c", "@", "+", "+work", "--work", "-work", "wo"}) {
        SCOPED_TRACE(command);
        ::Run r = box.qd({command});
        EXPECT_EQ(r.code, 2);
        // Told once, however often the run tries the file.
        size_t told = 0;
        for (size_t at = 0; (at = r.err.find("is a symbolic link", at)) != std::string::npos; at++)
            told++;
        EXPECT_EQ(told, 1u) << r.err;
        EXPECT_EQ(readWhole(real), structureBytes({{'C', {"WORK"}}}));
        struct stat st;
        EXPECT_TRUE(lstat(filePath().c_str(), &st) == 0 && S_ISLNK(st.st_mode));
        EXPECT_TRUE(isDir(box.host('C', "WORK")));
    }
}

TEST_F(Replace, AWholeTemporaryFileTakesTheMissingFilesPlace) {
    useDriveC();
    box.mkdirs('C', "DOS");
    const std::string whole = structureBytes({{'C', {"DOS"}}, {'D', {"GAMES"}}});
    struct Case {
        const char *what;
        std::string temporary;
        bool takenBack;
    } cases[] = {
        {"a whole file", whole, true},
        {"a file without sections", std::string(4, '\0'), true},
        {"cut inside a section", whole.substr(0, whole.size() - 3), false},
        {"cut at a section's end", whole.substr(0, 115), false},
        {"empty", "", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        unlink(filePath().c_str());
        writeWhole(temporaryPath(), c.temporary);
        ::Run r = box.qd({"do"});  // no subdirectory here: a search
        if (c.takenBack) {
            EXPECT_EQ(r.code, c.temporary == whole ? 0 : 3) << r.out;
            EXPECT_EQ(bytes(), c.temporary);
            EXPECT_FALSE(exists(temporaryPath()));
        } else {
            EXPECT_EQ(r.out, "Unable to open \"c:/qddirs.dat\".\n");
            EXPECT_EQ(r.code, 2);
            EXPECT_FALSE(exists(filePath()));
            EXPECT_EQ(readWhole(temporaryPath()), c.temporary);
        }
    }
    // An update takes it back as well, and goes on from it.
    unlink(filePath().c_str());
    writeWhole(temporaryPath(), whole);
    EXPECT_EQ(run({"+"}).code, 0);
    EXPECT_EQ(bytes(), structureBytes({{'C', {"DOS"}}, {'D', {"GAMES"}}}));
}

}  // namespace
