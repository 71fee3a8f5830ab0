// qdres end to end: loading and unloading the companion in the resident
// file, its checks of FILE, its usage, and the runtime directory's safety
// checks that qdres and qd share.
#include <gtest/gtest.h>
#include <pwd.h>

#include "companion_block.h"
#include "harness.h"

namespace {

// The length of a whole resident file, slots times slot size. The tests compare against this many
// bytes, so a file that is cut short or has grown fails as well as one with wrong contents.
const int fullSize = RESIDENT_SLOTS * RESIDENT_SLOT_SIZE;

// Uses lstat, so a symbolic link reports its own mode and not its target's. The mask drops the
// file type but keeps the setuid, setgid and sticky bits, so an expected 0600 means exactly that.
// A path that cannot be examined gives 0, which matches none of the modes expected here.
mode_t modeOf(const std::string &path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// Every test starts from its own Sandbox with a drive C, so what one test loads into the resident
// file cannot reach the next.
class QdresTest : public ::testing::Test {
protected:
    Sandbox box;
    void SetUp() override { box.drive('C'); }
    // Built from box.runtime at each call, so the path follows a test that points the sandbox at
    // another directory.
    std::string residentPath() const { return box.runtime + "/resident"; }
};

TEST_F(QdresTest, LoadFillsTheLowestSlotAndCreatesThePrivateFile) {
    ::Run r = box.qdres({});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "qdres: resident on multiplex number 0, structure file C:\\QDDIRS.DAT.\n");
    EXPECT_EQ(r.err, "");
    std::string mem = box.resident();
    ASSERT_EQ(mem.size(), size_t(fullSize));
    EXPECT_EQ(mem.substr(0, RESIDENT_SLOT_SIZE), companionSlot("C:\\QDDIRS.DAT"));
    // The search starts at the second slot and finds nothing only if every byte from there to the
    // end is NUL, so a load must leave the other slots zeroed.
    EXPECT_EQ(mem.find_first_not_of('\0', RESIDENT_SLOT_SIZE), std::string::npos);
    EXPECT_EQ(modeOf(residentPath()), mode_t(0600));
}

TEST_F(QdresTest, LoadTakesTheNameGivenAsTyped) {
    // 3 characters of drive and root, 72 of name and 4 of extension make 79, the longest name
    // accepted. RejectsFileNamesThatCannotServe adds one letter and expects a refusal, so the two
    // tests fix the limit from both sides.
    const std::string seventyNine = "D:\\" + std::string(72, 'A') + ".DAT";
    ASSERT_EQ(seventyNine.size(), 79u);
    const std::vector<std::string> names = {"D:\\UTIL\\QD.DAT", "c:\\qd.x", seventyNine,
                                            "E:\\DIR.X\\NAME.DB"};
    for (const std::string &name : names) {
        ::Run r = box.qdres({name});
        EXPECT_EQ(r.code, 0) << name;
        EXPECT_EQ(r.out, "qdres: resident on multiplex number 0, structure file " + name + ".\n");
        EXPECT_EQ(box.slot(0), companionSlot(name)) << name;
        // Frees slot 0 again. Without this the next name would be answered with "already resident"
        // and never be stored.
        EXPECT_EQ(box.qdres({"-u"}).code, 0);
    }
}

// Slots that other programs hold, or that hold a near miss of the
// signature, are neither taken nor mistaken for the companion.
TEST_F(QdresTest, LoadSkipsSlotsInUseAndNearMisses) {
    box.plantResident(0, 0, "\xFF" "Other   Program ");
    box.plantResident(1, 0, "\xFF" + signatureWith(15, '\0'));  // NUL as the sixteenth byte
    // The explicit length is needed because a string built from a plain literal would stop at the
    // NUL and lose the first byte. That byte decides: the signature after it is complete, yet the
    // slot counts as free, so the load takes number 2 and does not report a resident companion.
    box.plantResident(2, 0, std::string("\x00", 1) + COMPANION_SIGNATURE);  // signature, not in use
    ::Run r = box.qdres({"D:\\Q.DAT"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "qdres: resident on multiplex number 2, structure file D:\\Q.DAT.\n");
    EXPECT_EQ(box.slot(2), companionSlot("D:\\Q.DAT"));
    // 17 bytes are the in-use byte and the sixteen bytes of the name after it.
    EXPECT_EQ(box.residentBytes(0, 0, 17), "\xFF" "Other   Program ");
    EXPECT_EQ(box.residentBytes(1, 0, 17), "\xFF" + signatureWith(15, '\0'));
}

TEST_F(QdresTest, AlreadyResidentChangesNothing) {
    box.plantResident(0, 0, "\xFF" "Other   Program ");
    std::string slot = companionSlot("D:\\OLD.DAT");
    slot.replace(RESIDENT_HISTORY, 7, std::string("C:\\DOS\0", 8));  // a history to keep
    box.plantResident(3, 0, slot);
    // The snapshot covers the whole file, so a write to any slot, or to the history kept in slot
    // 3, shows up in the comparison after each run.
    std::string before = box.resident();
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    // Without an argument the name wanted is the default C:\QDDIRS.DAT, which differs from the
    // resident D:\OLD.DAT, so the message adds how to change it. Asking for the very name that is
    // resident gets the short message. Both count as success.
    const std::vector<Case> cases = {
        {{}, "qdres: already resident on multiplex number 3, structure file D:\\OLD.DAT; "
             "to change it, run qdres -u first.\n"},
        {{"D:\\OLD.DAT"}, "qdres: already resident on multiplex number 3, structure file "
                          "D:\\OLD.DAT.\n"},
    };
    for (const Case &c : cases) {
        ::Run r = box.qdres(c.args);
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(box.resident(), before);
    }
}

TEST_F(QdresTest, UnloadClearsTheCompanionsSlotInEveryForm) {
    for (const char *option : {"-u", "/U", "/u", "-U"}) {
        box.plantResident(0, 0, "\xFF" "Other   Program ");
        box.plantResident(4, 0, companionSlot("C:\\QDDIRS.DAT"));
        // With companions in slots 4 and 6 only the lowest may go, so one unload reports number 4
        // and leaves number 6 byte for byte as it was.
        box.plantResident(6, 0, companionSlot("C:\\SECOND.DAT"));  // not the one qd uses
        ::Run r = box.qdres({option});
        EXPECT_EQ(r.code, 0) << option;
        EXPECT_EQ(r.out, "qdres: unloaded from multiplex number 4.\n") << option;
        // The whole slot must be zero, not just its in-use byte, so no file name or history stays
        // behind.
        EXPECT_EQ(box.slot(4), std::string(RESIDENT_SLOT_SIZE, '\0')) << option;
        EXPECT_EQ(box.residentBytes(0, 0, 17), "\xFF" "Other   Program ") << option;
        EXPECT_EQ(box.slot(6), companionSlot("C:\\SECOND.DAT")) << option;
        box.plantResident(6, 0, std::string(RESIDENT_SLOT_SIZE, '\0'));
    }
}

TEST_F(QdresTest, UnloadWhenNotResidentSaysSo) {
    ::Run r = box.qdres({"-u"});  // no resident file at all
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "qdres: not resident; nothing to unload.\n");
    // An unload with nothing to do must not create the resident file as a side effect.
    EXPECT_FALSE(exists(residentPath()));

    // Now the file exists but its slot has been cleared, so the last unload reaches the same
    // answer by reading the file rather than by finding none.
    box.qdres({});
    box.qdres({"/U"});
    r = box.qdres({"/U"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "qdres: not resident; nothing to unload.\n");
}

// Loads and unloads started at once take turns on one resident file: one
// claims the slot (or clears it) and the others see that it did.  Runs in
// runtime directories of their own each claim the slot of their own file.
TEST_F(QdresTest, ParallelLoadsAndUnloadsTakeTurns) {
    const int runs = 16;
    auto nameOf = [](int k) { return "D:\\Q" + std::to_string(k) + ".DAT"; };
    // The shared case uses the sandbox's runtime directory for every run. The separate directories
    // are not made by this test, so the first load in each has to create its own.
    auto dirOf = [&](int k, bool apart) {
        return apart ? box.root + "/.runtime" + std::to_string(k) : box.runtime;
    };
    // Starts every run at once (a load of its own name, or an unload) and
    // returns what each printed.
    auto together = [&](bool unload, bool apart) {
        std::vector<pid_t> pids;
        for (int k = 0; k < runs; k++) {
            auto env = box.environment();
            env["QD_RUNTIME_DIR"] = dirOf(k, apart);
            // Each run writes to an output file of its own, so the messages of runs that overlap
            // cannot mix.
            pids.push_back(startProgram(QDRES_BINARY, {unload ? "-u" : nameOf(k)}, env,
                                        box.where(), box.root + "/.out" + std::to_string(k)));
        }
        std::vector<std::string> outs;
        // Waiting is a second loop on purpose: waiting right after each start would run the
        // programs one by one and test no contention. Each output is read only after its program
        // has ended, when it is complete.
        for (int k = 0; k < runs; k++) {
            int code = waitProgram(pids[k]);
            outs.push_back(readWhole(box.root + "/.out" + std::to_string(k)));
            // Exit code 1 is expected only from an unload that found nothing. A load that lost the
            // race still exits with 0, because a companion is resident.
            EXPECT_EQ(code, unload && outs[k].find("not resident") != std::string::npos ? 1 : 0)
                << outs[k];
        }
        return outs;
    };
    auto memoryOf = [&](int k, bool apart) { return readWhole(dirOf(k, apart) + "/resident"); };
    for (bool apart : {false, true}) {
        // The first round creates the file, the later ones find it.
        for (int round = 0; round < 8; round++) {
            SCOPED_TRACE((apart ? "apart, round " : "shared, round ") + std::to_string(round));
            std::vector<std::string> outs = together(false, apart);
            int winner = -1;
            for (int k = 0; k < runs; k++) {
                // A run has claimed the slot only if it printed the success message with its own
                // name. Losers print the winner's name in another message and are skipped here.
                if (outs[k] != "qdres: resident on multiplex number 0, structure file " +
                                   nameOf(k) + ".\n")
                    continue;
                // In the shared case a second claim is an error. In separate directories every run
                // should claim, so winner just ends as the last one and the slot check below
                // covers each run.
                EXPECT_TRUE(apart || winner < 0) << "two runs claimed the slot";
                winner = k;
            }
            ASSERT_GE(winner, 0) << outs[0];
            for (int k = 0; k < runs; k++) {
                // In the shared case all 16 reads see the same file, which must hold the winner's
                // name. Otherwise each file holds its own run's name.
                std::string mine = apart ? nameOf(k) : nameOf(winner);
                std::string memory = memoryOf(k, apart);
                ASSERT_EQ(memory.size(), size_t(fullSize));
                EXPECT_EQ(memory.substr(0, RESIDENT_SLOT_SIZE), companionSlot(mine));
                EXPECT_EQ(memory.find_first_not_of('\0', RESIDENT_SLOT_SIZE), std::string::npos);
                if (!apart && k != winner) {
                    EXPECT_EQ(outs[k], "qdres: already resident on multiplex number 0, "
                                       "structure file " + mine + "; to change it, run qdres -u first.\n");
                }
            }
            // The unloads are tested in the same way and also empty slot 0, which the next round
            // of loads needs to be free.
            outs = together(true, apart);
            int unloaded = 0;
            for (int k = 0; k < runs; k++) {
                if (outs[k] == "qdres: unloaded from multiplex number 0.\n")
                    unloaded++;
                else
                    EXPECT_EQ(outs[k], "qdres: not resident; nothing to unload.\n");
                EXPECT_EQ(memoryOf(k, apart), std::string(fullSize, '\0'));
            }
            // Of the 16 unloads, just one can find the shared companion, while all 16 find one in
            // directories of their own.
            EXPECT_EQ(unloaded, apart ? runs : 1);
        }
        if (!apart) unlink(residentPath().c_str());
    }
}

TEST_F(QdresTest, RejectsFileNamesThatCannotServe) {
    // 3 + 73 + 4 characters, one more than the longest name that LoadTakesTheNameGivenAsTyped
    // accepts.
    const std::string eighty = "D:\\" + std::string(73, 'A') + ".DAT";
    ASSERT_EQ(eighty.size(), 80u);
    const std::vector<std::string> names = {
        "QDDIRS.DAT",       // relative
        "C:QDDIRS.DAT",     // relative to the drive's directory
        "\\QDDIRS.DAT",     // no drive
        "1:\\QDDIRS.DAT",   // not a drive letter
        "C:/QDDIRS.DAT",    // not the DOS separator
        "C:\\QDDIRS",       // no '.'
        "C:\\DIR.X\\NAME",  // a '.' only in a directory
        "C:\\",
        "",
        eighty,
    };
    for (const std::string &name : names) {
        ::Run r = box.qdres({name});
        EXPECT_EQ(r.code, 2) << name;
        EXPECT_EQ(r.out, "") << name;
        EXPECT_NE(r.err.find("qdres: the structure file name " + name + " "), std::string::npos)
            << r.err;
        // The name must be refused before the resident file is touched, so not even an empty file
        // may appear.
        EXPECT_FALSE(exists(residentPath())) << name;
    }
}

TEST_F(QdresTest, HelpGoesToStandardOutputAndBadUsageToStandardError) {
    for (const char *option : {"--help", "-h", "/?"}) {
        ::Run r = box.qdres({option});
        EXPECT_EQ(r.code, 0) << option;
        // rfind with position 0 can match only at the start, so this asks whether the output
        // begins with the usage line.
        EXPECT_EQ(r.out.rfind("Usage: qdres [FILE]", 0), 0u) << option;
        EXPECT_NE(r.out.find("qdres init SHELL"), std::string::npos);
        EXPECT_EQ(r.err, "") << option;
    }
    // The help text serves as the expected value below: bad usage must print exactly the same
    // text, but on standard error and with exit code 2.
    std::string usage = box.qdres({"--help"}).out;
    const std::vector<std::vector<std::string>> bad = {
        {"-x"}, {"/X"}, {"--unload"}, {"C:\\A.DAT", "C:\\B.DAT"}, {"-u", "extra"}};
    for (const auto &args : bad) {
        ::Run r = box.qdres(args);
        EXPECT_EQ(r.code, 2) << args[0];
        EXPECT_EQ(r.out, "") << args[0];
        EXPECT_EQ(r.err, usage) << args[0];
    }
    // One check after the loops is enough, since a file created by any of the runs would still be
    // there.
    EXPECT_FALSE(exists(residentPath()));
}

TEST_F(QdresTest, InitKnowsThreeShellsOnly) {
    for (const char *shell : {"bash", "zsh", "fish"}) {
        ::Run r = box.qdres({"init", shell});
        EXPECT_EQ(r.code, 0) << shell;
        EXPECT_EQ(r.err, "") << shell;
        // It names qd beside this qdres by its full path.
        EXPECT_NE(r.out.find(std::string("'") + QD_BINARY + "'"), std::string::npos) << r.out;
    }
    // An unknown shell, no shell at all, and one argument too many after the shell and its
    // optional structure file.
    for (const std::vector<std::string> &args :
         std::vector<std::vector<std::string>>{{"init", "csh"}, {"init"}, {"init", "bash", "x", "y"}}) {
        ::Run r = box.qdres(args);
        EXPECT_EQ(r.code, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("SHELL is bash, zsh or fish.\n"), std::string::npos) << r.err;
    }
    // A structure file to load is checked as qdres FILE checks it.
    ::Run r = box.qdres({"init", "bash", "x"});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("is not a full DOS path"), std::string::npos) << r.err;
    EXPECT_FALSE(exists(residentPath()));
}

// qd sees what qdres loads and stops seeing it once unloaded.
TEST_F(QdresTest, QdFindsWhatQdresLoads) {
    box.qdres({"C:\\MINE.DAT"});
    ::Run r = box.qd({});
    EXPECT_EQ(r.code, 0);
    // qd shows the loaded C:\MINE.DAT in lower case with forward slashes, so the expected text is
    // not the name as typed.
    EXPECT_NE(r.out.find("Directory structure file = c:/mine.dat\n"), std::string::npos) << r.out;
    box.qdres({"-u"});
    r = box.qd({});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "You must run \"QDRes\" first.\n");
}

