// The hosted DOS services on temporary trees.
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/file.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "harness.h"
#include "host_start.h"
#include "platform/hosted/host.h"
#include "platform/hosted/hostfs.h"
#include "platform/policies.h"
#include "platform/services.h"

namespace {

class Hosted : public ::testing::Test {
protected:
    Sandbox box;

    // Starts the backend on the sandbox's drives, from a working directory
    // outside them unless cwd is given.
    void start(const std::string &cwd = "") {
        ASSERT_EQ(startHosted(box.drives, box.runtime, cwd.empty() ? box.root : cwd), 0);
    }

    static std::string currentDir(uint8_t drive = 0) {
        char buf[DOS_DIR_SIZE];
        DosResult r = dosCurrentDir(drive, buf);
        return r.carry ? "<error>" : buf;
    }

    // Every name an enumeration yields, in order.
    static std::vector<std::string> find(const char *pattern, uint16_t mask = 0x37) {
        std::vector<std::string> names;
        FindBlock b;
        for (DosResult r = dosFindFirst(&b, pattern, mask); !r.carry; r = dosFindNext(&b))
            names.push_back(b.name);
        return names;
    }

    // Steps from the current directory into its subdirectory name as the
    // scan walk does (between scanWalkBegin and scanWalkEnd): found by the
    // walk's own find, entered by that name.
    static bool stepAsTheWalk(const char *name) {
        FindBlock b;
        DosResult r = dosFindFirst(&b, "*.*", ATTR_HIDDEN | ATTR_SYSTEM | ATTR_DIRECTORY);
        while (!r.carry && strcmp(b.name, name) != 0) r = dosFindNext(&b);
        return !r.carry && !dosChangeDir(name).carry;
    }

