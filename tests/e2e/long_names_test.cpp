// Finding directories by the names the user sees: whole long names, any
// case, accents, other scripts, dotted names, and terms in depth with
// QD_MATCH=deep; while a term that matches short names finds what it
// always found.
#include <gtest/gtest.h>

#include "harness.h"

namespace {

const char *const TREE[] = {
    "frontend-portal/src/components/Header",
    "billing-service",
    "Documents/Résumé drafts",
    "Documents/Résumé final",
    "Documents/Фото 2024/Лето",
    "Documents/meeting notes/q1",
    ".config/nvim",
    "Übersicht",
    "uberall",
    "Straße",
    "Cafe\xcc\x81",  // "Café" with a combining accent, as macOS writes names
    "proj/Documents1", "proj/Documents2", "proj/Documents3", "proj/Documents4",
    "proj/Documents5",  // the fifth takes a hashed alias, DO....~1
    "elsewhere",
};

class LongNames : public ::testing::Test {
protected:
    Sandbox box;
    void SetUp() override {
        box.drive('C');
        for (const char *p : TREE) box.mkdirs('C', p);
        ASSERT_EQ(box.qdres({}).code, 0);
        ASSERT_EQ(box.qd({"@c"}).code, 0);
        box.workdir = box.host('C', "elsewhere");  // no term names a subdirectory here
    }
};

struct Case {
    std::vector<std::string> terms;
    const char *match;  // "" for the QD_MATCH unset, else its value
    const char *dir;    // below C's root; 0 for "No match found."
};

TEST_F(LongNames, TermsFindTheDirectoriesAUserMeans) {
    const Case cases[] = {
        // Whole names, any case.
        {{"frontend"}, "", "frontend-portal"},
        {{"documents"}, "", "Documents"},
        {{"billing-service"}, "", "billing-service"},
        {{"Billing-Service"}, "", "billing-service"},
        {{"billing-services"}, "", nullptr},
        // Accents, folded either way.
        {{"résumé"}, "", "Documents/Résumé drafts"},
        {{"resume"}, "", "Documents/Résumé drafts"},
        {{"RÉSU"}, "", "Documents/Résumé drafts"},
        {{"résumé final"}, "", "Documents/Résumé final"},
        {{"docu", "résumé"}, "", "Documents/Résumé drafts"},
        {{"café"}, "", "Cafe\xcc\x81"},
        {{"cafe"}, "", "Cafe\xcc\x81"},
        {{"strasse"}, "", "Straße"},
        {{"straße"}, "", "Straße"},
        {{"uber"}, "", "uberall"},     // the short name UBERALL wins, as before
        {{"über"}, "", "Übersicht"},   // no short name matches: the long one does
        {{"ubers"}, "", "Übersicht"},
        // Other scripts.
        {{"фото", "лето"}, "", "Documents/Фото 2024/Лето"},
        {{"ФОТО"}, "", "Documents/Фото 2024"},
        {{"фото 2024"}, "", "Documents/Фото 2024"},
        {{"лето"}, "", "Documents/Фото 2024/Лето"},
        {{"фото", "зима"}, "", nullptr},
        // Blanks and dots.
        {{"meeting notes", "q1"}, "", "Documents/meeting notes/q1"},
        {{".con", "nvim"}, "", ".config/nvim"},
        {{"con", "nvim"}, "", ".config/nvim"},
        // A hashed alias answers to its whole name.
        {{"documents5"}, "", "proj/Documents5"},
        {{"proj", "documents5"}, "", "proj/Documents5"},
        {{"proj", "docu"}, "", "proj/Documents1"},  // the short names, in the file's order
        // Names that are not UTF-8 match nothing, and fail no run.
        {{"\xff"}, "", nullptr},
        // In consecutive directories by default; in depth when asked.
        {{"fro", "hea"}, "", nullptr},
        {{"fro", "hea"}, "deep", "frontend-portal/src/components/Header"},
        {{"frontend", "header"}, "deep", "frontend-portal/src/components/Header"},
        {{"fro", "src", "hea"}, "deep", "frontend-portal/src/components/Header"},
        {{"fro", "src"}, "deep", "frontend-portal/src"},  // the last term is the directory itself
        {{"hea", "fro"}, "deep", nullptr},                // from the root down
        {{"docu", "q1"}, "deep", "Documents/meeting notes/q1"},
        {{"docu", "лето"}, "deep", "Documents/Фото 2024/Лето"},
        {{"fro", "hea"}, "consecutive", nullptr},
    };
    for (const Case &c : cases) {
        std::string shown;
        for (const std::string &t : c.terms) shown += "[" + t + "]";
        shown += std::string(" QD_MATCH=") + c.match;
        box.extraEnv.erase("QD_MATCH");
        if (*c.match) box.extraEnv["QD_MATCH"] = c.match;
        RunResult r = box.qd(c.terms);
        if (c.dir) {
            EXPECT_EQ(r.out, "") << shown;
            EXPECT_EQ(r.code, 0) << shown;
            EXPECT_EQ(box.cwd(), box.host('C', c.dir)) << shown;
        } else {
            EXPECT_EQ(r.out, "No match found.\n") << shown;
            EXPECT_EQ(r.code, 3) << shown;
            EXPECT_EQ(box.cwd(), box.host('C', "elsewhere")) << shown;
        }
        EXPECT_EQ(r.err, "") << shown;
    }
}

// One list in the file's order, which ',' shows in long form and 'n,'
// counts; the start directory is passed over.
TEST_F(LongNames, MatchesAreOneListInTheFilesOrder) {
    RunResult r = box.qd({",résumé"});
    EXPECT_EQ(r.out, " 1 = c:/Documents/Résumé drafts\n 2 = c:/Documents/Résumé final\n");
    r = box.qd({"2,résumé"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(box.cwd(), box.host('C', "Documents/Résumé final"));
    EXPECT_EQ(box.qd({"3,résumé"}).out, "No match found.\n");
    // From the first, the first match is the second.
    r = box.qd({"résumé"}, box.host('C', "Documents/Résumé drafts"));
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(box.cwd(), box.host('C', "Documents/Résumé final"));
    // Names outside ASCII stand first in the file ('_'), then the letters.
    box.mkdirs('C', "Documents/Ärger");
    box.mkdirs('C', "Überweisung");
    box.mkdirs('C', "Uber stuff");
    ASSERT_EQ(box.qd({"@c"}).code, 0);
    EXPECT_EQ(box.qd({",über"}).out,
              " 1 = c:/Übersicht\n 2 = c:/Überweisung\n 3 = c:/uberall\n 4 = c:/Uber stuff\n");
    EXPECT_EQ(box.qd({"3,über"}).code, 0);
    EXPECT_EQ(box.cwd(), box.host('C', "uberall"));
    // No short name below DOCUME~1 begins with A: the long ones are looked at.
    EXPECT_EQ(box.qd({",docu", "a"}).out, " 1 = c:/Documents/Ärger\n");
    EXPECT_EQ(box.qd({",docu", "m"}).out, " 1 = c:/Documents/meeting notes\n");
    box.extraEnv["QD_MATCH"] = "deep";
    EXPECT_EQ(box.qd({",docu", "л"}).out, " 1 = c:/Documents/Фото 2024/Лето\n");
    // A drive without long names has short names only.
    box.extraEnv.erase("QD_MATCH");
    box.drive('D', "short");
    box.mkdirs('D', "frontend-portal");
    ASSERT_EQ(box.qd({"@d"}).code, 0);
    EXPECT_EQ(box.qd({",d:fronte"}).out, " 1 = d:/fronte~1\n");
    EXPECT_EQ(box.qd({",d:frontend"}).out, "");
}

// Tab offers what ',' lists.
TEST_F(LongNames, CompletionOffersTheSameMatches) {
    RunResult r = box.qdres({"complete", "résumé"}, box.host('C', "elsewhere"));
    EXPECT_EQ(r.out, "c:/Documents/Résumé drafts\t1\nc:/Documents/Résumé final\t2\n");
    r = box.qdres({"complete", "фото", "л"}, box.host('C', "elsewhere"));
    EXPECT_EQ(r.out, "c:/Documents/Фото 2024/Лето\t1\n");
    box.extraEnv["QD_MATCH"] = "deep";
    r = box.qdres({"complete", "fro", "hea"}, box.host('C', "elsewhere"));
    EXPECT_EQ(r.out, "c:/frontend-portal/src/components/Header\t1\n");
}

// A consecutive search that finds nothing where one in depth would says so
// on standard error, under the rules of every hint; the output and the
// code stay those of the search.
TEST_F(LongNames, AHintNamesTheSettingForMatchesInDepth) {
    const std::string hint =
        "qd: hint: these names match directories with others between them; to find such matches"
        " too, put match = deep in " + box.root + "/.config/qd/config or set QD_MATCH=deep\n";
    box.extraEnv["QD_HINTS"] = "1";
    RunResult r = box.qd({"fro", "hea"});
    EXPECT_EQ(r.out, "No match found.\n");
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(r.err, hint);
    r = box.qd({",fro", "hea"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, hint);
    // None where depth would not help, nor in depth, nor without hints.
    EXPECT_EQ(box.qd({"fro", "zzz"}).err, "");
    EXPECT_EQ(box.qd({"hea", "fro"}).err, "");
    box.extraEnv["QD_MATCH"] = "deep";
    EXPECT_EQ(box.qd({"hea", "fro"}).err, "");
    box.extraEnv.erase("QD_MATCH");
    box.extraEnv["QD_HINTS"] = "0";
    EXPECT_EQ(box.qd({"fro", "hea"}).err, "");
    // The only deep match is where the run started: nothing to go to.
    box.extraEnv["QD_HINTS"] = "1";
    EXPECT_EQ(box.qd({"fro", "hea"}, box.host('C', "frontend-portal/src/components/Header")).err, "");
}

// The settings file's line does what the variable does; a variable that
// is set wins over it.
TEST_F(LongNames, TheSettingsFileCanAskForMatchesInDepth) {
    box.mkdirs('C', ".config/qd");
    box.file('C', ".config/qd/config", "match = deep\n");
    box.extraEnv["XDG_CONFIG_HOME"] = box.host('C', ".config");
    RunResult r = box.qd({"fro", "hea"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(box.cwd(), box.host('C', "frontend-portal/src/components/Header"));
    box.extraEnv["QD_MATCH"] = "consecutive";
    EXPECT_EQ(box.qd({"fro", "hea"}).out, "No match found.\n");
}

TEST_F(LongNames, AnUnknownMatchSettingStopsTheRun) {
    box.extraEnv["QD_MATCH"] = "Deep";
    RunResult r = box.qd({"fro"});
    EXPECT_EQ(r.code, 8);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "qd: QD_MATCH: \"Deep\" is neither \"consecutive\" nor \"deep\"\n");
    EXPECT_EQ(box.cwd(), box.host('C', "elsewhere"));
}

}  // namespace