// ---- the runtime directory ------------------------------------------------

TEST_F(QdresTest, MakesAMissingRuntimeDirectoryPrivate) {
    std::string fresh = box.root + "/fresh";
    // Points the sandbox at a path that does not exist yet, so qdres has to make the directory
    // itself. The child inherits the umask set below; with a umask of 0 only the mode that the
    // program asks for limits access.
    box.runtime = fresh;
    mode_t old = ::umask(0);  // a careless login's; the mode must not follow it
    ::Run r = box.qdres({});
    ::umask(old);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(modeOf(fresh), mode_t(0700));
    EXPECT_EQ(modeOf(fresh + "/resident"), mode_t(0600));
}

TEST_F(QdresTest, FallsBackToTheXdgRuntimeDirectory) {
    std::string xdg = box.root + "/xdg";
    mkdir(xdg.c_str(), 0700);
    box.extraEnv["QD_RUNTIME_DIR"] = "";
    box.extraEnv["XDG_RUNTIME_DIR"] = xdg;
    EXPECT_EQ(box.qdres({}).code, 0);
    // qd exits with 1 when nothing is resident, so 0 here shows that it follows the same fallback
    // to the file qdres has just made.
    EXPECT_EQ(box.qd({}).code, 0);
    EXPECT_EQ(modeOf(xdg + "/qd"), mode_t(0700));
    EXPECT_EQ(readWhole(xdg + "/qd/resident").size(), size_t(fullSize));
}

