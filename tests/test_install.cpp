// Installing: the programs and their manual pages land where a user's
// PATH and man look for them, and the pages render without a warning.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>

#include "runtool.h"
#include "savefile.h"

#ifndef SMLINK_BUILD_DIR
#error "SMLINK_BUILD_DIR must name the build directory"
#endif

namespace {

// Every program the build makes.
std::vector<std::string> all_programs() {
    // SMLINK_PROGRAMS is one string with commas between the names: "a,b" would give a and b. The
    // tests below loop over this list, so a program added there is covered without a change here.
    std::vector<std::string> names;
    std::stringstream list(SMLINK_PROGRAMS);
    for (std::string name; std::getline(list, name, ',');) names.push_back(name);
    return names;
}
const std::vector<std::string> programs = all_programs();

// Runs a shell command; its exit status and everything it printed.
int run_shell(const std::string &command, std::string *output) {
    // The redirection is added at the end of the text, so in a chain of commands joined by && it
    // covers only the last one. Output is appended to what the string already holds; a caller that
    // uses it again has to clear it.
    std::string full = command + " 2>&1";
    FILE *p = popen(full.c_str(), "r");
    if (!p) return -1;
    char buf[4096];
    // Reads until the command closes its end. Calling pclose earlier could leave a command with
    // much to print facing a closed pipe.
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) output->append(buf, n);
    int status = pclose(p);
    // A command ended by a signal has no exit status and gives -1, like one that could not be
    // started.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Enough for text without a single quote in it; a quote inside would end the quoting there.
std::string shell_quoted(const std::string &s) {
    return "'" + s + "'";
}

TEST(Install, LaysOutProgramsAndManualPages) {
    std::string prefix = make_temp_dir();
    std::string output;
    ASSERT_EQ(run_shell(shell_quoted(SMLINK_CMAKE) + " --install " +
                            shell_quoted(SMLINK_BUILD_DIR) + " --prefix " + shell_quoted(prefix),
                        &output),
              0)
        << output;
    for (const std::string &name : programs) {
        struct stat st {};
        std::string bin = prefix + "/bin/" + name;
        ASSERT_EQ(stat(bin.c_str(), &st), 0) << bin;
        EXPECT_TRUE(S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR)) << bin;
        std::string page = prefix + "/share/man/man1/" + name + ".1";
        EXPECT_EQ(read_file(page), read_file(std::string(SMLINK_MAN_DIR) + "/" + name + ".1"))
            << page;
        EXPECT_EQ(read_file(prefix + "/share/bash-completion/completions/" + name),
                  read_file(std::string(SMLINK_COMPLETION_FILE)))
            << name;
    }
    EXPECT_EQ(read_file(prefix + "/share/doc/smlink/LICENSE"),
              read_file(std::string(SMLINK_SOURCE_DIR) + "/LICENSE"));
    std::string page7 = prefix + "/share/man/man7/smlink.7";
    EXPECT_EQ(read_file(page7), read_file(std::string(SMLINK_MAN_DIR) + "/smlink.7"));
    remove_tree(prefix);
}

// The word of each program's job, in the texts that name every job: the
// package's description, the README's third line and smlink(7).
void expect_every_job(const std::string &text, const std::string &where) {
    const std::map<std::string, const char *> jobs = {
        {"smbackup", "back"},   {"smrestore", "restore"},   {"smupdate", "repair"},
        {"smerase", "erase"},   {"smverify", "verif"},      {"smprobe", "probe"},
        {"smdir", "list"},      {"smimport", "import"},     {"smexport", "export"},
        {"smdelete", "delete"}, {"smundelete", "undelete"}, {"smformat", "format"},
        {"smcheck", "check"},   {"smconvert", "convert"},   {"smattr", "attribute"},
    };
    for (const std::string &name : programs) {
        const auto job = jobs.find(name);
        ASSERT_NE(job, jobs.end()) << name << " has no job in this test's table";
        EXPECT_NE(text.find(job->second), std::string::npos) << name << " in " << where;
    }
}

TEST(Install, EveryJobIsNamedInTheReadmeAndSmlink7) {
    const std::vector<std::string> readme =
        lines_of(read_file(std::string(SMLINK_SOURCE_DIR) + "/README.md"));
    ASSERT_GE(readme.size(), 3u);
    expect_every_job(readme[2], "README.md line 3");
    const std::string page = read_file(std::string(SMLINK_MAN_DIR) + "/smlink.7");
    const size_t from = page.find(".SH DESCRIPTION"), to = page.find(".SH COMMAND LINE");
    ASSERT_TRUE(from != std::string::npos && to != std::string::npos);
    expect_every_job(page.substr(from, to - from), "smlink(7)");
}

