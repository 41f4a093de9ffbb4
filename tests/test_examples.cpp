// The examples of the README and of the manual pages' EXAMPLES sections,
// run as written on the simulated card, in a fresh demo folder that
// scripts/demo makes, in the order they are written, on a terminal.
//
// The texts are the table of cases. A line "$ COMMAND" is a command; the
// lines after it, up to the next command or the end of the block, are what
// the terminal shows, a question's answer written after it ("[y/n] y").
// Dates, times of day and clocks are matched by their pattern. In a manual
// page a line for real hardware ends in "# on hardware" and is left out;
// every other line of an EXAMPLES block is a command or its output.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <regex>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "runtool.h"

namespace {

struct example {
    std::string where;   // document and line, for messages
    std::string command; // as written after "$ "
    std::string answers; // keys for the questions, in order
    std::vector<std::string> shown;
};

// One block of a document: its lines and the number of its first line.
struct block {
    int line;
    std::vector<std::string> lines;
};

// The commands and their output lines in one block.
std::vector<example> examples_of(const std::string &document, const block &b) {
    std::vector<example> found;
    for (size_t i = 0; i < b.lines.size(); i++) {
        const std::string &line = b.lines[i];
        const std::string where = document + ":" + std::to_string(b.line + int(i));
        if (line.rfind("$ ", 0) == 0) {
            found.push_back({where, line.substr(2), "", {}});
            continue;
        }
        if (found.empty()) {
            ADD_FAILURE() << where << ": neither a command nor its output: " << line;
            continue;
        }
        std::string shown = line;
        const size_t question = shown.rfind("[y/n] ");
        if (question != std::string::npos && shown.size() == question + 7) {
            found.back().answers += shown.back();
            shown.resize(question + 5);
        }
        found.back().shown.push_back(shown);
    }
    return found;
}

// The README's indented blocks that hold a command.
std::vector<block> readme_blocks(const std::string &text) {
    std::vector<block> blocks;
    std::vector<std::string> lines = lines_of(text);
    for (size_t i = 0; i < lines.size(); i++) {
        if (lines[i].rfind("    ", 0) != 0) continue;
        block b{int(i) + 1, {}};
        for (; i < lines.size() && (lines[i].rfind("    ", 0) == 0 || lines[i].empty()); i++)
            b.lines.push_back(lines[i].substr(std::min<size_t>(4, lines[i].size())));
        while (!b.lines.empty() && b.lines.back().empty()) b.lines.pop_back();
        bool commands = false;
        for (const std::string &l : b.lines) commands = commands || l.rfind("$ ", 0) == 0;
        if (commands) blocks.push_back(b);
    }
    return blocks;
}

// A line of roff as the reader sees it.
std::string unroff(std::string s) {
    const std::pair<const char *, const char *> escapes[] = {
        {"\\-", "-"}, {"\\(dq", "\""}, {"\\(aq", "'"}, {"\\e", "\\"}, {"\\fB", ""},
        {"\\fI", ""}, {"\\fR", ""},    {"\\fP", ""},   {"\\&", ""},
    };
    for (auto [from, to] : escapes)
        for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += strlen(to))
            s.replace(at, strlen(from), to);
    return s;
}

// The .EX blocks of a manual page's EXAMPLES section, hardware lines out.
std::vector<block> manual_blocks(const std::string &page, const std::string &text) {
    std::vector<block> blocks;
    const std::vector<std::string> lines = lines_of(text);
    bool in_examples = false;
    for (size_t i = 0; i < lines.size(); i++) {
        if (lines[i].rfind(".SH", 0) == 0) in_examples = lines[i] == ".SH EXAMPLES";
        if (!in_examples || lines[i] != ".EX") continue;
        block b{int(i) + 2, {}};
        for (i++; i < lines.size() && lines[i] != ".EE"; i++) {
            const std::string line = unroff(lines[i]);
            if (line.size() >= 13 && line.compare(line.size() - 13, 13, "# on hardware") == 0) {
                if (!b.lines.empty())
                    ADD_FAILURE() << page << ":" << i + 1 << ": a hardware line among examples";
                b.line++;
                continue;
            }
            b.lines.push_back(line);
        }
        if (!b.lines.empty()) blocks.push_back(b);
    }
    return blocks;
}