// Each unsafe setting is refused by qdres and by qd alike, with exit code 8
// and a message that names the path; nothing is written.
TEST_F(QdresTest, RefusesAnUnsafeRuntimeDirectoryOrFile) {
    struct Case {
        const char *what;
        // A plain function pointer, so the lambdas below capture nothing and work only on the
        // Sandbox passed to them.
        void (*spoil)(Sandbox &);
        const char *pathBelowRoot;  // what the message names
        const char *complaint;
    };
    const std::vector<Case> cases = {
        {"directory writable by others",
         [](Sandbox &b) { chmod(b.runtime.c_str(), 0777); }, "/.runtime",
         "may be written by group or others"},
        {"directory writable by the group",
         [](Sandbox &b) { chmod(b.runtime.c_str(), 0770); }, "/.runtime",
         "may be written by group or others"},
        {"directory is a link",
         [](Sandbox &b) {
             // The target is itself a private directory, which leaves the link as the only reason
             // for the refusal.
             std::string real = b.root + "/real";
             mkdir(real.c_str(), 0700);
             rmdir(b.runtime.c_str());
             // FAIL() returns from the function it stands in, so it needs a void one. Here it
             // marks the test as failed and leaves the lambda, but the loop over the cases goes
             // on.
             if (symlink(real.c_str(), b.runtime.c_str()) != 0) FAIL();
         },
         "/.runtime", "is a symbolic link"},
        {"directory is a file",
         [](Sandbox &b) {
             rmdir(b.runtime.c_str());
             writeWhole(b.runtime, "x");
         },
         "/.runtime", "is not a directory"},
        {"resident file writable by others",
         [](Sandbox &b) {
             b.plantResident(0, 0, "");
             // 0606 gives the group nothing and lets others write, so this case depends on the bit
             // for others alone.
             chmod((b.runtime + "/resident").c_str(), 0606);
         },
         "/.runtime/resident", "may be written by group or others"},
        {"resident file is a link",
         [](Sandbox &b) {
             std::string elsewhere = b.root + "/elsewhere";
             // Full size, zeroed and then made private, so that nothing but the link is at fault.
             // The contents are compared afterwards to show that neither program wrote through the
             // link.
             writeWhole(elsewhere, std::string(fullSize, '\0'));
             chmod(elsewhere.c_str(), 0600);
             if (symlink(elsewhere.c_str(), (b.runtime + "/resident").c_str()) != 0) FAIL();
         },
         "/.runtime/resident", "is a symbolic link"},
    };
    for (const Case &c : cases) {
        // Each case damages its runtime directory, so each needs a new sandbox. Both programs then
        // meet the same damage, qdres first.
        Sandbox b;
        b.drive('C');
        c.spoil(b);
        std::string named = b.root + c.pathBelowRoot + " " + c.complaint;
        for (int program = 0; program < 2; program++) {
            ::Run r = program == 0 ? b.qdres({}) : b.qd({"?"});
            EXPECT_EQ(r.code, 8) << c.what << (program ? " (qd)" : " (qdres)");
            EXPECT_EQ(r.out, "") << c.what;
            EXPECT_NE(r.err.find(named), std::string::npos) << c.what << ": " << r.err;
        }
        if (exists(b.root + "/elsewhere")) {
            EXPECT_EQ(readWhole(b.root + "/elsewhere"), std::string(fullSize, '\0'));
        }
        EXPECT_FALSE(exists(b.cdfile)) << c.what;
    }
}

TEST_F(QdresTest, RefusesARuntimeDirectoryOfAnotherUser) {
    // Only root may give a file away with chown, so other users skip the test.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give a directory to another user";
    struct passwd *nobody = getpwnam("nobody");
    // Falls back to a fixed number when the system has no such account; chown needs no matching
    // entry in the user database.
    uid_t other = nobody ? nobody->pw_uid : 65534;
    for (int which = 0; which < 2; which++) {
        Sandbox b;
        b.drive('C');
        std::string path = b.runtime;
        // The first pass gives away the directory. The second gives away only the file inside it,
        // so the directory still passes and the message must name the file.
        if (which == 1) {
            b.plantResident(0, 0, "");
            path += "/resident";
        }
        // A group of -1 tells chown to leave the group as it is, so only the owner changes.
        ASSERT_EQ(chown(path.c_str(), other, gid_t(-1)), 0);
        for (int program = 0; program < 2; program++) {
            ::Run r = program == 0 ? b.qdres({}) : b.qd({});
            EXPECT_EQ(r.code, 8) << path;
            EXPECT_NE(r.err.find(path + " belongs to another user"), std::string::npos) << r.err;
        }
    }
}

}  // namespace