// `cpack -G DEB` makes a package with the programs, their manual pages and
// completion, and the licence, filled in with the project's metadata.
TEST(Install, DebianPackage) {
    std::string ignored;
    if (run_shell("command -v dpkg-deb", &ignored) != 0) GTEST_SKIP() << "dpkg-deb is missing";
    const std::string out = make_temp_dir();
    std::string output;
    ASSERT_EQ(run_shell("cd " + shell_quoted(SMLINK_BUILD_DIR) + " && " +
                            shell_quoted(SMLINK_CPACK) + " -G DEB -B " + shell_quoted(out),
                        &output),
              0)
        << output;
    std::string arch;
    run_shell("dpkg --print-architecture", &arch);
    const std::string package =
        out + "/smlink_" SMLINK_VERSION "_" + arch.substr(0, arch.find('\n')) + ".deb";
    ASSERT_TRUE(file_exists(package)) << output;
    std::string listing;
    ASSERT_EQ(run_shell("dpkg-deb -c " + shell_quoted(package) + " | awk '{print $6}'", &listing),
              0)
        << listing;
    std::set<std::string> files;
    for (const std::string &line : lines_of(listing)) files.insert(line);
    std::set<std::string> want = {"./usr/share/doc/smlink/LICENSE",
                                  "./usr/share/man/man7/smlink.7"};
    for (const std::string &name : programs) {
        want.insert(std::string("./usr/bin/") + name);
        want.insert(std::string("./usr/share/man/man1/") + name + ".1");
        want.insert(std::string("./usr/share/bash-completion/completions/") + name);
    }
    for (const std::string &f : want) EXPECT_EQ(files.count(f), 1u) << f;
    // Nothing of the tests or the build gets in.
    for (const std::string &f : files) {
        EXPECT_EQ(f.find("test"), std::string::npos) << f;
        EXPECT_EQ(f.find("mkcard"), std::string::npos) << f;
        EXPECT_EQ(f.rfind("./usr/", 0), 0u) << f;
    }
    std::string fields;
    ASSERT_EQ(run_shell("dpkg-deb -f " + shell_quoted(package) +
                            " Package Version Maintainer Section Depends Recommends Description",
                        &fields),
              0);
    // Depends from the libraries the programs link: zlib for the save
    // formats, libpng for the icons.
    const std::regex depends("\nDepends: ([^\n]*)\n");
    std::smatch got;
    ASSERT_TRUE(std::regex_search(fields, got, depends)) << fields;
    std::set<std::string> libraries;
    std::stringstream each(got[1].str());
    for (std::string d; std::getline(each, d, ',');)
        libraries.insert(
            d.substr(d.find_first_not_of(' '), d.find(" (") - d.find_first_not_of(' ')));
    for (const char *library : {"libc6", "libstdc++6", "zlib1g", "libpng16-16"})
        EXPECT_EQ(libraries.count(library), 1u) << library << " in " << got[1];
    EXPECT_NE(fields.find("\nRecommends: bash-completion\n"), std::string::npos) << fields;
    // The description names the job of every program.
    const size_t description = fields.find("Description: ");
    ASSERT_NE(description, std::string::npos) << fields;
    expect_every_job(fields.substr(description), "the package's description");
    remove_tree(out);
}

