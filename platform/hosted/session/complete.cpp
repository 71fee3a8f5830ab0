// Candidates for the shells' completion of qd's arguments ("qdres complete
// WORD..."), for the completion functions of "qdres init".
//
// WORDs are the arguments typed after qd, the last one being the word to
// complete ("" when a new word begins).  Each candidate is printed on a line
// of its own as TEXT, a tab and a NOTE:
//   - a word starting with ';': the history entries it may become, ";N"
//     with the directory (";;" offers itself, with the second directory);
//   - the word after a lone '!', when empty: the history's directories,
//     with their numbers;
//   - initials (plain words from the first target on): the matches of the
//     database, as "qd 0,terms" lists them, each directory with its match
//     number, in that order;
//   - a path (a word with '/', '\\' or a drive, or starting with '.'), the
//     text after '+' or '-', an empty word, or initials without a match:
//     the subdirectories that qd would enter, the word's directory part
//     followed by each name and '/', with an empty note; so is a word with
//     a blank, a long name typed in quotes, when subdirectories begin with
//     it.
// The run only looks: it reads the companion's memory, the drives' state
// and the database, and writes none of them.
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "front/dispatch.h"
#include "platform/hosted/host.h"
#include "platform/hosted/hostfs.h"

namespace host {

namespace {

void collect(void *context, int number, const char *path) {
    static_cast<Numbered *>(context)->push_back({number, path});
}

}  // namespace

Numbered listedHistory() {
    Numbered found;
    qdListHistory(NumberedList{collect, &found});
    return found;
}

Numbered listedMatches(std::vector<std::string> terms) {
    Numbered found;
    if (terms.empty()) return found;
    terms[0] = withoutNumber(terms[0]);
    std::vector<char *> words;
    for (std::string &t : terms) words.push_back(&t[0]);
    qdListMatches(int(words.size()), words.data(), NumberedList{collect, &found});
    return found;
}

std::string withoutNumber(const std::string &term) {
    size_t comma = term.find(',');
    if (comma != std::string::npos && term.find_first_not_of("0123456789-") >= comma)
        return term.substr(comma + 1);
    return term;
}

bool plainTerm(const std::string &w) {
    return !w.empty() && strchr("@+-#;!?.", w[0]) == nullptr &&
           w.find_first_of("/\\:*?") == std::string::npos;
}

}  // namespace host

using host::listedHistory;
using host::listedMatches;
using host::plainTerm;
using host::withoutNumber;

namespace {

bool printable(const std::string &s) { return s.find_first_of("\t\n") == std::string::npos; }

void candidate(const std::string &text, const std::string &note) {
    if (printable(text) && printable(note)) printf("%s\t%s\n", text.c_str(), note.c_str());
}

// The history: after "!" its directories; for a ';' word the entries that
// the word may still become (";" offers them all, ";3" the third, ";1" the
// first and a tenth), and for a run of ';' the entry it selects, as typed.
void history(const std::string &word, bool semicolon) {
    size_t run = word.find_first_not_of(';');
    for (const auto &entry : listedHistory()) {
        std::string number = std::to_string(entry.first);
        if (!semicolon) {
            candidate(entry.second, number);
        } else if (run == std::string::npos && word.size() > 1) {
            if (entry.first == int(word.size())) candidate(word, entry.second);
        } else if ((";" + number).compare(0, word.size(), word) == 0) {
            candidate(";" + number, entry.second);
        }
    }
}

// True when the database had matches for the terms, which are then printed.
bool matches(const std::vector<std::string> &terms) {
    bool any = false;
    for (const auto &match : listedMatches(terms)) {
        candidate(match.second, std::to_string(match.first));
        any = true;
    }
    return any;
}

bool sameLetters(const std::string &name, const std::string &prefix) {
    if (name.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); i++) {
        char a = name[i], b = prefix[i];
        if (a >= 'A' && a <= 'Z') a = char(a - 'A' + 'a');
        if (b >= 'A' && b <= 'Z') b = char(b - 'A' + 'a');
        if (a != b) return false;
    }
    return true;
}

// The subdirectories that word's directory part names, as qd resolves it
// (a leading '/' is the drive's root, "c:" a drive), whose names begin with
// the rest of word, letters in either case.  Returns how many it printed.
int subdirectories(const std::string &lead, const std::string &word) {
    size_t cut = word.find_last_of("/\\");
    if (cut == std::string::npos && word.size() >= 2 && word[1] == ':') cut = 1;
    std::string dirPart = cut == std::string::npos ? std::string() : word.substr(0, cut + 1);
    std::string prefix = word.substr(dirPart.size());
    std::string dos = dirPart;
    for (char &c : dos)
        if (c == '/') c = '\\';
    int d = host::driveOf(dos.c_str());
    if (d < 0) return 0;
    const host::Drive &drive = host::drives[d];
    host::Resolved r;
    if (host::resolve(dos.c_str(), false, !drive.shortNames, r) != 0) return 0;
    host::Listing *l = host::listing(host::hostPath(drive, r.dir));
    int printed = 0;
    for (const host::Entry &e : l->entries) {
        if (!e.directory || e.gone) continue;
        std::string name = drive.shortNames ? std::string(e.shortName) : std::string(e.name());
        if (drive.shortNames)
            for (char &c : name)
                if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        if (name == "." || name == "..") continue;
        if (name[0] == '.' && (prefix.empty() || prefix[0] != '.')) continue;
        if (sameLetters(name, prefix)) {
            candidate(lead + dirPart + name + "/", "");
            printed++;
        }
    }
    return printed;
}

}  // namespace

int hostComplete(int count, char **words) {
    std::vector<std::string> typed(words, words + count);
    if (typed.empty()) typed.push_back("");
    int code = hostStart();
    if (code != 0) return code;
    hostLookOnly();
    const std::string &word = typed.back();
    size_t last = typed.size() - 1;

    // The target begins after the commands that maintain the file and a
    // lone '!'.
    size_t first = 0;
    bool afterBang = false;
    while (first < last && (strchr("@+-#", typed[first][0]) != nullptr || typed[first] == "!")) {
        if (typed[first] == "!") afterBang = true;
        first++;
    }
    if (word[0] == ';') {
        history(word, true);
    } else if (word.empty() && afterBang && first == last) {
        history(word, false);
    } else if (word[0] == '+' || word[0] == '-') {
        size_t lead = word.size() > 1 && word[1] == word[0] ? 2 : 1;
        subdirectories(word.substr(0, lead), word.substr(lead));
    } else if (!word.empty() && strchr("@#?!", word[0]) != nullptr) {
        // commands without a path to complete
    } else if (!plainTerm(word)) {
        subdirectories("", word);
    } else {
        std::vector<std::string> terms(typed.begin() + long(first), typed.end());
        bool plain = plainTerm(withoutNumber(terms[0]));
        for (size_t i = 1; i < terms.size(); i++) plain = plain && plainTerm(terms[i]);
        // A word with a blank (typed in quotes) is most likely the long name
        // of a subdirectory here: those it begins come first, as for a
        // path; without any it is a term like the others.
        bool typedName = word.find(' ') != std::string::npos;
        if (!(typedName && subdirectories("", word) > 0) && (!plain || !matches(terms)))
            subdirectories("", word);
    }
    hostFinish();  // saves nothing of the drives' state: the run only looked
    return 0;
}
