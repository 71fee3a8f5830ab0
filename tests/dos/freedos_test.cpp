// QD.COM and QDRES.COM on FreeDOS under QEMU: the shared scenarios
// (scenario.h) beside the hosted build on a real DOS kernel, and what only
// a real kernel shows: critical errors of real drives, write-protected
// disks, read-only files, and directories listed in their order on disk.
//
// The machine: A: a copy of the FreeDOS boot floppy that holds the programs,
// the batch file (as AUTOEXEC.BAT) and the results; B: a floppy drive
// without a disk; C:, D:, ... FAT16 hard disks, one per scenario drive.  A
// scenario's write-protected A: ("A-") is the boot floppy itself, read-only;
// the programs and results then go to one more hard disk.  The disks are laid out and
// read back with mtools while QEMU is not running.
#include <gtest/gtest.h>

#include <stdio.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "harness.h"
#include "scenario.h"

namespace {

// A partition that agrees with the BIOS geometry QEMU gives a disk of this
// size (65 cylinders, 16 heads, 63 sectors), from sector 63.
const long long DISK_BYTES = 65LL * 16 * 63 * 512;
const char *PARTITION = "@@32256";

std::string shellWord(const std::string &s) { return "'" + s + "'"; }

// mtools without long names (DOS sees 8.3 names only) and without the
// checks that refuse an image not made by mformat.
std::string mtools(const std::string &command) {
    return "MTOOLS_NO_VFAT=1 MTOOLS_SKIP_CHECK=1 " + command;
}

bool sh(const std::string &command) { return system(command.c_str()) == 0; }

// Where QEMU and the boot image are, or why the suite cannot run.
std::string missing() {
    if (!exists(QD_FREEDOS_IMAGE))
        return std::string("no FreeDOS boot image at ") + QD_FREEDOS_IMAGE +
               " (configure with -DQD_FREEDOS_IMAGE=...)";
    if (!sh("command -v qemu-system-i386 >/dev/null && command -v mcopy >/dev/null && "
            "command -v sfdisk >/dev/null && command -v mkfs.fat >/dev/null"))
        return "qemu-system-i386, mtools, sfdisk or mkfs.fat is missing (scripts/deps)";
    return "";
}

class FreeDos : public DosBed {
public:
    std::string root;

    FreeDos() {
        char templ[] = "/tmp/qdfreedos.XXXXXX";
        if (!mkdtemp(templ)) throw std::runtime_error("mkdtemp failed");
        root = templ;
    }
    ~FreeDos() {
        if (getenv("QD_KEEP_SANDBOX")) return;
        if (!sh("rm -rf " + shellWord(root))) {
        }
    }

    // The image of a drive and how mtools names it.
    std::string image(char letter) const { return root + "/" + std::string(1, letter) + ".img"; }
    std::string mtoolsImage(char letter) const {
        return shellWord(image(letter)) + (letter >= 'C' ? PARTITION : "");
    }