// The completion offers each program's options and, where it takes a file,
// the files it takes.
TEST(Install, BashCompletion) {
    std::string ignored;
    if (run_shell("command -v bash", &ignored) != 0) GTEST_SKIP() << "bash is missing";
    const std::string dir = make_temp_dir();
    for (const char *f : {"a.psu", "b.txt", "c.img", "d.mc2", "e.max"})
        write_file(dir + "/" + f, "");
    mkdir((dir + "/sub").c_str(), 0755);
    struct completion_case {
        std::vector<std::string> words; // the last is the one completed
        std::string want;               // the offers, each in brackets, in order
    } cases[] = {
        {{"smbackup", "/"}, "[/b][/f][/q]"},
        {{"smrestore", "-"}, "[--help][--version][-b][-f][-c][-v]"},
        {{"smcheck", "/"}, "[/b][/r]"},
        {{"smdir", "/"}, "[/b][/s][/u][/o][/h]"},
        {{"smformat", "/"}, "[/b][/f][/v]"},
        {{"smdelete", "/"}, "[/b][/f][/v]"},
        {{"smundelete", "/"}, "[/b][/v][/n]"},
        {{"smverify", "/b", "c"}, "[c.img]"},
        {{"smconvert", "d"}, "[d.mc2]"},
        {{"smimport", "/f", "a"}, "[a.psu]"},
        {{"smimport", "e"}, "[e.max]"},
        {{"smimport", "b"}, ""},
        {{"smrestore", "b"}, ""},
        {{"smrestore", "s"}, "[sub]"},
        {{"smdir", "/o", "b"}, "[b.txt]"},
        {{"smdir", "/ob"}, "[/ob.txt]"},
        {{"smdir", "/h", "b"}, "[b.txt]"},
        {{"smdir", "/hb"}, "[/hb.txt]"},
        {{"smerase", "c"}, ""},
    };
    for (const auto &c : cases) {
        std::string words;
        for (const std::string &w : c.words) words += " " + shell_quoted(w);
        SCOPED_TRACE(words);
        std::string got;
        const std::string script = "cd " + shell_quoted(dir) + " && . " +
                                   shell_quoted(std::string(SMLINK_COMPLETION_FILE)) +
                                   " && COMP_WORDS=(" + words +
                                   ") && COMP_CWORD=$((${#COMP_WORDS[@]} - 1)) && "
                                   "_smlink " +
                                   c.words[0] + " && printf '[%s]' \"${COMPREPLY[@]}\"";
        ASSERT_EQ(run_shell("bash -c " + shell_quoted(script), &got), 0) << got;
        if (got == "[]") got.clear();
        EXPECT_EQ(got, c.want);
    }
    // Every program's completion offers exactly the option letters its
    // --help names.
    for (const std::string &name : programs) {
        SCOPED_TRACE(name);
        std::string help;
        ASSERT_EQ(run_shell(shell_quoted(tool_path(name)) + " --help", &help), 0);
        std::set<char> letters;
        const std::regex letter("(^|\\[|\n)/([a-z])(?=[ \\]<])");
        for (std::sregex_iterator i(help.begin(), help.end(), letter), end; i != end; ++i)
            letters.insert((*i)[2].str()[0]);
        std::string got;
        const std::string script = ". " + shell_quoted(std::string(SMLINK_COMPLETION_FILE)) +
                                   " && COMP_WORDS=(" + name + " /) && COMP_CWORD=1 && _smlink " +
                                   name + " && printf '%s,' \"${COMPREPLY[@]}\"";
        ASSERT_EQ(run_shell("bash -c " + shell_quoted(script), &got), 0) << got;
        std::set<char> offered;
        std::stringstream each(got);
        for (std::string o; std::getline(each, o, ',');)
            if (o.size() == 2 && o[0] == '/') offered.insert(o[1]);
        EXPECT_EQ(offered, letters) << help << got;
    }
    remove_tree(dir);
}

// Each format of the table of save-file formats: smimport's completion
// offers its files under every extension, in both cases, smexport's those
// of the formats written, and the manual pages name them (smimport's
// list and its line for an unknown file, smexport's formats).
TEST(Install, EveryFormatOfTheTableIsCompletedAndDocumented) {
    std::string ignored;
    if (run_shell("command -v bash", &ignored) != 0) GTEST_SKIP() << "bash is missing";
    const std::string dir = make_temp_dir();
    const std::string import_page = read_file(std::string(SMLINK_MAN_DIR) + "/smimport.1");
    const std::string export_page = read_file(std::string(SMLINK_MAN_DIR) + "/smexport.1");
    EXPECT_NE(import_page.find(save_unknown_line("notes.txt")), std::string::npos);
    for (const save_format_def *const *f = save_formats; *f; f++) {
        std::stringstream each((*f)->extensions);
        for (std::string ext; each >> ext;) {
            SCOPED_TRACE(ext);
            EXPECT_TRUE(import_page.find("\n.B " + ext + "\n") != std::string::npos ||
                        import_page.find("\n.BR " + ext + " ") != std::string::npos ||
                        import_page.find(" " + ext + "\n") != std::string::npos);
            if ((*f)->encode) {
                EXPECT_NE(export_page.find(".B " + ext + "\n"), std::string::npos);
            }
            std::string upper = ext;
            for (char &c : upper) c = char(toupper(uint8_t(c)));
            for (const std::string &name : {"f" + ext, "g" + upper}) {
                write_file(dir + "/" + name, "");
                for (const char *program : {"smimport", "smexport"}) {
                    std::string got;
                    const std::string script = "cd " + shell_quoted(dir) + " && . " +
                                               shell_quoted(std::string(SMLINK_COMPLETION_FILE)) +
                                               " && COMP_WORDS=(" + program + " SAVE " +
                                               name.substr(0, 1) + ") && COMP_CWORD=2 && _smlink " +
                                               program + " && printf '[%s]' \"${COMPREPLY[@]}\"";
                    ASSERT_EQ(run_shell("bash -c " + shell_quoted(script), &got), 0) << got;
                    const bool wanted = std::string(program) == "smimport" || (*f)->encode;
                    EXPECT_EQ(got, wanted ? "[" + name + "]" : "[]") << program;
                }
                remove((dir + "/" + name).c_str());
            }
        }
    }
    remove_tree(dir);
}

