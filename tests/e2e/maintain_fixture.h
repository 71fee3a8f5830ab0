// A sandbox for the add and remove commands: the companion planted with the
// structure file C:\QDDIRS.DAT, structure files written by the test itself,
// and a check of the whole file after every command.
#ifndef QD_TESTS_E2E_MAINTAIN_FIXTURE_H
#define QD_TESTS_E2E_MAINTAIN_FIXTURE_H

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "companion_block.h"
#include "harness.h"
#include "structure_bytes.h"
#include "validator.h"

class MaintainBox : public ::testing::Test {
protected:
    Sandbox box;
    const std::string name = "C:\\QDDIRS.DAT";

    // Drive C (long names unless flags say otherwise) holds the structure
    // file; the companion is planted with its name and empty lists.
    void useDriveC(const std::string &flags = "") {
        box.drive('C', flags);
        plantCompanion(box, 0, name);
    }

    std::string filePath() const { return box.host('C', "QDDIRS.DAT"); }
    std::string temporaryPath() const { return box.host('C', "QDDIRS.$~$"); }
    std::string bytes() const { return readWhole(filePath()); }
    void plant(const std::vector<SectionEntries> &sections) {
        writeWhole(filePath(), structureBytes(sections));
    }

    // Runs qd, then checks the whole structure file; after a run that ended
    // well no temporary file may be left.
    ::Run run(const std::vector<std::string> &args, const std::string &cwd = "") {
        ::Run r = box.qd(args, cwd);
        StructureCheck c = checkStructure(bytes());
        EXPECT_EQ(c.error, "") << "after qd " << joined(args);
        if (r.code == 0) {
            EXPECT_FALSE(exists(temporaryPath())) << "after qd " << joined(args);
        }
        return r;
    }

    StructureCheck structure() const { return checkStructure(bytes()); }

    static std::string joined(const std::vector<std::string> &args) {
        std::string s;
        for (auto &a : args) s += (s.empty() ? "" : " ") + a;
        return s;
    }
};

#endif