// What a terminal shows of the bytes: a carriage return goes back to the
// start of the line, later bytes overwrite earlier ones, trailing blanks
// and empty last lines do not show.
std::vector<std::string> screen_of(const std::string &bytes) {
    std::vector<std::string> lines{""};
    size_t column = 0;
    for (char c : bytes) {
        if (c == '\r') {
            column = 0;
        } else if (c == '\n') {
            lines.emplace_back();
            column = 0;
        } else {
            std::string &line = lines.back();
            if (column < line.size())
                line[column] = c;
            else
                line += c;
            column++;
        }
    }
    for (std::string &line : lines) line.erase(line.find_last_not_of(' ') + 1);
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
}

// A shown line as a pattern: dates, times of day, clocks and the seconds
// of a summary stand for any such.
std::regex pattern_of(const std::string &shown) {
    static const std::regex variable("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}|"
                                     "[0-9]+:[0-9]{2} / [0-9]+:[0-9]{2}|[0-9]+ s of simulated");
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    std::string pattern;
    auto literal = [&](const std::string &s) { pattern += std::regex_replace(s, special, "\\$&"); };
    size_t at = 0;
    for (std::sregex_iterator i(shown.begin(), shown.end(), variable), end; i != end; ++i) {
        literal(shown.substr(at, size_t(i->position()) - at));
        pattern += std::regex_replace(i->str(), std::regex("[0-9]+"), "[0-9]+");
        at = size_t(i->position() + i->length());
    }
    literal(shown.substr(at));
    return std::regex(pattern);
}

// Runs `script` in bash on a terminal; each question ("[y/n]" at the end
// of what is shown) gets the next key of answers once it shows.
std::string run_on_terminal(const std::string &script, const std::string &answers, int *status) {
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0) abort();
    if (pid == 0) {
        execl("/bin/bash", "bash", "--noprofile", "--norc", "-c", script.c_str(), nullptr);
        _exit(127);
    }
    std::string out;
    size_t answered = 0, asked_at = 0;
    for (;;) {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 120000) <= 0) {
            kill(pid, SIGKILL);
            out += "\n(no end after 120 s)";
            break;
        }
        char buf[65536];
        const ssize_t got = read(master, buf, sizeof buf);
        if (got <= 0) break; // EIO once the child's side is closed
        out.append(buf, size_t(got));
        // A question shows: its key, or n when the text gives none.
        if (out.size() >= 5 && out.compare(out.size() - 5, 5, "[y/n]") == 0 &&
            out.size() != asked_at) {
            asked_at = out.size();
            const char key = answered < answers.size() ? answers[answered] : 'n';
            answered++;
            if (write(master, &key, 1) != 1) break;
        }
    }
    close(master);
    int ws = 0;
    waitpid(pid, &ws, 0);
    *status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    if (answered != answers.size()) out += "\n(" + std::to_string(answered) + " questions asked)";
    return out;
}