    static std::set<std::string> shortNames(const char *dir) {
        std::string pattern = std::string(dir) + "\\*.*";
        auto v = find(pattern.c_str());
        return std::set<std::string>(v.begin(), v.end());
    }
};

// Short names of sibling host names.  Each case is one directory: its host
// names in byte order, each with the short name it must get.  Own names
// come first; aliases count ~1 to ~4 over the names that share six
// characters and extension, the fifth and later take two characters, the
// folded FNV-1a hash of the host name and ~1; a taken alias counts on.
TEST_F(Hosted, AliasesAreMadeAsWindows95MakesThem) {
    box.drive('C', "short");
    struct Case {
        const char *what;
        std::vector<std::pair<std::string, std::string>> names;  // host -> short
    } cases[] = {
        {"one of each",
         {{"..x.y", "X~1.Y"},                  // leading dots go
          {".config", "CONFIG~1"},
          {"Documents", "DOCUME~1"},
          {"Games", "GAMES"},                  // own name, first in byte order
          {"My Music", "MYMUSI~1"},            // blanks go
          {"Program Files", "PROGRA~1"},
          {"a b.c d", "AB~1.CD"},              // short name part: all of it
          {"dos", "DOS"},
          {"foo.", "FOO~1"},                   // an empty extension
          {"games", "GAMES~1"},                // "Games" keeps GAMES
          {"na\xc3\xafve.html", "NA_VE~1.HTM"},  // a UTF-8 character is one '_'
          {"notes.markdown", "NOTES~1.MAR"},
          {"read.me.txt", "README~1.TXT"},     // dots of the name part go
          {"\xd0\xa4\xd0\xbe\xd1\x82\xd0\xbe", "____~1"}}},  // Фото
        {"five and six sharing six characters, in byte order",
         {{"Document Scans", "DOCUME~1"},
          {"Documentation", "DOCUME~2"},
          {"Documented", "DOCUME~3"},
          {"Documents", "DOCUME~4"},
          {"Documents2", "DO0C41~1"},
          {"documents-old", "DO98C8~1"}}},
        {"the extension is part of what is shared",
         {{"notes.mark", "NOTES~1.MAR"},
          {"notes.markdown", "NOTES~2.MAR"},
          {"notes.text", "NOTES~1.TEX"}}},
        {"an own name takes the alias first",
         {{"DOCUME~1", "DOCUME~1"}, {"Documents", "DOCUME~2"}}},
        {"a taken alias counts on past its neighbours",
         {{"DOCUME~2", "DOCUME~2"}, {"Documentation", "DOCUME~1"}, {"Documents", "DOCUME~3"}}},
        {"the hashed form counts on too",
         {{"DO0C41~1", "DO0C41~1"},
          {"Documenta", "DOCUME~1"},
          {"Documentb", "DOCUME~2"},
          {"Documentc", "DOCUME~3"},
          {"Documentd", "DOCUME~4"},
          {"Documents2", "DO0C41~2"}}},
        {"a count past 9 gives up characters of the name",
         {{"DOCUME~1", "DOCUME~1"}, {"DOCUME~2", "DOCUME~2"}, {"DOCUME~3", "DOCUME~3"},
          {"DOCUME~4", "DOCUME~4"}, {"DOCUME~5", "DOCUME~5"}, {"DOCUME~6", "DOCUME~6"},
          {"DOCUME~7", "DOCUME~7"}, {"DOCUME~8", "DOCUME~8"}, {"DOCUME~9", "DOCUME~9"},
          {"Documents", "DOCUM~10"}}},
    };
    int dir = 0;
    for (auto &c : cases) {
        dir++;
        box.mkdirs('C', std::to_string(dir));
        for (auto &n : c.names) box.file('C', std::to_string(dir) + "/" + n.first);
    }
    start();
    dir = 0;
    for (auto &c : cases) {
        dir++;
        std::vector<std::string> want = {".", ".."};
        std::vector<std::string> hosts;
        for (auto &n : c.names) hosts.push_back(n.first);
        std::sort(hosts.begin(), hosts.end());
        for (auto &h : hosts)
            for (auto &n : c.names)
                if (n.first == h) want.push_back(n.second);
        std::string pattern = "C:\\" + std::to_string(dir) + "\\*.*";
        EXPECT_EQ(find(pattern.c_str()), want) << c.what;
    }
}

// An alias names its own entry: deleting DOCUME~2 deletes Documents, not
// the host name that owns DOCUME~1.
TEST_F(Hosted, AnAliasNamesItsOwnEntry) {
    box.drive('C', "short");
    box.file('C', "DOCUME~1");
    box.file('C', "Documents");
    start();
    EXPECT_FALSE(dosDeleteFile("C:\\DOCUME~2").carry);
    EXPECT_TRUE(exists(box.host('C', "DOCUME~1")));
    EXPECT_FALSE(exists(box.host('C', "Documents")));
}

// However many names stand in the way, an alias stays an 8.3 name: from
// ~1000 on the hash gives up digits to the count.
TEST_F(Hosted, AliasesStayShortPastAThousandClashes) {
    box.drive('C', "short");
    // Four names before it take ABX~1.TXT to ABX~4.TXT, so "ab x.txt" takes
    // the hashed form: its hash is AB05, and own names hold ~1 to ~999 of it.
    for (const char *n : {"AB X.TXT", "a b x.txt", "a bx.txt", "ab  x.txt"}) box.file('C', n);
    for (int n = 1; n < 1000; n++) {
        std::string count = "~" + std::to_string(n);
        box.file('C', std::string("AB").substr(0, 4 - count.size()) + "AB05" + count + ".TXT");
    }
    box.file('C', "ab x.txt");
    start();
    auto names = find("C:\\*.*");
    ASSERT_EQ(names.size(), 1004u);
    for (auto &n : names) EXPECT_LE(n.size(), 12u) << n;
    FindBlock b;
    ASSERT_FALSE(dosFindFirst(&b, "C:\\AB0~1000.TXT", 0).carry);
    EXPECT_EQ(b.attribute, ATTR_ARCHIVE);
    EXPECT_FALSE(dosDeleteFile("C:\\AB0~1000.TXT").carry);
    EXPECT_FALSE(exists(box.host('C', "ab x.txt")));
}

// Each key's count lasts as the table of the keys grows: forty keys of six
// characters in one directory, five names sharing each.  The blanks that
// lead the names (an alias leaves them out) put the first name of every
// key before the second of any in byte order, so the counts go up side by
// side.
TEST_F(Hosted, AliasCountsLastAsTheirTableGrows) {
    box.drive('C', "short");
    auto two = [](int k) { return std::string(1, char('0' + k / 10)) + char('0' + k % 10); };
    box.mkdirs('C', "d");
    for (int k = 0; k < 40; k++)
        for (int n = 1; n <= 5; n++)
            box.file('C', "d/" + std::string(size_t(6 - n), ' ') + "Key" + two(k) + "x");
    start();
    auto names = find("C:\\d\\*.*");
    ASSERT_EQ(names.size(), 2u + 200u);
    for (int k = 0; k < 40; k++) {
        for (int n = 1; n <= 4; n++)
            EXPECT_EQ(names[size_t(2 + 40 * (n - 1) + k)], "KEY" + two(k) + "X~" + std::to_string(n));
        const std::string &hashed = names[size_t(2 + 40 * 4 + k)];
        EXPECT_TRUE(hashed.size() == 8 && hashed.compare(0, 2, "KE") == 0 && hashed.compare(6, 2, "~1") == 0)
            << hashed;
    }
}

TEST_F(Hosted, WildcardsFollowDosRules) {
    box.drive('C', "short");
    box.mkdirs('C', "top/WGAMES");
    box.file('C', "top/WG.X");
    box.file('C', "top/readme.txt");
    box.file('C', "top/wg");
    start();
    struct Case {
        const char *pattern;
        std::vector<std::string> names;
    } cases[] = {
        // In byte order of the host names: WG.X, WGAMES, readme.txt, wg.
        {"C:\\top\\*.*", {".", "..", "WG.X", "WGAMES", "README.TXT", "WG"}},
        {"C:\\top\\WG*", {"WGAMES", "WG"}},
        {"C:\\top\\wg*.*", {"WG.X", "WGAMES", "WG"}},
        {"C:\\top\\*.TXT", {"README.TXT"}},
        {"C:\\top\\W?", {"WG"}},
        {"C:\\top\\*", {".", "..", "WGAMES", "WG"}},
        {"C:\\*.*", {"TOP"}},  // a root has no "." and ".."
        {"C:\\", {}},         // find first never finds a root
        {"C:\\nowhere\\*.*", {}},
    };
    for (auto &c : cases) EXPECT_EQ(find(c.pattern), c.names) << c.pattern;
}

// "." and ".." are left out at a drive's own root only: a folder that is
// another drive's root is an ordinary directory here.
TEST_F(Hosted, DotEntriesDependOnTheDrivesOwnRoot) {
    box.drive('C', "short");
    box.mkdirs('C', "inner/sub");
    box.drives += ";D=" + box.host('C', "inner");
    start();
    EXPECT_EQ(find("C:\\INNER\\*.*"), (std::vector<std::string>{".", "..", "SUB"}));
    EXPECT_EQ(find("D:\\*.*"), (std::vector<std::string>{"SUB"}));
}

TEST_F(Hosted, AttributeMaskFiltersHiddenAndDirectories) {
    box.drive('C');
    box.mkdirs('C', "d/.hid");
    box.mkdirs('C', "d/sub");
    box.file('C', "d/file");
    start();
    std::vector<std::string> plain = {"FILE"};
    EXPECT_EQ(find("C:\\d\\*.*", 0), plain);
    auto withDirs = find("C:\\d\\*.*", ATTR_DIRECTORY);
    EXPECT_EQ(withDirs, (std::vector<std::string>{".", "..", "FILE", "SUB"}));
    EXPECT_EQ(find("C:\\d\\*.*", 0x16).size(), 5u);

    FindBlock b;
    ASSERT_FALSE(dosFindFirst(&b, "C:\\d\\SUB", 0x16).carry);
    EXPECT_EQ(b.attribute, ATTR_DIRECTORY);
    ASSERT_FALSE(dosFindFirst(&b, "C:\\d\\FILE", 0x16).carry);
    EXPECT_EQ(b.attribute, ATTR_ARCHIVE);
}

TEST_F(Hosted, EnumerationsNestAndSurviveDeletion) {
    box.drive('C');
    box.mkdirs('C', "x/sub");
    for (const char *f : {"a", "b", "c", "d"}) box.file('C', std::string("x/") + f);
    box.file('C', "x/sub/inner");
    start();
    ASSERT_FALSE(dosChangeDir("C:\\x").carry);
    std::vector<std::string> seen, inner;
    FindBlock outer;
    for (DosResult r = dosFindFirst(&outer, "*.*", 0x37); !r.carry; r = dosFindNext(&outer)) {
        seen.push_back(outer.name);
        if (outer.attribute & ATTR_DIRECTORY) {
            if (outer.name[0] == '.') continue;
            FindBlock nested;
            std::string pattern = std::string(outer.name) + "\\*.*";
            for (DosResult q = dosFindFirst(&nested, pattern.c_str(), 0x37); !q.carry;
                 q = dosFindNext(&nested))
                inner.push_back(nested.name);
        } else {
            EXPECT_FALSE(dosDeleteFile(outer.name).carry) << outer.name;
        }
    }
    EXPECT_EQ(seen, (std::vector<std::string>{".", "..", "A", "B", "C", "D", "SUB"}));
    EXPECT_EQ(inner, (std::vector<std::string>{".", "..", "INNER"}));
    EXPECT_FALSE(exists(box.host('C', "x/a")));
    EXPECT_TRUE(exists(box.host('C', "x/sub/inner")));
}

// The current directory is listed through the descriptor that holds it: a
// listing read again after a change starts from its first entry, and a
// directory that may be searched but not read is still entered (and lists
// nothing, as it cannot be read).
TEST_F(Hosted, TheCurrentDirectoryIsListedThroughItsOwnDescriptor) {
    box.drive('C');
    box.mkdirs('C', "x/old");
    box.mkdirs('C', "x/shut");
    start();
    ASSERT_FALSE(dosChangeDir("C:\\x").carry);
    EXPECT_EQ(find("*.*"), (std::vector<std::string>{".", "..", "OLD", "SHUT"}));
    ASSERT_FALSE(dosMakeDir("NEW").carry);
    EXPECT_EQ(find("*.*"), (std::vector<std::string>{".", "..", "NEW", "OLD", "SHUT"}));
    EXPECT_EQ(find("C:\\x\\*.*"), (std::vector<std::string>{".", "..", "NEW", "OLD", "SHUT"}));

    if (geteuid() == 0) return;  // permissions do not bind root
    chmod(box.host('C', "x/shut").c_str(), 0100);
    ASSERT_FALSE(dosChangeDir("SHUT").carry);
    EXPECT_EQ(currentDir(), "X\\SHUT");
    EXPECT_EQ(find("*.*"), (std::vector<std::string>{".", ".."}));
    ASSERT_FALSE(dosChangeDir("..").carry);
    EXPECT_EQ(currentDir(), "X");
    chmod(box.host('C', "x/shut").c_str(), 0700);
}

TEST_F(Hosted, ReadOnlyFilesNeedTheirAttributesCleared) {
    box.drive('C');
    box.file('C', "locked");
    chmod(box.host('C', "locked").c_str(), 0444);
    start();
    FindBlock b;
    ASSERT_FALSE(dosFindFirst(&b, "C:\\LOCKED", 0).carry);
    EXPECT_EQ(b.attribute, ATTR_ARCHIVE | ATTR_READ_ONLY);
    DosResult r = dosDeleteFile("C:\\LOCKED");  // refused also when run as root
    EXPECT_TRUE(r.carry);
    EXPECT_EQ(r.ax, DOS_ACCESS_DENIED);
    EXPECT_TRUE(exists(box.host('C', "locked")));
    EXPECT_FALSE(dosSetAttributes("C:\\LOCKED", 0).carry);
    EXPECT_FALSE(dosDeleteFile("C:\\LOCKED").carry);
    EXPECT_FALSE(exists(box.host('C', "locked")));
}

TEST_F(Hosted, CriticalErrorsFailWithCodeZero) {
    box.drive('C');
    box.drive('A', "nodisk");
    box.drive('E', "readonly");
    box.mkdirs('E', "old");
    box.file('E', "old/f");
    box.drives += ";B=" + box.root + "/unmounted";  // a root that is missing
    start();
    FindBlock b;
    char buf[260];
    struct Case {
        const char *what;
        DosResult r;
    } cases[] = {
        {"chdir A:", dosChangeDir("A:.")},
        {"chdir B:", dosChangeDir("B:.")},
        {"long chdir B:", dosLongChangeDir("B:\\")},
        {"full path B:", dosLongFullPath(1, "B:\\", buf)},
        {"find A:", dosFindFirst(&b, "A:*.*", 0x16)},
        {"volume A:", dosVolumeInfo("A:\\", buf, 33)},
        {"mkdir E:", dosMakeDir("E:\\new")},
        {"rmdir E:", dosRemoveDir("E:\\old")},
        {"delete E:", dosDeleteFile("E:\\old\\f")},
        {"attrib E:", dosSetAttributes("E:\\old\\f", 0)},
        {"rename E:", dosRename("E:\\old\\f", "E:\\old\\g")},
        {"long mkdir E:", dosLongMakeDir("E:\\new")},
    };
    for (auto &c : cases) {
        EXPECT_TRUE(c.r.carry) << c.what;
        EXPECT_EQ(c.r.ax, 0) << c.what;
    }
    EXPECT_EQ(fileOpen("E:\\new.dat", FILE_WRITE), nullptr);
    // Reading a write-protected disk works.
    EXPECT_FALSE(dosChangeDir("E:\\old").carry);
    DosFile *f = fileOpen("E:\\old\\f", FILE_READ);
    ASSERT_NE(f, nullptr);
    fileClose(f);
    EXPECT_TRUE(exists(box.host('E', "old/f")));
}

TEST_F(Hosted, SelectingAMissingDriveKeepsTheCurrentOne) {
    box.drive('C');
    box.drive('D');
    start();
    dosSelectDisk(3);
    EXPECT_EQ(dosCurrentDisk(), 3);
    dosSelectDisk(20);  // no drive U
    EXPECT_EQ(dosCurrentDisk(), 3);
    char buf[DOS_DIR_SIZE];
    EXPECT_TRUE(dosCurrentDir(21, buf).carry);
}

TEST_F(Hosted, CurrentDirectoryStopsAtThePathLimit) {
    box.drive('C', "short");
    // Levels of 8 characters: as many as fit the limit (seven for DOS's
    // 63, "\"-joined 62), and one more that does not.
    const int fit = (DOS_DIR_SIZE - 1 + 1) / 9;
    std::string path, dos;
    for (int i = 0; i <= fit; i++) {
        char name[9];
        snprintf(name, sizeof name, "DIREC%03d", i);
        path += (i ? "/" : "") + std::string(name);
        if (i < fit) dos += "\\" + std::string(name);
    }
    const std::string last = path.substr(path.size() - 8);
    box.mkdirs('C', path);
    start();
    EXPECT_FALSE(dosChangeDir(("C:" + dos).c_str()).carry);
    EXPECT_EQ(currentDir().size(), size_t(fit * 9 - 1));
    DosResult r = dosChangeDir(last.c_str());
    EXPECT_TRUE(r.carry);
    EXPECT_EQ(r.ax, DOS_PATH_NOT_FOUND);
    EXPECT_EQ(currentDir(), dos.substr(1));
    // Nothing is made that could not be made current.
    for (DosResult made : {dosMakeDir("XXXXXXXX"), dosMakeDir("C:XXXXXXXX")}) {
        EXPECT_TRUE(made.carry);
        EXPECT_EQ(made.ax, DOS_PATH_NOT_FOUND);
    }
    EXPECT_FALSE(exists(box.host('C', path.substr(0, fit * 9 - 1) + "/XXXXXXXX")));

    // A process started deeper gets the nearest ancestor that fits.
    start(box.host('C', path));
    EXPECT_EQ(currentDir(), dos.substr(1));
}

TEST_F(Hosted, ClassicPathsAreUpperCasedAndTruncated) {
    box.drive('C', "short");
    box.mkdirs('C', "LONGNAME/SUB");
    start();
    EXPECT_FALSE(dosChangeDir("c:\\longnamexyz/sub").carry);
    EXPECT_EQ(currentDir(), "LONGNAME\\SUB");
    EXPECT_FALSE(dosChangeDir("..").carry);
    EXPECT_EQ(currentDir(), "LONGNAME");
    EXPECT_TRUE(dosChangeDir("C:\\..").carry);  // nothing above a root
    EXPECT_TRUE(dosChangeDir("C:\\long name").carry);
}

TEST_F(Hosted, LongNameServices) {
    box.drive('C');
    box.drive('D', "short");
    box.mkdirs('C', "Program Files/Tools");
    start();
    char fs[33];
    DosResult v = dosVolumeInfo("C:\\", fs, sizeof fs);
    EXPECT_FALSE(v.carry);
    EXPECT_TRUE(v.bx & VOLUME_LONG_NAMES);
    DosResult s = dosVolumeInfo("D:\\", fs, sizeof fs);
    EXPECT_TRUE(s.carry);
    EXPECT_EQ(s.ax, DOS_NOT_SUPPORTED);
    EXPECT_EQ(dosLongChangeDir("D:\\").ax, DOS_NOT_SUPPORTED);

    EXPECT_FALSE(dosLongChangeDir("C:\\program files\\TOOLS").carry);
    char buf[DOS_DIR_SIZE];
    dosCurrentDir(0, buf);
    std::string shortForm = buf;
    EXPECT_EQ(shortForm, "PROGRA~1\\TOOLS");

    char full[260];
    EXPECT_FALSE(dosLongFullPath(2, "C:.", full).carry);
    EXPECT_STREQ(full, "C:\\Program Files\\Tools");
    EXPECT_FALSE(dosLongFullPath(1, "C:\\Program Files", full).carry);
    EXPECT_EQ(std::string(full), "C:\\" + shortForm.substr(0, 8));
    strcpy(full, "C:..");  // source and result may be the same buffer
    EXPECT_FALSE(dosLongFullPath(2, full, full).carry);
    EXPECT_STREQ(full, "C:\\Program Files");
    strcpy(full, "unchanged");
    DosResult missing = dosLongFullPath(1, "C:\\nowhere\\x", full);
    EXPECT_TRUE(missing.carry);
    EXPECT_EQ(missing.ax, DOS_PATH_NOT_FOUND);
    EXPECT_STREQ(full, "unchanged");

    EXPECT_FALSE(dosLongMakeDir("C:\\Program Files\\New Folder").carry);
    EXPECT_TRUE(isDir(box.host('C', "Program Files/New Folder")));
    DosResult again = dosLongMakeDir("C:\\program files\\new folder");
    EXPECT_TRUE(again.carry);
    EXPECT_EQ(again.ax, DOS_ACCESS_DENIED);
    EXPECT_EQ(dosLongMakeDir("C:\\gone\\x").ax, DOS_PATH_NOT_FOUND);
}

// The long-name services take host names and whole short names; a long
// name is never cut to 8.3 to make it match another directory.
TEST_F(Hosted, LongNamesAreNeverCutToFit) {
    box.drive('C');
    box.mkdirs('C', "DOCUMENT");
    box.mkdirs('C', "Program Files");
    start();
    char full[260];
    ASSERT_FALSE(dosLongFullPath(1, "C:\\Program Files", full).carry);
    std::string alias = std::string(full).substr(3);
    struct Case {
        std::string path;
        const char *longForm;  // 0: names nothing
    } cases[] = {
        {"C:\\documentation", 0},
        {"C:\\DOCUMENT.TXTX", 0},
        {"C:\\document", "C:\\DOCUMENT"},
        {"C:\\" + alias, "C:\\Program Files"},
        {"C:\\program files", "C:\\Program Files"},
    };
    for (auto &c : cases) {
        strcpy(full, "unchanged");
        DosResult r = dosLongFullPath(2, c.path.c_str(), full);
        EXPECT_EQ(r.carry, c.longForm == 0) << c.path;
        EXPECT_STREQ(full, c.longForm ? c.longForm : "unchanged") << c.path;
        EXPECT_EQ(dosLongChangeDir(c.path.c_str()).carry, c.longForm == 0) << c.path;
    }
    EXPECT_FALSE(dosLongMakeDir("C:\\documentation").carry);
    EXPECT_TRUE(isDir(box.host('C', "documentation")));
}

TEST_F(Hosted, LinksAreFilesAndDeletedAlone) {
    box.drive('C');
    box.mkdirs('C', "keep/inside");
    box.file('C', "keep/precious", "data");
    box.mkdirs('C', "work");
    ASSERT_EQ(symlink(box.host('C', "keep").c_str(), box.host('C', "work/link").c_str()), 0);
    start();
    FindBlock b;
    ASSERT_FALSE(dosFindFirst(&b, "C:\\work\\LINK", 0x16).carry);
    EXPECT_EQ(b.attribute & ATTR_DIRECTORY, 0);
    EXPECT_TRUE(dosChangeDir("C:\\work\\link").carry);
    EXPECT_FALSE(dosSetAttributes("C:\\work\\LINK", 0).carry);
    EXPECT_FALSE(dosDeleteFile("C:\\work\\LINK").carry);
    EXPECT_FALSE(exists(box.host('C', "work/link")));
    EXPECT_EQ(readWhole(box.host('C', "keep/precious")), "data");
    EXPECT_TRUE(isDir(box.host('C', "keep/inside")));
}

TEST_F(Hosted, RemovingDirectories) {
    box.drive('C');
    box.drive('D');
    box.mkdirs('C', "full/x");
    box.mkdirs('C', "empty");
    box.mkdirs('C', "held");
    start();
    ASSERT_FALSE(dosChangeDir("C:\\held").carry);
    EXPECT_EQ(dosRemoveDir("C:\\full").ax, DOS_ACCESS_DENIED);
    EXPECT_EQ(dosRemoveDir("C:\\held").ax, DOS_CURRENT_DIRECTORY);
    EXPECT_TRUE(dosRemoveDir("C:\\").carry);
    EXPECT_FALSE(dosRemoveDir("C:\\empty").carry);
    EXPECT_FALSE(isDir(box.host('C', "empty")));
}

TEST_F(Hosted, FilesByDosPath) {
    box.drive('C');
    box.drive('D', "short");
    start();
    DosFile *f = fileOpen("C:\\qddirs.dat", FILE_WRITE);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(fileWrite(f, "ab\ncd", 5), 5);
    EXPECT_EQ(fileClose(f), 0);
    EXPECT_EQ(readWhole(box.host('C', "qddirs.dat")), "ab\ncd");  // as typed
    f = fileOpen("d:/qddirs.dat", FILE_WRITE);
    ASSERT_NE(f, nullptr);
    fileClose(f);
    EXPECT_TRUE(exists(box.host('D', "QDDIRS.DAT")));  // short name, upper case

    f = fileOpen("C:\\QDDIRS.DAT", FILE_READ);
    ASSERT_NE(f, nullptr);
    char line[66];
    EXPECT_EQ(fileReadLine(f, line, sizeof line), 2);
    EXPECT_STREQ(line, "ab");
    EXPECT_EQ(fileReadLine(f, line, sizeof line), FILE_LINE_END);
    EXPECT_STREQ(line, "cd");
    EXPECT_EQ(fileSeek(f, 1), 0);
    char c;
    EXPECT_EQ(fileRead(f, &c, 1), 1);
    EXPECT_EQ(c, 'b');
    EXPECT_EQ(fileTell(f), 2);
    fileClose(f);
    EXPECT_EQ(fileOpen("C:\\missing.dat", FILE_READ), nullptr);

    EXPECT_FALSE(dosRename("C:\\QDDIRS.DAT", "C:\\renamed.dat").carry);
    EXPECT_TRUE(exists(box.host('C', "renamed.dat")));
}

TEST_F(Hosted, WritingNeverFollowsALink) {
    box.drive('C');
    box.file('C', "target", "keep");
    ASSERT_EQ(symlink(box.host('C', "target").c_str(), box.host('C', "db.dat").c_str()), 0);
    start();
    EXPECT_EQ(fileOpen("C:\\DB.DAT", FILE_WRITE), nullptr);
    EXPECT_EQ(readWhole(box.host('C', "target")), "keep");
}

// Only regular files open: a named pipe would wait for a writer for ever.
TEST_F(Hosted, OnlyRegularFilesOpen) {
    box.drive('C');
    ASSERT_EQ(mkfifo(box.host('C', "pipe.dat").c_str(), 0644), 0);
    ASSERT_EQ(symlink(box.host('C', "pipe.dat").c_str(), box.host('C', "link.dat").c_str()), 0);
    start();
    for (const char *name : {"C:\\PIPE.DAT", "C:\\LINK.DAT"})
        for (int mode : {FILE_READ, FILE_WRITE}) EXPECT_EQ(fileOpen(name, mode), nullptr) << name;
}

// The writers' lock: nested calls count, another holder is waited for a
// bounded time and then named; a new file is made only where none is.
TEST_F(Hosted, ReplacingAFileWhole) {
    box.drive('C');
    chmod(box.host('C').c_str(), 0755);  // a folder of the user's own: the lock is beside the file
    box.file('C', "QDDIRS.DAT", "old");
    start();
    ASSERT_EQ(fileLock("C:\\QDDIRS.DAT"), 0);
    EXPECT_EQ(fileLock("c:/qddirs.dat"), 0);
    fileUnlock();
    int other = open(box.host('C', WRITERS_LOCK).c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_NE(flock(other, LOCK_EX | LOCK_NB), 0) << "still held after one of two unlocks";
    fileUnlock();
    ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
    testing::internal::CaptureStderr();
    EXPECT_NE(hostLockFile("C:\\QDDIRS.DAT", 200), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "another process has held the lock on " + box.host('C', "QDDIRS.DAT") + " (" +
                  box.host('C', WRITERS_LOCK) + ") for 0 seconds"),
              std::string::npos);
    close(other);

    DosFile *f = fileOpen("C:\\QDDIRS.$~$", FILE_CREATE);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(fileOpen("C:\\QDDIRS.$~$", FILE_CREATE), nullptr) << "it exists now";
    fileWrite(f, "new", 3);
    EXPECT_EQ(fileClose(f), 0);
    chmod(box.host('C', "QDDIRS.DAT").c_str(), 0440);  // read-only: kept
    EXPECT_TRUE(fileReplace("C:\\QDDIRS.$~$", "C:\\QDDIRS.DAT").carry);
    chmod(box.host('C', "QDDIRS.DAT").c_str(), 0640);
    EXPECT_FALSE(fileReplace("C:\\QDDIRS.$~$", "c:\\qddirs.dat").carry);
    EXPECT_EQ(readWhole(box.host('C', "QDDIRS.DAT")), "new");
    EXPECT_FALSE(exists(box.host('C', "qddirs.dat")));
    EXPECT_FALSE(exists(box.host('C', "QDDIRS.$~$")));
}

// Root replacing another user's structure file in a folder that user may
// write: whatever is put in the temporary file's place after it was
// written (a link to a file of root's, a second name of one, a file of the
// other user's) is neither given the old file's owner and mode nor put in
// its place.
TEST_F(Hosted, AReplacementActsOnlyOnTheFileItWrote) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: files are given to another user";
    unsigned other = unusedId();
    box.drive('C');
    std::string dir = box.host('C'), file = box.host('C', "QDDIRS.DAT"),
                temporary = box.host('C', "QDDIRS.$~$"), secret = box.root + "/secret";
    ASSERT_EQ(chown(dir.c_str(), other, other), 0);
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    struct Case {
        const char *what;
        std::function<void()> plant;
    } cases[] = {
        {"a link to root's file",
         [&] {
             unlink(temporary.c_str());
             ASSERT_EQ(symlink(secret.c_str(), temporary.c_str()), 0);
         }},
        {"a second name of root's file",
         [&] {
             unlink(temporary.c_str());
             ASSERT_EQ(link(secret.c_str(), temporary.c_str()), 0);
         }},
        {"a file of the other user's",
         [&] {
             unlink(temporary.c_str());
             writeWhole(temporary, "planted");
             ASSERT_EQ(chown(temporary.c_str(), other, other), 0);
         }},
        {"nothing", [] {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        writeWhole(secret, "root's");
        ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
        writeWhole(file, "old");
        ASSERT_EQ(chown(file.c_str(), other, other), 0);
        ASSERT_EQ(chmod(file.c_str(), 0644), 0);
        start();
        DosFile *f = fileOpen("C:\\QDDIRS.$~$", FILE_CREATE);
        ASSERT_NE(f, nullptr);
        fileWrite(f, "new", 3);
        ASSERT_EQ(fileClose(f), 0);
        c.plant();
        testing::internal::CaptureStderr();
        bool replaced = !fileReplace("C:\\QDDIRS.$~$", "C:\\QDDIRS.DAT").carry;
        std::string err = testing::internal::GetCapturedStderr();
        struct stat st;
        ASSERT_EQ(stat(secret.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(readWhole(secret), "root's");
        ASSERT_EQ(lstat(file.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, other);
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        bool planted = strcmp(c.what, "nothing") != 0;
        EXPECT_EQ(replaced, !planted);
        EXPECT_EQ(readWhole(file), planted ? "old" : "new");
        if (planted) EXPECT_NE(err.find("no longer the file this run wrote"), std::string::npos) << err;
        unlink(temporary.c_str());
        removeOnInterrupt(0);
    }
}

// A run may hold a new file of each kind at once (a scan writes the
// structure file's and the long names' side by side): each takes its own
// name alone, and only while its own name still gives the file written;
// one dropped is gone, and the new files that runs killed outright left
// are removed once they are a minute old.
TEST_F(Hosted, EachKindOfReplacementTakesItsOwnPlace) {
    box.drive('C');
    box.file('C', "QDDIRS.DAT", "old");
    const std::string dir = box.root + "/names", kept = dir + "/kept";
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    writeWhole(kept + ".OldOne", "left a while ago");
    struct timespec times[2] = {{time(nullptr) - 120, 0}, {time(nullptr) - 120, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (kept + ".OldOne").c_str(), times, 0), 0);
    writeWhole(kept + ".NewOne", "another run's, still writing");
    writeWhole(kept + ".other", "not a new file's name");
    auto newFiles = [&] {
        std::set<std::string> names;
        DIR *d = opendir(dir.c_str());
        while (struct dirent *e = readdir(d))
            if (strncmp(e->d_name, "kept.", 5) == 0) names.insert(e->d_name);
        closedir(d);
        return names;
    };
    auto make = [&](const std::string &content) {
        int fd = host::createReplacement(host::Replaced::KEPT_NAMES, dir, "kept", O_WRONLY);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(write(fd, content.data(), content.size()), ssize_t(content.size()));
        close(fd);
    };
    start();
    DosFile *f = fileOpen("C:\\QDDIRS.$~$", FILE_CREATE);
    ASSERT_NE(f, nullptr);
    fileWrite(f, "new", 3);
    ASSERT_EQ(fileClose(f), 0);
    make("names");
    EXPECT_EQ(newFiles().size(), 3u) << "the old one removed, the new one made";
    EXPECT_EQ(newFiles().count("kept.OldOne"), 0u);
    EXPECT_EQ(host::placeReplacement(host::Replaced::KEPT_NAMES, "kept", false), host::REPLACE_PLACED);
    EXPECT_EQ(readWhole(kept), "names");
    EXPECT_EQ(readWhole(box.host('C', "QDDIRS.DAT")), "old") << "the other kind's is not touched";
    EXPECT_FALSE(fileReplace("C:\\QDDIRS.$~$", "C:\\QDDIRS.DAT").carry);
    EXPECT_EQ(readWhole(box.host('C', "QDDIRS.DAT")), "new");
    EXPECT_EQ(readWhole(kept), "names");

    // Another file put in the new one's place is neither put in place nor
    // removed.
    std::set<std::string> before = newFiles();
    make("second");
    std::string made;
    for (const std::string &n : newFiles())
        if (!before.count(n)) made = dir + "/" + n;
    ASSERT_FALSE(made.empty());
    writeWhole(made + "-planted", "planted");
    ASSERT_EQ(rename((made + "-planted").c_str(), made.c_str()), 0);
    EXPECT_EQ(host::placeReplacement(host::Replaced::KEPT_NAMES, "kept", false), host::REPLACE_SWAPPED);
    host::dropReplacement(host::Replaced::KEPT_NAMES);
    EXPECT_EQ(readWhole(kept), "names");
    EXPECT_EQ(readWhole(made), "planted");
    unlink(made.c_str());

    make("dropped");
    host::dropReplacement(host::Replaced::KEPT_NAMES);
    EXPECT_EQ(newFiles(), before);
    EXPECT_EQ(host::placeReplacement(host::Replaced::KEPT_NAMES, "kept", false), host::REPLACE_FAILED) << "none held";
    hostFinish();
}

TEST_F(Hosted, ADirectoryIsListedOncePerRun) {
    box.drive('C');
    box.mkdirs('C', "a/b");
    box.file('C', "a/f");
    start();
    long before = hostCounters.directoryListings;
    for (int i = 0; i < 3; i++) {
        EXPECT_FALSE(dosChangeDir("C:\\A\\B").carry);
        EXPECT_FALSE(dosChangeDir("C:\\").carry);
        FindBlock b;
        EXPECT_FALSE(dosFindFirst(&b, "C:\\A\\*.*", 0x16).carry);
        char full[260];
        EXPECT_FALSE(dosLongFullPath(1, "C:\\a\\b", full).carry);
        DosFile *f = fileOpen("C:\\A\\F", FILE_READ);
        ASSERT_NE(f, nullptr);
        fileClose(f);
    }
    long listed = hostCounters.directoryListings - before;
    EXPECT_LE(listed, 3);  // the root, A and at most B
    // A change of the directory by a service lists it afresh, once.
    long mid = hostCounters.directoryListings;
    EXPECT_FALSE(dosMakeDir("C:\\A\\NEW").carry);
    FindBlock b;
    EXPECT_FALSE(dosFindFirst(&b, "C:\\A\\NEW", 0x16).carry);
    EXPECT_FALSE(dosFindFirst(&b, "C:\\A\\NEW", 0x16).carry);
    EXPECT_EQ(hostCounters.directoryListings - mid, 1);
}

// Emptying a directory (clear read-only, delete, remove subdirectories, as
// a tree removal does) works from the one listing; reading the directory
// again after every deletion would make the removal quadratic.
TEST_F(Hosted, DeletionsDoNotListTheDirectoryAgain) {
    box.drive('C');
    box.mkdirs('C', "x/sub1");
    box.mkdirs('C', "x/sub2");
    for (int i = 0; i < 40; i++) {
        std::string name = "x/f" + std::to_string(i);
        box.file('C', name);
        if (i % 3 == 0) chmod(box.host('C', name).c_str(), 0444);
    }
    box.mkdirs('C', "y");
    box.file('C', "y/Games", "upper");
    box.file('C', "y/games", "lower");
    start();
    ASSERT_FALSE(dosChangeDir("C:\\X").carry);
    FindBlock b;
    ASSERT_FALSE(dosFindFirst(&b, "C:\\Y\\*.*", 0x37).carry);
    long before = hostCounters.directoryListings;
    FindBlock outer;
    for (DosResult r = dosFindFirst(&outer, "*.*", 0x37); !r.carry; r = dosFindNext(&outer)) {
        if (outer.attribute & ATTR_DIRECTORY) {
            if (outer.name[0] != '.') {
                EXPECT_FALSE(dosRemoveDir(outer.name).carry) << outer.name;
            }
            continue;
        }
        if (outer.attribute & ATTR_READ_ONLY) {
            EXPECT_FALSE(dosSetAttributes(outer.name, 0).carry) << outer.name;
            ASSERT_FALSE(dosFindFirst(&b, outer.name, 0).carry);
            EXPECT_EQ(b.attribute, ATTR_ARCHIVE) << outer.name;  // the new attributes show
        }
        EXPECT_FALSE(dosDeleteFile(outer.name).carry) << outer.name;
        EXPECT_TRUE(dosFindFirst(&b, outer.name, 0).carry) << outer.name;  // and the deletion
    }
    EXPECT_EQ(find("C:\\X\\*.*"), (std::vector<std::string>{".", ".."}));
    EXPECT_LE(hostCounters.directoryListings - before, 1);  // at most X itself, once
    DIR *d = opendir(box.host('C', "x").c_str());
    ASSERT_NE(d, nullptr);
    int left = 0;
    while (struct dirent *e = readdir(d)) left += e->d_name[0] != '.';
    closedir(d);
    EXPECT_EQ(left, 0);

    // A name that differs only in case from a deleted one is still found.
    EXPECT_FALSE(dosDeleteFile("C:\\Y\\Games").carry);
    DosFile *f = fileOpen("C:\\Y\\GAMES", FILE_READ);
    ASSERT_NE(f, nullptr);
    char text[8] = {0};
    EXPECT_EQ(fileRead(f, text, 5), 5);
    fileClose(f);
    EXPECT_STREQ(text, "lower");
}

// The scan walk: a directory stepped into whose links say it has no
// subdirectory is recorded without being read, where the file system counts
// them; everything is still found, also a directory that one of our own
// services makes in such a directory after the step into it.
TEST_F(Hosted, TheWalkReadsNoDirectoryWithoutSubdirectories) {
    box.drive('C');
    box.mkdirs('C', "a/b/c");
    box.mkdirs('C', "a/e");
    box.mkdirs('C', "f");
    box.file('C', "f/only files");
    HostReadAheadForTests saved = hostTest.readAhead;
    hostTest.readAhead.workers = -1;  // the walk alone steps and lists
    start();
    const uint16_t walk = ATTR_HIDDEN | ATTR_SYSTEM | ATTR_DIRECTORY;
    // What the walk finds below the current directory, as the scan walks it.
    std::function<void(const std::string &, std::vector<std::string> &)> walkFrom =
        [&](const std::string &at, std::vector<std::string> &seen) {
            FindBlock b;
            for (DosResult r = dosFindFirst(&b, "*.*", walk); !r.carry; r = dosFindNext(&b)) {
                if (!(b.attribute & ATTR_DIRECTORY) || b.name[0] == '.') continue;
                std::string name = at + "\\" + b.name;
                seen.push_back(name);
                ASSERT_FALSE(dosChangeDir(b.name).carry) << name;
                walkFrom(name, seen);
                ASSERT_FALSE(dosChangeDir("..").carry) << name;
            }
        };
    ASSERT_FALSE(dosChangeDir("C:\\").carry);
    long before = hostCounters.directoryListings;
    std::vector<std::string> seen;
    scanWalkBegin();
    walkFrom("", seen);
    EXPECT_EQ(seen, (std::vector<std::string>{"\\A", "\\A\\B", "\\A\\B\\C", "\\A\\E", "\\F"}));
    struct statfs fs;
    ASSERT_EQ(statfs(box.host('C').c_str(), &fs), 0);
    if (fs.f_type == EXT2_SUPER_MAGIC || fs.f_type == XFS_SUPER_MAGIC || fs.f_type == TMPFS_MAGIC) {
        EXPECT_EQ(hostCounters.directoryListings - before, 3);  // the root, A and B
    }

    // Stepped into E as the walk does, then a directory made there.
    ASSERT_FALSE(dosChangeDir("A").carry);
    ASSERT_TRUE(stepAsTheWalk("E"));
    ASSERT_FALSE(dosMakeDir("NEW").carry);
    EXPECT_EQ(find("*.*", walk), (std::vector<std::string>{".", "..", "NEW"}));
    scanWalkEnd();
    hostFinish();
    hostTest.readAhead = saved;
}

// The walk steps into LEAF, a directory without subdirectories, and then
// someone swaps it for a link to VICTIM or for VICTIM itself before a
// service that needs it opened runs there.  Held without a descriptor
// (everyone may search it), LEAF is opened then only as the directory the
// step saw, so the service fails as in a vanished directory; one that not
// everyone may search was opened at the step, and the service acts in the
// directory held, wherever it went.  VICTIM is never touched.
TEST_F(Hosted, AServiceInALeafActsOnlyInTheDirectoryStepped) {
    enum Swap { NONE, LINK, DIRECTORY };
    enum Service { MAKE_DIR, FIND_FILES };
    struct Case {
        mode_t mode;
        Swap swap;
        Service service;
        const char *madeIn;  // where the service made NEW or found FILE; nullptr: it fails
    } cases[] = {
        {0755, NONE, MAKE_DIR, "TREE/LEAF"},  {0755, NONE, FIND_FILES, "TREE/LEAF"},
        {0755, LINK, MAKE_DIR, nullptr},      {0755, DIRECTORY, MAKE_DIR, nullptr},
        {0755, LINK, FIND_FILES, nullptr},    {0755, DIRECTORY, FIND_FILES, nullptr},
        {0750, LINK, MAKE_DIR, "MOVED"},      {0750, DIRECTORY, MAKE_DIR, "MOVED"},
        {0750, DIRECTORY, FIND_FILES, "MOVED"},
    };
    HostReadAheadForTests saved = hostTest.readAhead;
    hostTest.readAhead.workers = -1;  // the walk alone steps and lists
    const uint16_t walk = ATTR_HIDDEN | ATTR_SYSTEM | ATTR_DIRECTORY;
    for (const Case &c : cases) {
        SCOPED_TRACE("mode for others " + std::to_string(c.mode & 7) + ", swap " +
                     std::to_string(c.swap) + ", service " + std::to_string(c.service));
        Sandbox fresh;
        fresh.drive('C');
        fresh.mkdirs('C', "TREE/LEAF");
        fresh.file('C', "TREE/LEAF/FILE", "x");
        fresh.mkdirs('C', "TREE/OTHER/SUB");
        std::string victim = fresh.root + "/VICTIM";  // outside every drive
        ASSERT_EQ(mkdir(victim.c_str(), 0755), 0);
        writeWhole(victim + "/BAIT", "precious");
        ASSERT_EQ(chmod(fresh.host('C', "TREE/LEAF").c_str(), c.mode), 0);
        box.drives = fresh.drives;
        box.runtime = fresh.runtime;
        start();
        ASSERT_FALSE(dosChangeDir("C:\\TREE").carry);
        scanWalkBegin();
        ASSERT_TRUE(stepAsTheWalk("LEAF"));
        scanWalkEnd();
        std::string leaf = fresh.host('C', "TREE/LEAF");
        if (c.swap != NONE) {
            ASSERT_EQ(rename(leaf.c_str(), fresh.host('C', "MOVED").c_str()), 0);
            if (c.swap == LINK)
                ASSERT_EQ(symlink(victim.c_str(), leaf.c_str()), 0);
            else
                ASSERT_EQ(rename(victim.c_str(), leaf.c_str()), 0);
        }
        std::string victimNow = c.swap == DIRECTORY ? leaf : victim;
        if (c.service == MAKE_DIR) {
            EXPECT_EQ(dosMakeDir("NEW").carry, c.madeIn == nullptr);
            struct stat st;
            if (c.madeIn) {
                EXPECT_EQ(stat(fresh.host('C', std::string(c.madeIn) + "/NEW").c_str(), &st), 0);
            }
            EXPECT_NE(lstat((victimNow + "/NEW").c_str(), &st), 0);
        } else {
            std::vector<std::string> found = find("*.*", 0);
            EXPECT_EQ(found, c.madeIn ? std::vector<std::string>{"FILE"} : std::vector<std::string>{});
        }
        // The walk's own find there still answers from the links alone.
        if (c.swap == NONE && c.service == FIND_FILES) {
            scanWalkBegin();
            EXPECT_TRUE(find("*.*", walk).empty());
            scanWalkEnd();
        }
        hostFinish();
    }
    hostTest.readAhead = saved;
}

TEST_F(Hosted, MalformedDriveTablesAreRefused) {
    struct Case {
        const char *table, *named;  // the value and what the message quotes
    } cases[] = {
        {"C=relative", "\"C=relative\""},
        {"CC=/tmp", "\"CC=/tmp\""},
        {"1=/tmp", "\"1=/tmp\""},
        {"C=/tmp,fast", "\"C=/tmp,fast\""},
        {"C", "\"C\""},
        {"C=/tmp;C=/", "\"C=/\""},
        {"C=", "\"C=\""},
        {";", "\";\""},  // no drive at all
    };
    for (auto &c : cases) {
        setenv("QD_DRIVES", c.table, 1);
        setenv("QD_RUNTIME_DIR", box.runtime.c_str(), 1);
        testing::internal::CaptureStderr();
        EXPECT_EQ(hostStart(), 8) << c.table;
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("QD_DRIVES"), std::string::npos) << c.table;
        EXPECT_NE(err.find(c.named), std::string::npos) << c.table << ": " << err;
    }
}

// Without QD_DRIVES drive C is the home folder, whatever its name holds.
TEST_F(Hosted, TheDefaultDriveIsHome) {
    std::string home = box.root + "/me,short;D=";
    ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((home + "/Sub Dir").c_str(), 0755), 0);
    const char *saved = getenv("HOME");
    std::string oldHome = saved ? saved : "";
    setenv("HOME", home.c_str(), 1);
    setenv("QD_DRIVES", "", 1);
    setenv("QD_RUNTIME_DIR", box.runtime.c_str(), 1);
    int code = hostStart();
    if (saved) setenv("HOME", oldHome.c_str(), 1);
    else unsetenv("HOME");
    ASSERT_EQ(code, 0);
    EXPECT_EQ(dosCurrentDisk(), 2);
    EXPECT_FALSE(dosLongChangeDir("C:\\Sub Dir").carry);  // long names
    char buf[DOS_DIR_SIZE];
    EXPECT_TRUE(dosCurrentDir(4, buf).carry);  // and no drive D
}

TEST_F(Hosted, StateOutlivesTheRun) {
    box.drive('C');
    box.drive('D');
    box.mkdirs('C', "one");
    box.mkdirs('D', "two/three");
    start();
    EXPECT_FALSE(dosChangeDir("C:\\ONE").carry);
    EXPECT_FALSE(dosChangeDir("D:\\TWO\\THREE").carry);
    dosSelectDisk(3);
    hostFinish();
    start();
    EXPECT_EQ(dosCurrentDisk(), 3);
    EXPECT_EQ(currentDir(1 + 2), "ONE");
    EXPECT_EQ(currentDir(1 + 3), "TWO\\THREE");
    // A working directory inside a drive picks that drive and directory.
    start(box.host('C', "one"));
    EXPECT_EQ(dosCurrentDisk(), 2);
    // A saved directory that is gone falls back to the root.
    hostFinish();
    rmdir(box.host('D', "two/three").c_str());
    start();
    EXPECT_EQ(currentDir(1 + 3), "");
}

// The longest root that holds the working directory wins.  QD_CDFILE gets
// the host path of where the run ends, NUL-ended, only after the move; a
// run without one empties it, whatever the drives' state; a move that
// cannot be written there is told and makes the run fail.
TEST_F(Hosted, WorkingDirectoryAndTheCdFile) {
    box.drive('C');
    box.mkdirs('C', "inner/sub/deep");
    box.drives += ";D=" + box.host('C', "inner");
    start(box.host('C', "inner/sub"));
    EXPECT_EQ(dosCurrentDisk(), 3);
    EXPECT_EQ(currentDir(), "SUB");
    EXPECT_EQ(currentDir(1 + 2), "");
    ASSERT_FALSE(dosChangeDir("DEEP").carry);
    setenv("QD_CDFILE", box.cdfile.c_str(), 1);
    writeWhole(box.cdfile, "stale");
    EXPECT_EQ(hostFinish(), 0);
    EXPECT_EQ(readWhole(box.cdfile), "");  // changed, but no move was made

    start(box.host('C', "inner/sub"));
    setenv("QD_CDFILE", box.cdfile.c_str(), 1);
    ASSERT_FALSE(dosChangeDir("DEEP").carry);
    moveMade();
    EXPECT_EQ(hostFinish(), 0);
    EXPECT_EQ(readWhole(box.cdfile), box.host('C', "inner/sub/deep") + '\0');

    start(box.host('C', "inner"));
    std::string nowhere = box.root + "/missing/cdfile";
    setenv("QD_CDFILE", nowhere.c_str(), 1);
    moveMade();
    testing::internal::CaptureStderr();
    EXPECT_EQ(hostFinish(), 8);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(nowhere), std::string::npos) << err;
    unsetenv("QD_CDFILE");

    // A state that cannot be saved is told too (a directory stands where
    // the state goes, which stops root as well), and no half-written state
    // is left beside it.
    start();
    std::string blocker = box.runtime + "/state";
    unlink(blocker.c_str());
    ASSERT_EQ(mkdir(blocker.c_str(), 0700), 0);
    writeWhole(blocker + "/keep", "x");
    testing::internal::CaptureStderr();
    hostFinish();
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(box.runtime + "/state"), std::string::npos) << err;
    DIR *d = opendir(box.runtime.c_str());
    ASSERT_NE(d, nullptr);
    while (struct dirent *e = readdir(d)) EXPECT_EQ(std::string(e->d_name).find("state."), std::string::npos) << e->d_name;
    closedir(d);
    unlink((blocker + "/keep").c_str());
    rmdir(blocker.c_str());
}

TEST_F(Hosted, AFailedFlushMakesTheCloseFail) {
    // Written bytes wait in the stream's buffer; a seek writes them out.
    // When that fails (here a file-size limit stands for a full disk) the
    // close must say so even if the seek's result was not looked at.
    box.drive('C');
    start();
    struct rlimit saved;
    getrlimit(RLIMIT_FSIZE, &saved);
    void (*handler)(int) = signal(SIGXFSZ, SIG_IGN);
    DosFile *f = fileOpen("C:\\FULL.DAT", FILE_WRITE);
    ASSERT_NE(f, nullptr);
    struct rlimit small = saved;
    small.rlim_cur = 100;
    setrlimit(RLIMIT_FSIZE, &small);
    std::string bytes(200, 'x');
    EXPECT_EQ(fileWrite(f, bytes.data(), int32_t(bytes.size())), 200);
    fileSeek(f, 0);
    int closed = fileClose(f);
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, handler);
    EXPECT_NE(closed, 0);
}

}  // namespace