    void lay(const Scenario &s) override {
        drives = s.drives;
        protectA = false;
        for (auto &d : drives) {
            if (d[0] == 'A' && d.size() > 1 && d[1] == '-') protectA = true;
            if (d[0] == 'B' && (d.size() == 1 || d[1] != '!'))
                FAIL() << "drive B is the floppy drive without a disk on FreeDOS";
        }
        // With A: write-protected, the programs and results go to a hard
        // disk of their own behind the scenario's.
        tools = 'A';
        if (protectA) {
            tools = 'C';
            for (auto &d : drives)
                if (d[0] >= tools) tools = char(d[0] + 1);
        }

        std::string boot = image('A');
        ASSERT_TRUE(sh("cp " + shellWord(QD_FREEDOS_IMAGE) + " " + shellWord(boot) + " && chmod u+w " +
                       shellWord(boot)));
        // A folder that another system left on the diskette: DOS would see
        // it as a hidden directory of A:.
        sh(mtools("mdeltree -i " + shellWord(boot) + " ::/.fseventsd 2>/dev/null"));
        if (tools != 'A') makeDisk(image(tools));
        for (const char *com : {QD_COM, QDRES_COM, EXITQEMU_COM, FAKELFN_COM, HOOK2D_COM, EATMEM_COM,
                                BREAKAT_COM, CRITTEST_COM, SCREEN_COM})
            ASSERT_TRUE(sh(mtools("mcopy -o -i " + mtoolsImage(tools) + " " + shellWord(com) +
                                  " ::/")));
        ASSERT_TRUE(sh(mtools("mmd -i " + mtoolsImage(tools) + " ::/O")));

        char next = 'C';
        for (auto &d : drives) {
            if (d[0] < 'C') continue;
            ASSERT_EQ(d[0], next) << "hard disks take the letters from C on, in order";
            ++next;
            makeDisk(image(d[0]));
        }

        // The directories, parents first, one by one in the order given:
        // that is their order on disk.
        std::set<std::string> made;
        std::string args[26];
        for (auto &item : s.dirs) {
            char letter;
            std::string path;
            splitDir(item, letter, path);
            for (size_t slash = 0; slash != std::string::npos;) {
                slash = path.find('/', slash + 1);
                std::string part = path.substr(0, slash);
                if (made.insert(std::string(1, letter) + part).second)
                    args[letter - 'A'] += " ::/" + shellWord(part);
            }
        }
        // In pieces: the shell takes a command of at most 128 KB.
        for (int i = 0; i < 26; ++i)
            for (size_t at = 0; at < args[i].size();) {
                size_t end = args[i].size() - at > 100000 ? args[i].rfind(" ::/", at + 100000)
                                                           : args[i].size();
                ASSERT_TRUE(sh(mtools("mmd -i " + mtoolsImage(char('A' + i)) +
                                      args[i].substr(at, end - at))));
                at = end;
            }
        writeWhole(root + "/x", "x");
        for (auto &item : s.plant) {
            Planted file = planted(item);
            std::string image = mtoolsImage(file.letter), name = "::/" + shellWord(file.path);
            ASSERT_TRUE(sh(mtools("mcopy -i " + image + " " + shellWord(root + "/x") + " " + name)));
            if (file.readOnly) ASSERT_TRUE(sh(mtools("mattrib +r -i " + image + " " + name)));
        }
    }

    bool run(const Scenario &s, std::vector<Outcome> &outcomes, std::string &log) override {
        std::string t = std::string(1, tools) + ":\\";
        std::string bat = batchFile(
            s.steps, t, t + "O\\",
            [](const std::string &helper) { return helper.compare(0, 6, "FAKE24") != 0; },
            t + "EXITQEMU.COM");
        // The batch file starts on the scenario's first drive, as a user would.
        bat.insert(bat.find("\r\n") + 2, std::string(1, s.drives[0][0]) + ":\r\n");
        writeWhole(root + "/AUTOEXEC.BAT", bat);
        if (!sh(mtools("mcopy -o -i " + shellWord(image('A')) + " " + shellWord(root + "/AUTOEXEC.BAT") +
                       " ::/")))
            return false;

        std::string command = "timeout 300 qemu-system-i386 -display none -m 16 -no-reboot -boot a"
                              " -device isa-debug-exit,iobase=0xf4,iosize=0x04"
                              " -drive file=" + image('A') + ",format=raw,if=floppy,index=0" +
                              (protectA ? ",readonly=on" : "");
        command += " -drive if=floppy,index=1";
        int index = 0;
        for (auto &d : drives)
            if (d[0] >= 'C')
                command += " -drive file=" + image(d[0]) + ",format=raw,if=ide,index=" +
                           std::to_string(index++);
        if (tools != 'A')
            command += " -drive file=" + image(tools) + ",format=raw,if=ide,index=" +
                       std::to_string(index);
        log = ::run(command + " 2>&1");

        std::string results = root + "/results";
        sh("rm -rf " + shellWord(results));
        mkdir(results.c_str(), 0755);
        if (!sh(mtools("mcopy -s -n -i " + mtoolsImage(tools) + " ::/O " + shellWord(results))))
            return false;
        outcomes = readOutcomes(results + "/O", s.steps.size());
        if (exists(results + "/O/DONE")) return true;
        // Where it stopped: the first step without an exit code.
        for (size_t i = 0; i < outcomes.size(); ++i)
            if (outcomes[i].code < 0 && !dosHelper(s.steps[i].command)) {
                log += "it stopped in step " + std::to_string(i) + ": " + s.steps[i].command +
                       ", which printed:\n" + outcomes[i].out;
                break;
            }
        return false;
    }