std::string shell_word(const std::string &s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

class Examples : public ::testing::Test {
  protected:
    std::string root, pristine;

    void SetUp() override {
        if (fast_test_port()) GTEST_SKIP() << "the examples run at the default port speed";
        // A checkout's build/ as the README names it: the programs in
        // build/bin, the demo folder that scripts/demo makes in build/demo.
        root = make_temp_dir();
        ASSERT_EQ(mkdir((root + "/build").c_str(), 0755), 0);
        const std::string bin = tool_path("smdir").substr(0, tool_path("smdir").rfind('/'));
        ASSERT_EQ(symlink(bin.c_str(), (root + "/build/bin").c_str()), 0);
        pristine = root + "/pristine";
        std::string output;
        ASSERT_EQ(system(("SMLINK_DEMO_BIN=" + shell_word(bin) + " SMLINK_DEMO_DIR=" +
                          shell_word(pristine) + " " + shell_word(std::string(SMLINK_SOURCE_DIR)) +
                          "/scripts/demo </dev/null >" + shell_word(root + "/demo.log") + " 2>&1")
                             .c_str()),
                  0)
            << read_file(root + "/demo.log");
    }
    void TearDown() override {
        if (!root.empty()) remove_tree(root);
    }

    // The README's three lines that put a newcomer in the demo folder with
    // the settings, as it writes them; then the command.
    std::string script_for(const std::string &command) const {
        return "cd " + shell_word(root) + " && " + setup + "\n" + command;
    }

    // Runs one document's examples in a fresh copy of the demo folder.
    void run_document(const std::string &document, const std::vector<block> &blocks) {
        const std::string demo = root + "/build/demo";
        remove_tree(demo);
        ASSERT_EQ(system(("cp -a " + shell_word(pristine) + " " + shell_word(demo)).c_str()), 0);
        for (const block &b : blocks) {
            for (const example &e : examples_of(document, b)) {
                SCOPED_TRACE(e.where + ": $ " + e.command);
                int status = 0;
                const std::string out = run_on_terminal(script_for(e.command), e.answers, &status);
                const std::vector<std::string> screen = screen_of(out);
                bool same = screen.size() == e.shown.size();
                for (size_t i = 0; same && i < screen.size(); i++)
                    same = std::regex_match(screen[i], pattern_of(e.shown[i]));
                std::string want, got;
                for (const std::string &l : e.shown) want += l + "\n";
                for (const std::string &l : screen) got += l + "\n";
                EXPECT_TRUE(same) << "written:\n" << want << "shown:\n" << got;
            }
        }
    }

    std::string setup;
};

// The lines of the README's block that holds "cd build/demo", as a script.
std::string readme_setup(const std::string &readme) {
    const std::vector<std::string> lines = lines_of(readme);
    std::string script;
    for (size_t i = 0; i < lines.size(); i++) {
        if (lines[i].find("cd build/demo") == std::string::npos) continue;
        for (; i < lines.size() && lines[i].rfind("    ", 0) == 0; i++) {
            std::string l = lines[i].substr(4);
            l = l.substr(0, l.find("  #")); // the comment after the command
            if (l.rfind("cd ", 0) == 0 || l.rfind("export ", 0) == 0) script += l + "\n";
        }
        break;
    }
    return script;
}

TEST_F(Examples, ReadmeRunsAsWritten) {
    const std::string readme = read_file(std::string(SMLINK_SOURCE_DIR) + "/README.md");
    setup = readme_setup(readme);
    ASSERT_NE(setup.find("cd build/demo"), std::string::npos) << setup;
    ASSERT_NE(setup.find("export SMLINK_PORT="), std::string::npos) << setup;
    const std::vector<block> blocks = readme_blocks(readme);
    ASSERT_FALSE(blocks.empty());
    run_document("README.md", blocks);
}

TEST_F(Examples, ManualPagesRunAsWritten) {
    const std::string readme = read_file(std::string(SMLINK_SOURCE_DIR) + "/README.md");
    setup = readme_setup(readme);
    std::vector<std::string> pages = {"smlink.7"};
    std::stringstream programs(SMLINK_PROGRAMS);
    for (std::string name; std::getline(programs, name, ',');)
        if (!name.empty()) pages.push_back(name + ".1");
    for (const std::string &page : pages) {
        SCOPED_TRACE(page);
        const std::string text = read_file(std::string(SMLINK_SOURCE_DIR) + "/man/" + page);
        ASSERT_FALSE(text.empty()) << page;
        run_document(page, manual_blocks(page, text));
    }
}

} // namespace
