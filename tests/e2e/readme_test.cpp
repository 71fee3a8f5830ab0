// The README's five-minute tour typed into an interactive bash, zsh and
// fish exactly as the README writes it (zsh without interactive comments,
// as it starts): what each shown output block says must be what the
// command before it prints, and the README's host paths of the database
// must name the file that the tour leaves in the home directory.
#include <gtest/gtest.h>

#include <regex>

#include "harness.h"

namespace {

std::string readmeSection(const std::string &heading) {
    std::string readme = readWhole(std::string(QD_SOURCE_DIR) + "/README.md");
    size_t start = readme.find("\n## " + heading + "\n");
    if (start == std::string::npos) return std::string();
    size_t end = readme.find("\n## ", start + 1);
    return readme.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

bool isCommand(const std::string &line) {
    return line.rfind("mkdir ", 0) == 0 || line.rfind("cd ", 0) == 0 || line == "qd" ||
           line.rfind("qd ", 0) == 0;
}

// The indented blocks of a section, each without its indentation and
// without the blank lines around it.
std::vector<std::vector<std::string>> codeBlocks(const std::string &section) {
    std::vector<std::vector<std::string>> blocks;
    std::vector<std::string> block;
    auto close = [&] {
        while (!block.empty() && block.back().empty()) block.pop_back();
        if (!block.empty()) blocks.push_back(block);
        block.clear();
    };
    std::istringstream lines(section);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("    ", 0) == 0) {
            block.push_back(line.substr(4));
        } else if (line.empty()) {
            if (!block.empty()) block.push_back("");
        } else {
            close();
        }
    }
    close();
    return blocks;
}

std::string joined(const std::vector<std::string> &lines) {
    std::string s;
    for (const std::string &l : lines) s += l + "\n";
    return s;
}

// The README says that the count of a scan will differ.
std::string withoutCounts(std::string s) {
    s = std::regex_replace(s, std::regex("has [0-9]+ directories"), "has N directories");
    size_t first = s.find_first_not_of('\n');
    return first == std::string::npos ? std::string() : s.substr(first);
}

class Readme : public ::testing::TestWithParam<std::string> {};

TEST_P(Readme, TheTourPrintsWhatTheReadmeShows) {
    std::string shell = "/usr/bin/" + GetParam();
    if (access(shell.c_str(), X_OK) != 0) GTEST_SKIP() << GetParam() << " is not installed";
    std::vector<std::vector<std::string>> blocks = codeBlocks(readmeSection("A five-minute tour"));
    ASSERT_GT(blocks.size(), 3u) << "the README has no tour";

    Sandbox box;
    std::string qdres = "'" + std::string(QDRES_BINARY) + "'";
    std::string script = GetParam() == "fish" ? qdres + " init fish | source\n"
                                              : "eval \"$(" + qdres + " init " + GetParam() + ")\"\n";
    // Each shown output, and the number of the command that prints it: a
    // block's lines that are not commands show what the last command
    // before them prints.
    std::vector<std::pair<int, std::string>> shown;
    int commands = 0;
    for (const auto &block : blocks) {
        for (const std::string &line : block) {
            if (isCommand(line)) {
                script += "echo '@@" + std::to_string(++commands) + "'\n" + line + "\n";
                continue;
            }
            ASSERT_GT(commands, 0) << "an output before any command:\n" << joined(block);
            if (line.empty() && (shown.empty() || shown.back().first != commands)) continue;
            if (shown.empty() || shown.back().first != commands) shown.push_back({commands, ""});
            shown.back().second += line + "\n";
        }
    }
    ASSERT_FALSE(shown.empty());
    script += "echo '@@end'\n";
    std::string path = box.root + "/tour";
    writeWhole(path, script);

    // No QD_DRIVES: drive C is the home directory, as on a new machine.
    std::map<std::string, std::string> env = box.environment();
    env.erase("QD_DRIVES");
    env.erase("QD_CDFILE");
    env["TERM"] = "dumb";
    // The lines reach the shell on its standard input, as typed: zsh takes
    // '#' for a comment in a script file, but not there.
    std::string options = "--norc --noprofile -i";
    if (GetParam() == "zsh") options = "-f -i";
    if (GetParam() == "fish") options = "--no-config -i";
    ::Run r = runProgram("/bin/sh", {"-c", "exec " + shell + " " + options + " < '" + path + "'"}, env,
                         box.root, box.root);
    ASSERT_NE(r.out.find("@@end\n"), std::string::npos) << r.out << r.err;

    for (const auto &s : shown) {
        std::string from = "@@" + std::to_string(s.first) + "\n";
        size_t start = r.out.find(from);
        ASSERT_NE(start, std::string::npos) << r.out;
        start += from.size();
        std::string printed = r.out.substr(start, r.out.find("@@", start) - start);
        EXPECT_EQ(withoutCounts(printed), withoutCounts(s.second)) << "after command " << s.first;
    }

    // Wherever the README names the database's file in the home
    // directory (to find it or to remove it), the name is the one on disk.
    std::string readme = readWhole(std::string(QD_SOURCE_DIR) + "/README.md");
    std::regex mention("(~|\\$HOME)/(qddirs\\.dat)", std::regex::icase);
    int mentions = 0;
    for (std::sregex_iterator m(readme.begin(), readme.end(), mention), end; m != end; ++m) {
        mentions++;
        EXPECT_TRUE(exists(box.root + "/" + (*m)[2].str())) << (*m)[0].str() << " is not the tour's file";
    }
    EXPECT_GT(mentions, 0);
}

INSTANTIATE_TEST_SUITE_P(Shells, Readme, ::testing::Values("bash", "zsh", "fish"),
                         [](const ::testing::TestParamInfo<std::string> &info) { return info.param; });

}  // namespace