    std::string tree(char letter) override {
        std::string listing =
            ::run(mtools("mdir -/ -a -b -i " + mtoolsImage(letter) + " ::/ 2>/dev/null"));
        std::vector<std::string> lines = {"."};
        size_t at = 0;
        while (at < listing.size()) {
            size_t end = listing.find('\n', at);
            if (end == std::string::npos) end = listing.size();
            std::string line = listing.substr(at, end - at);
            at = end + 1;
            if (line.compare(0, 3, "::/") != 0) continue;
            line = "./" + line.substr(3);
            if (line.back() == '/') line.pop_back();
            if (bedsOwn(letter, line)) continue;
            lines.push_back(line);
        }
        std::sort(lines.begin(), lines.end());
        std::string out;
        for (auto &l : lines) out += l + "\n";
        return out;
    }

    std::string file(char letter, const std::string &path) override {
        std::string copy = root + "/file.bin";
        unlink(copy.c_str());
        sh(mtools("mcopy -n -i " + mtoolsImage(letter) + " ::/" + shellWord(path) + " " +
                  shellWord(copy) + " 2>/dev/null"));
        return readWhole(copy);
    }

    void put(char letter, const std::string &path, const std::string &bytes) override {
        std::string copy = root + "/put.bin";
        writeWhole(copy, bytes);
        ASSERT_TRUE(sh(mtools("mcopy -o -i " + mtoolsImage(letter) + " " + shellWord(copy) + " ::/" +
                              shellWord(path))));
    }

private:
    std::vector<std::string> drives;
    bool protectA = false;
    char tools = 'A';

    // What the bed itself keeps on a drive: the system on the boot floppy,
    // the programs and the results on the drive of the programs.
    bool bedsOwn(char letter, const std::string &line) const {
        static const char *system[] = {"./KERNEL.SYS", "./COMMAND.COM", "./CONFIG.SYS",
                                       "./AUTOEXEC.BAT", "./README.TXT"};
        static const char *programs[] = {"./QD.COM", "./QDRES.COM", "./EXITQEMU.COM",
                                         "./FAKELFN.COM", "./HOOK2D.COM", "./EATMEM.COM",
                                         "./BREAKAT.COM", "./CRITTEST.COM", "./SCREEN.COM",
                                         "./O"};
        if (letter == 'A')
            for (const char *o : system)
                if (line == o) return true;
        if (letter != tools) return false;
        for (const char *o : programs)
            if (line == o) return true;
        return line.compare(0, 4, "./O/") == 0;
    }

    // A FAT16 hard disk: one partition that agrees with the BIOS geometry.
    void makeDisk(const std::string &path) {
        static std::string blank;
        if (blank.empty()) {
            char templ[] = "/tmp/qdfreedos-disk.XXXXXX";
            int fd = mkstemp(templ);
            ASSERT_GE(fd, 0);
            close(fd);
            ASSERT_TRUE(sh("truncate -s " + std::to_string(DISK_BYTES) + " " + templ +
                           " && echo 'start=63, type=06' | sfdisk -q " + templ +
                           " && mkfs.fat -F 16 --offset 63 -h 63 -g 16/63 " + templ +
                           " >/dev/null"));
            // sfdisk writes the partition's cylinder, head and sector
            // bounds for 255 heads; the kernel checks them against the
            // BIOS's 16 and warns.  First sector 0/1/1, last 64/15/63.
            std::fstream mbr(templ, std::ios::in | std::ios::out | std::ios::binary);
            mbr.seekp(0x1BF);
            mbr.write("\x01\x01\x00", 3);
            mbr.seekp(0x1C3);
            mbr.write("\x0F\x3F\x40", 3);
            ASSERT_TRUE(mbr.good());
            mbr.close();
            blank = templ;
            atexit([] { unlink(blank.c_str()); });
        }
        ASSERT_TRUE(sh("cp --sparse=always " + shellWord(blank) + " " + shellWord(path)));
    }
};

class FreeDosSuite : public testing::TestWithParam<Scenario> {};

TEST_P(FreeDosSuite, Scenario) {
    std::string why = missing();
    if (!why.empty()) GTEST_SKIP() << "FreeDOS suite skipped: " << why;
    FreeDos dos;
    runScenario(GetParam(), dos);
}

INSTANTIATE_TEST_SUITE_P(Shared, FreeDosSuite, testing::ValuesIn(scenariosFor(ON_FREEDOS)),
                         scenarioName);

}  // namespace
