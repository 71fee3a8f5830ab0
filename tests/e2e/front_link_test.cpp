// Finding the companion: its absence, several answers, damaged signatures.
#include "front_fixture.h"

namespace front {
namespace {

const char MISSING[] = "You must run \"QDRes\" first.\n";

using Link = FrontBox;

TEST_F(Link, WithoutTheCompanionEveryRunButTheUsageStopsWithExit1) {
    box.drive('C', "short");
    box.mkdirs('C', "GAMES");
    std::vector<std::vector<std::string>> runs = {{},    {"?"},  {"-?"}, {"/?x"}, {"games"},
                                                  {"@c"}, {";"}, {"!"}};
    for (auto &args : runs) {
        ::Run r = box.qd(args);
        EXPECT_EQ(r.out, MISSING) << (args.empty() ? "(none)" : args[0]);
        EXPECT_EQ(r.code, 1);
    }
    // "/?", as every DOS program answers it, needs no companion.
    for (std::vector<std::string> args : {std::vector<std::string>{"/?"}, {"/?", "games"}}) {
        ::Run r = box.qd(args);
        EXPECT_EQ(r.out.find("\nqd - "), 0u) << r.out;
        EXPECT_NE(r.out.find("\nSearches always begin from the root directory.\n"),
                  std::string::npos) << r.out;
        EXPECT_EQ(r.code, 0);
        EXPECT_NE(box.cwd(), box.host('C', "GAMES"));
    }
    // Resident programs that are not the companion do not count.
    box.plantResident(0, 0, std::string(1, '\xFF') + signatureWith(12, 'z'));
    box.plantResident(1, 0, std::string(1, '\x01') + COMPANION_SIGNATURE);  // AL is not FFh
    // The first 13 bytes only; NULs follow.
    box.plantResident(2, 0, std::string(1, '\xFF') + std::string(COMPANION_SIGNATURE, 13));
    box.plantResident(3, 0, std::string(1, '\xFF') + signatureWith(5, '\0'));
    ::Run r = box.qd({"games"});
    EXPECT_EQ(r.out, MISSING);
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(box.cwd(), box.host('C', "GAMES"));
}

TEST_F(Link, TheLowestNumberWithTheSignatureWins) {
    box.drive('C', "short");
    plant(200, "C:\\HIGH.DAT");
    plant(7, "C:\\LOW.DAT");
    box.plantResident(3, 0, std::string(1, '\xFF') + "Other   Program ");
    ::Run r = box.qd({});
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.out.find("Directory structure file = c:/low.dat\n"), std::string::npos) << r.out;
}

TEST_F(Link, ASignatureWithANulBeforeItsEndIsPassedOver) {
    box.drive('C', "short");
    plant(9, "C:\\REAL.DAT");
    // Matches up to its NUL on 2, and on 4 it is only the last byte that
    // differs: neither is the companion.
    box.plantResident(2, 0, std::string(1, '\xFF') + signatureWith(14, '\0'));
    box.plantResident(2, RESIDENT_NAME, std::string("C:\\FAKE.DAT") + '\0');
    box.plantResident(4, 0, std::string(1, '\xFF') + signatureWith(15, '!'));
    box.plantResident(4, RESIDENT_NAME, std::string("C:\\FAKE.DAT") + '\0');
    ::Run r = box.qd({});
    EXPECT_NE(r.out.find("= c:/real.dat\n"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace front