// Every manual page's SEE ALSO names the whole suite: each other program,
// and smlink(7) in the programs' pages.
TEST(Install, EverySeeAlsoNamesTheSuite) {
    std::vector<std::string> pages = {"smlink"};
    for (const std::string &name : programs) pages.push_back(name);
    for (const std::string &page : pages) {
        SCOPED_TRACE(page);
        const std::string text =
            read_file(std::string(SMLINK_MAN_DIR) + "/" + page + (page == "smlink" ? ".7" : ".1"));
        const size_t at = text.find("\n.SH SEE ALSO\n");
        ASSERT_NE(at, std::string::npos);
        const std::string see_also = text.substr(at);
        for (const std::string &name : programs) {
            if (name != page) {
                EXPECT_NE(see_also.find(".BR " + name + " (1)"), std::string::npos) << name;
            }
        }
        if (page != "smlink") {
            EXPECT_NE(see_also.find(".BR smlink (7)"), std::string::npos);
        }
    }
}

// scripts/test installs what the tests run where it is missing: it says so
// on one line before it does, and as another user goes through sudo only
// with -n, which never asks for a password. Run here with stand-ins for id,
// sudo and apt-get on a PATH that has neither sigrok-cli nor dpkg-deb nor
// dpkg-shlibdeps nor chromium.
TEST(Install, PrereqsSayWhatTheyInstallAndNeverAskForAPassword) {
    const std::string dir = make_temp_dir();
    const std::string log = dir + "/log";
    auto stand_in = [&](const std::string &name, const std::string &body) {
        write_file(dir + "/" + name, "#!/bin/sh\n" + body + "\n");
        chmod((dir + "/" + name).c_str(), 0755);
    };
    stand_in("apt-get", "echo \"apt-get $*\" >>'" + log + "'");
    struct prereq_case {
        const char *name;
        const char *uid;
        std::string sudo; // the stand-in's body; empty: no sudo at all
        int status;
        std::string err;
        std::string log;
    } cases[] = {
        {"root", "0", "", 0,
         "installing sigrok-cli dpkg dpkg-dev chromium for the tests: apt-get install -y "
         "--no-install-recommends "
         "sigrok-cli dpkg dpkg-dev chromium\n",
         "apt-get install -y --no-install-recommends sigrok-cli dpkg dpkg-dev chromium\n"},
        {"a user whose sudo needs no password", "1000",
         "echo \"sudo $*\" >>'" + log + "'; [ \"$1\" = -n ] || exit 9; shift; \"$@\"", 0,
         "installing sigrok-cli dpkg dpkg-dev chromium for the tests: sudo -n apt-get install -y "
         "--no-install-recommends sigrok-cli dpkg dpkg-dev chromium\n",
         "sudo -n true\nsudo -n apt-get install -y --no-install-recommends sigrok-cli dpkg "
         "dpkg-dev chromium\n"
         "apt-get install -y --no-install-recommends sigrok-cli dpkg dpkg-dev chromium\n"},
        {"a user whose sudo would ask", "1000",
         "echo \"sudo $*\" >>'" + log + "'; [ \"$1\" = -n ] && exit 1; read x", 1,
         "missing: sigrok-cli dpkg dpkg-dev chromium; run as root: apt-get install sigrok-cli dpkg "
         "dpkg-dev chromium\n",
         "sudo -n true\n"},
        {"a user without sudo", "1000", "", 1,
         "missing: sigrok-cli dpkg dpkg-dev chromium; run as root: apt-get install sigrok-cli dpkg "
         "dpkg-dev chromium\n",
         ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        remove(log.c_str());
        remove((dir + "/sudo").c_str());
        stand_in("id", std::string("echo ") + c.uid);
        if (!c.sudo.empty()) stand_in("sudo", c.sudo);
        std::string output;
        const int status = run_shell("PATH=" + shell_quoted(dir) + " /bin/bash -c '. " +
                                         std::string(SMLINK_SOURCE_DIR) +
                                         "/scripts/prereqs && install_test_tools' </dev/null",
                                     &output);
        EXPECT_EQ(status, c.status) << output;
        EXPECT_EQ(output, c.err);
        EXPECT_EQ(file_exists(log) ? read_file(log) : "", c.log);
    }
    remove_tree(dir);
}

TEST(Install, ManualPagesRenderWithoutWarnings) {
    std::string ignored;
    if (run_shell("command -v groff", &ignored) != 0) GTEST_SKIP() << "groff is not installed";
    std::vector<std::string> pages;
    for (const std::string &name : programs) pages.push_back(std::string(name) + ".1");
    pages.push_back("smlink.7");
    for (const std::string &page : pages) {
        std::string path = std::string(SMLINK_MAN_DIR) + "/" + page;
        ASSERT_TRUE(file_exists(path)) << path;
        std::string output;
        // -z drops the rendered page and -ww turns on all warnings, so the output holds nothing
        // but complaints. It is checked apart from the status because groff can warn and still
        // exit with 0.
        EXPECT_EQ(run_shell("groff -man -ww -z " + shell_quoted(path), &output), 0) << page;
        EXPECT_EQ(output, "") << page;
        // What a user looks up: the port setting, examples, and for the
        // programs their exit status.
        std::string text = read_file(path);
        EXPECT_NE(text.find("SMLINK_PORT"), std::string::npos) << page;
        EXPECT_NE(text.find(".SH EXAMPLES"), std::string::npos) << page;
        // Picks out the programs' pages by their section: "smerase.1" ends in 1, "smlink.7" does
        // not.
        if (page.back() == '1') {
            EXPECT_NE(text.find(".SH EXIT STATUS"), std::string::npos) << page;
            // Searches the page's source, not its rendering: the doubled backslashes stand for the
            // single ones of roff's "\-".
            EXPECT_NE(text.find(".B \\-\\-help"), std::string::npos) << page;
            EXPECT_NE(text.find(".B \\-\\-version"), std::string::npos) << page;
        }
        // The licence, named in every page.
        EXPECT_NE(text.find("MIT licence"), std::string::npos) << page;
    }
}

// The banner's date is the one SOURCE_DATE_EPOCH gives at configure time,
// whatever the compiler makes of __DATE__: a build of smerase alone.
TEST(Install, BuildDateFollowsSourceDateEpoch) {
    const std::string build = make_temp_dir();
    std::string output;
    // 965779200 is midnight UTC on 9 August 2000, so a conversion in a time zone west of Greenwich
    // would give the 8th. The variable is set for the configuring cmake only, not for the --build
    // after &&, so the date has to be fixed while configuring. The build directory is new, so no
    // earlier configuration can supply it.
    ASSERT_EQ(run_shell("SOURCE_DATE_EPOCH=965779200 " + shell_quoted(SMLINK_CMAKE) + " -S " +
                            shell_quoted(SMLINK_SOURCE_DIR) + " -B " + shell_quoted(build) +
                            " -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSMLINK_TESTS=OFF >/dev/null && " +
                            shell_quoted(SMLINK_CMAKE) + " --build " + shell_quoted(build) +
                            " --target smerase >/dev/null",
                        &output),
              0)
        << output;
    // run_shell appends, and the first line is what gets compared.
    output.clear();
    EXPECT_EQ(run_shell(shell_quoted(build + "/bin/smerase") + " --help", &output), 0);
    EXPECT_EQ(output.substr(0, output.find('\n')),
              "smerase Build:Aug 09 2000. Programmed by Dravelk.");
    remove_tree(build);
}

} // namespace
