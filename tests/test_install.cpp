// Installing: the programs and their manual pages land where a user's
// PATH and man look for them, and the pages render without a warning.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/stat.h>
#include <sys/wait.h>

#include "runtool.h"

#ifndef SMLINK_BUILD_DIR
#error "SMLINK_BUILD_DIR must name the build directory"
#endif

namespace {

const char *const programs[] = {"smbackup", "smrestore", "smupdate",  "smerase", "smdir",
                                "smverify", "smprobe",   "smconvert", "smexport"};

// Runs a shell command; its exit status and everything it printed.
int run_shell(const std::string &command, std::string *output) {
    std::string full = command + " 2>&1";
    FILE *p = popen(full.c_str(), "r");
    if (!p) return -1;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) output->append(buf, n);
    int status = pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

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
    for (const char *name : programs) {
        struct stat st {};
        std::string bin = prefix + "/bin/" + name;
        ASSERT_EQ(stat(bin.c_str(), &st), 0) << bin;
        EXPECT_TRUE(S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR)) << bin;
        std::string page = prefix + "/share/man/man1/" + name + ".1";
        EXPECT_EQ(read_file(page), read_file(std::string(SMLINK_MAN_DIR) + "/" + name + ".1"))
            << page;
    }
    std::string page7 = prefix + "/share/man/man7/smlink.7";
    EXPECT_EQ(read_file(page7), read_file(std::string(SMLINK_MAN_DIR) + "/smlink.7"));
    remove_tree(prefix);
}

TEST(Install, ManualPagesRenderWithoutWarnings) {
    std::string ignored;
    if (run_shell("command -v groff", &ignored) != 0) GTEST_SKIP() << "groff is not installed";
    std::vector<std::string> pages;
    for (const char *name : programs) pages.push_back(std::string(name) + ".1");
    pages.push_back("smlink.7");
    for (const std::string &page : pages) {
        std::string path = std::string(SMLINK_MAN_DIR) + "/" + page;
        ASSERT_TRUE(file_exists(path)) << path;
        std::string output;
        EXPECT_EQ(run_shell("groff -man -ww -z " + shell_quoted(path), &output), 0) << page;
        EXPECT_EQ(output, "") << page;
        // What a user looks up: the port setting, examples, and for the
        // programs their exit status.
        std::string text = read_file(path);
        EXPECT_NE(text.find("SMLINK_PORT"), std::string::npos) << page;
        EXPECT_NE(text.find(".SH EXAMPLES"), std::string::npos) << page;
        if (page.back() == '1') {
            EXPECT_NE(text.find(".SH EXIT STATUS"), std::string::npos) << page;
        }
    }
}

// The banner's date is the one SOURCE_DATE_EPOCH gives at configure time,
// whatever the compiler makes of __DATE__: a build of smerase alone.
TEST(Install, BuildDateFollowsSourceDateEpoch) {
    const std::string build = make_temp_dir();
    std::string output;
    ASSERT_EQ(run_shell("SOURCE_DATE_EPOCH=965779200 " + shell_quoted(SMLINK_CMAKE) + " -S " +
                            shell_quoted(SMLINK_SOURCE_DIR) + " -B " + shell_quoted(build) +
                            " -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSMLINK_TESTS=OFF >/dev/null && " +
                            shell_quoted(SMLINK_CMAKE) + " --build " + shell_quoted(build) +
                            " --target smerase >/dev/null",
                        &output),
              0)
        << output;
    output.clear();
    EXPECT_EQ(run_shell(shell_quoted(build + "/bin/smerase") + " --help", &output), 0);
    EXPECT_EQ(output.substr(0, output.find('\n')),
              "smerase Build:Aug 09 2000. Programmed by Dravelk.");
    remove_tree(build);
}

} // namespace
