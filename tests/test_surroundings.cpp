// The tools in the shell situations that surround a real run: closed
// standard descriptors, a reader of the output that goes away, a listing
// that cannot be written, the simulated card's own image named as a file,
// and the odd targets of a backup. Each run on the simulated card must show
// no protocol violation.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "cardbuild.h"
#include "runtool.h"
#include "simrun.h"
#include "testdir.h"

#ifndef SMLINK_CALLS_SHIM
#error "SMLINK_CALLS_SHIM must name the preloaded call observer"
#endif
#ifndef SMLINK_ASAN_RUNTIME
#define SMLINK_ASAN_RUNTIME ""
#endif

namespace {

constexpr size_t PAGE = 528;
constexpr size_t BLOCK = 16 * PAGE;

const char *const erase_question =
    "Warning:All data in the SmartMedia will be lost.\nContinue?[y/n]";

// The same image with one ECC group of a page in block 5 spoiled.
std::string spoiled(std::string image) {
    image[5 * BLOCK + 2 * PAGE + 512 + 1] ^= 0x04;
    return image;
}

// dir holds the tool's own files; card_dir the simulated card and its
// figures.
class Surroundings : public TestDir {
  protected:
    std::string card_dir = make_temp_dir();
    std::string card = card_dir + "/card.img", stats = card_dir + "/stats.txt";

    ~Surroundings() override { remove_tree(card_dir); }

    tool_call call(const std::string &tool, std::vector<std::string> args) const {
        return sim_call(sim_card(card, stats), tool, std::move(args), dir);
    }
    tool_result run(const tool_call &c) const { return run_on_sim(sim_card(card, stats), c); }
    bool adapter_untouched() const { return sim_untouched(stats); }
    std::string file(const std::string &name) const { return read_file(dir + "/" + name); }
    // The simulated card's image: a card holding the one save SAVE, whose
    // one file data.bin has `length` bytes.
    bool write_one_save(int32_t length) const {
        card_image built;
        card_init(&built);
        card_node root = ::card_dir("", {::card_dir("SAVE", {card_file("data.bin", length)})});
        card_build(&built, root);
        card_finish(&built);
        return card_write(&built, card);
    }
};

// --- closed standard descriptors ---

struct closed_case {
    const char *name;
    const char *tool;
    std::vector<std::string> args;
    std::vector<int> closed;
    std::string input;
    bool keys_image; // the image is all 'y', as keys would be
    int status;
    bool card_changes;  // the card ends as the image (or erased for smerase)
    const char *result; // the file that must end as the expected image
};

// A closed descriptor is taken by /dev/null, never by a file of the run: a
// closed stdin declines the question (the image full of 'y' is not read as
// keys), a closed stdout or stderr keeps progress and questions out of the
// image and the backup.
TEST_F(Surroundings, ClosedStandardDescriptorsAreNeverTakenByFiles) {
    const std::string zeros(IMAGE_BYTES, '\0');
    const std::string good = good_image(1);
    const std::string keys(IMAGE_BYTES, 'y');
    const closed_case cases[] = {
        {"smrestore <&-", "smrestore", {"image.img"}, {0}, "", true, 1, false, "image.img"},
        {"smupdate <&-", "smupdate", {"image.img"}, {0}, "", true, 1, false, "image.img"},
        {"smerase <&-", "smerase", {}, {0}, "", true, 1, false, nullptr},
        {"smbackup >&-", "smbackup", {"new.img"}, {1}, "", false, 0, false, "new.img"},
        {"smupdate /f >&-", "smupdate", {"/f", "image.img"}, {1}, "", false, 0, true, "image.img"},
        {"smupdate 2>&-", "smupdate", {"image.img"}, {2}, "y", false, 0, true, "image.img"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        const bool backup = std::string(k.tool) == "smbackup";
        const bool update = std::string(k.tool) == "smupdate";
        // smbackup copies the card; smupdate repairs a spoiled image; the
        // others see keys in the image where the keyboard would be.
        const std::string before = k.keys_image ? keys : spoiled(good);
        write_file(card, backup ? good : zeros);
        remove((dir + "/new.img").c_str());
        if (!backup) write_file(dir + "/image.img", before);
        tool_call c = call(k.tool, k.args);
        c.closed_fds = k.closed;
        c.input = k.input;
        tool_result r = run(c);
        EXPECT_EQ(r.status, k.status) << r.err;
        if (k.result) {
            const std::string want = backup || (update && k.status == 0) ? good : before;
            EXPECT_TRUE(file(k.result) == want) << "size " << file(k.result).size();
        }
        const std::string on_card = read_file(card);
        if (k.card_changes) {
            EXPECT_TRUE(on_card.compare(5 * BLOCK, BLOCK, good, 5 * BLOCK, BLOCK) == 0);
        } else {
            EXPECT_TRUE(on_card == (backup ? good : zeros));
        }
    }
}

// --- a reader of the output that goes away ---

// The work goes on to its end when stdout's reader leaves after the first
// byte: no run is killed halfway through the card, and the status tells
// whether the work succeeded.
TEST_F(Surroundings, OutputThatGoesAwayNeverStopsTheWork) {
    const std::string zeros(IMAGE_BYTES, '\0');
    const std::string good = good_image(2);
    struct gone_case {
        const char *tool;
        std::vector<std::string> args;
        std::string card_before, image_before;
        std::string card_after;
    } cases[] = {
        {"smerase", {"/f"}, zeros, "", std::string(IMAGE_BYTES, '\xFF')},
        {"smrestore", {"/f", "image.img"}, zeros, good, good},
        {"smupdate", {"/f", "image.img"}, good, spoiled(good), good},
        {"smbackup", {"new.img"}, good, "", good},
    };
    for (const auto &g : cases) {
        SCOPED_TRACE(g.tool);
        write_file(card, g.card_before);
        if (!g.image_before.empty()) write_file(dir + "/image.img", g.image_before);
        tool_call c = call(g.tool, g.args);
        c.stdout_reader_stops = 1;
        tool_result r = run(c);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.size(), 1u);
        EXPECT_TRUE(read_file(card) == g.card_after);
        if (std::string(g.tool) == "smbackup") {
            EXPECT_TRUE(file("new.img") == good);
            for (const std::string &name : names_in(dir))
                EXPECT_EQ(name.rfind(".smtmp", 0), std::string::npos) << name;
        }
    }
}

// --- the lister's output ---

// A listing that cannot be written (a full disk, a reader gone from the
// pipe) is reported in one line naming where it went, with status 1; also
// when the failing write comes in the middle of a long listing.
TEST_F(Surroundings, LostListingIsReported) {
    card_image image;
    card_node root;
    for (const char *preset : {"demo", "sound"}) {
        SCOPED_TRACE(preset);
        ASSERT_TRUE(card_preset(preset, &image, &root));
        ASSERT_TRUE(card_write(&image, card));
        struct lost_case {
            std::vector<std::string> args;
            long reader_stops;
            std::string err;
        } cases[] = {
            {{"/o/dev/full"}, -1, "Can not write to file \"/dev/full\": No space left on device\n"},
            {{"/o", "/dev/full"},
             -1,
             "Can not write to file \"/dev/full\": No space left on device\n"},
            {{}, 0, "Can not write to standard output: Broken pipe\n"},
        };
        for (const auto &l : cases) {
            tool_call c = call("smdir", l.args);
            c.stdout_reader_stops = l.reader_stops;
            tool_result r = run(c);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, l.err);
        }
    }
}

// The report of smverify and smprobe is their result: one that does not
// reach standard output is a failed run, whatever the card showed.
TEST_F(Surroundings, LostReportIsReported) {
    const std::string content = good_image(5);
    write_file(card, content);
    write_file(dir + "/image.img", content);
    struct report_case {
        const char *tool;
        std::vector<std::string> args;
    } cases[] = {
        {"smverify", {"image.img"}},
        {"smprobe", {}},
    };
    for (const auto &[tool, args] : cases) {
        SCOPED_TRACE(tool);
        tool_call c = call(tool, args);
        // Without a reader the report is lost; with one the run is sound.
        tool_result sound = run(c);
        EXPECT_EQ(sound.status, 0) << sound.err;
        c.stdout_reader_stops = 0;
        tool_result r = run(c);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Can not write to standard output: Broken pipe\n");
    }
}

// --- the card's own image as the tool's file ---

// A tool's image or output that is the simulated card's image (by any name),
// or a file the simulated card writes (its trace, stats or waveform), is
// refused before the question and before any contact with the adapter.
TEST_F(Surroundings, TheCardsOwnImageIsRefused) {
    const std::string content = good_image(3);
    write_file(card, content);
    symlink(card.c_str(), (dir + "/link.img").c_str());
    link(card.c_str(), (card_dir + "/hard.img").c_str());
    const std::string mine = dir + "/mine.img"; // the user's image
    const std::string my_image = spoiled(content);
    struct own_case {
        const char *tool;
        std::vector<std::string> args;
        std::string name;    // as the message gives it
        std::string options; // more options of the simulated card
    } cases[] = {
        {"smrestore", {"/f", card}, card, ""},
        {"smupdate", {"/f", "link.img"}, "link.img", ""},
        {"smbackup", {card_dir + "/hard.img"}, card_dir + "/hard.img", ""},
        {"smbackup", {"link.img"}, "link.img", ""},
        {"smdir", {"/o" + card}, card, ""},
        {"smdir", {"/o", "link.img"}, "link.img", ""},
        {"smrestore", {"/f", "mine.img"}, "mine.img", ",trace=" + mine},
        {"smverify", {"mine.img"}, "mine.img", ",readonly,stats=" + mine},
        {"smupdate", {"/f", mine}, mine, ",vcd=mine.img,busy"},
    };
    for (const auto &[tool, args, name, options] : cases) {
        SCOPED_TRACE(std::string(tool) + " " + name + options);
        write_file(mine, my_image);
        tool_call c = call(tool, args);
        c.port += options;
        c.input = "y";
        tool_result r = run(c);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err,
                  "Can not use file \"" + name + "\": it is the card's own file (SMLINK_PORT).\n");
        EXPECT_TRUE(adapter_untouched());
        EXPECT_TRUE(read_file(card) == content);
        EXPECT_TRUE(read_file(mine) == my_image);
    }
}

// --- smbackup's targets ---

// Runs a tool with the call observer preloaded; its log lands in `log`, and
// it refuses the calls named in `refuse` (SMLINK_CALLS_REFUSE).
tool_call observed(tool_call c, const std::string &log, const char *refuse = "") {
    std::string preload = SMLINK_ASAN_RUNTIME;
    if (!preload.empty()) preload += ":";
    preload += SMLINK_CALLS_SHIM;
    c.env = {"LD_PRELOAD=" + preload, "SMLINK_CALLS_LOG=" + log};
    if (*refuse) c.env.push_back(std::string("SMLINK_CALLS_REFUSE=") + refuse);
    return c;
}

// A listing file whose close fails (a late write error) is a lost listing
// too: one line, status 1.
TEST_F(Surroundings, ListingFileCloseFailureIsReported) {
    card_image image;
    card_node root;
    ASSERT_TRUE(card_preset("demo", &image, &root));
    ASSERT_TRUE(card_write(&image, card));
    const tool_result r =
        run(observed(call("smdir", {"/olist.txt"}), card_dir + "/calls.log", "fclose"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Can not write to file \"list.txt\": Input/output error\n");
}

TEST_F(Surroundings, BackupTargets) {
    const std::string content = good_image(4);
    write_file(card, content);
    const std::string longest(255, 'n'); // the longest name a folder takes
    symlink("made.img", (dir + "/dangling.img").c_str());
    symlink("missing/made.img", (dir + "/nowhere.img").c_str());
    // A relative link is read from its own folder, not from where the tool runs.
    mkdir((dir + "/sub").c_str(), 0755);
    symlink("target.img", (dir + "/sub/link.img").c_str());
    struct target_case {
        const char *name;
        std::string arg;
        int status;
        std::string err;
        std::string written; // the file that holds the backup afterwards
    } cases[] = {
        {"empty name", "", 1, "Can not open file \"\".\nNo such file or directory\n", ""},
        {"longest name", longest, 0, "", longest},
        // A dangling link is no existing file: no question; the backup goes
        // to the file it names, and the link stays a link.
        {"dangling link", "dangling.img", 0, "", "made.img"},
        {"link into a missing folder", "nowhere.img", 1,
         "Can not open file \"nowhere.img\".\nNo such file or directory\n", ""},
        {"relative link in another folder", "sub/link.img", 0, "", "sub/target.img"},
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(t.name);
        tool_result r = run(call("smbackup", {t.arg}));
        EXPECT_EQ(r.status, t.status);
        EXPECT_EQ(r.err, t.err);
        if (t.written.empty()) {
            EXPECT_TRUE(adapter_untouched());
        } else {
            EXPECT_TRUE(file(t.written) == content);
        }
    }
    struct stat st {};
    ASSERT_EQ(lstat((dir + "/dangling.img").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(names_in(dir),
              (std::set<std::string>{longest, "dangling.img", "made.img", "nowhere.img", "sub"}));
    EXPECT_EQ(names_in(dir + "/sub"), (std::set<std::string>{"link.img", "target.img"}));
}

// A link to an existing file names old content: the question is asked, and
// declining keeps the file and the link.
TEST_F(Surroundings, LinkToAnExistingFileIsAskedAbout) {
    write_file(card, good_image(10));
    write_file(dir + "/in.img", good_image(11));
    symlink("existing.img", (dir + "/link.img").c_str());
    const struct {
        const char *tool;
        std::vector<std::string> args;
        std::string question;
    } cases[] = {
        {"smbackup", {"link.img"}, "File link.img exists. Back up anyway?[y/n]\n"},
        {"smconvert", {"in.img", "link.img"}, "File link.img exists. Replace it?[y/n]\n"},
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(t.tool);
        write_file(dir + "/existing.img", "old content");
        tool_call c = call(t.tool, t.args);
        c.input = "n";
        tool_result r = run(c);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, t.question);
        EXPECT_EQ(file("existing.img"), "old content");
        EXPECT_TRUE(adapter_untouched());
        struct stat st {};
        ASSERT_EQ(lstat((dir + "/link.img").c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
    }
}

// The new backup is on disk before it takes the old one's place, and the
// folder is synced after the rename, so a crash leaves one of the two whole.
TEST_F(Surroundings, BackupIsSyncedBeforeAndAfterTheRename) {
    write_file(card, good_image(5));
    const std::string log = card_dir + "/calls.log";
    tool_result r = run(observed(call("smbackup", {"new.img"}), log));
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string calls = read_file(log);
    // The temporary name is a short prefix and a random part.
    char temp[64] = "";
    ASSERT_EQ(sscanf(calls.c_str(), "fsync file %63s", temp), 1) << calls;
    EXPECT_EQ(std::string(temp).size(), 12u);
    EXPECT_EQ(std::string(temp).rfind(".smtmp", 0), 0u);
    const std::string folder = dir.substr(dir.rfind('/') + 1);
    EXPECT_EQ(calls, "fsync file " + std::string(temp) + "\nrename " + temp + " new.img\n" +
                         "fsync folder " + folder + "\n");

    // An existing file is held locked (as a simulated card locks its image)
    // until the new one has taken its place, so that no card starts on it
    // meanwhile.
    remove(log.c_str());
    tool_call again = observed(call("smbackup", {"new.img"}), log);
    again.input = "y";
    r = run(again);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(read_file(log), "locked new.img \nrename ")) << read_file(log);
}

// When only the rename is refused, the old file is said to be kept, and it
// is; when the temporary file's close fails (a late write error), the run
// is a failed write. Either way the old file stays as it was, the temporary
// file is gone and the status is 1. The same for every tool that replaces
// an output.
TEST_F(Surroundings, RefusedRenameOrFailedCloseKeepsTheOldFile) {
    ASSERT_TRUE(write_one_save(3000));
    write_file(dir + "/in.img", good_image(6));
    const std::string kept = "The old file old.img could not be replaced and was kept.\n";
    const std::string question = "File old.img exists. Back up anyway?[y/n]\n";
    const struct {
        const char *tool;
        const char *refuse;
        std::vector<std::string> args;
        std::string input;
        std::string err_end; // the end of stderr
        std::string out_end; // the end of stdout
    } cases[] = {
        {"smbackup", "rename", {"old.img"}, "y", question + "\n" + kept, ""},
        {"smconvert", "rename", {"/f", "in.img", "old.img"}, "", kept, ""},
        {"smexport", "rename", {"/f", "SAVE", "old.img"}, "", kept, ""},
        {"smbackup",
         "fclose",
         {"old.img"},
         "y",
         question + "Input/output error\n",
         "\nWrite failed.\n"},
        {"smconvert",
         "fclose",
         {"/f", "in.img", "old.img"},
         "",
         "Can not write file \"old.img\".\nInput/output error\n",
         ""},
        {"smexport",
         "fclose",
         {"/f", "SAVE", "old.img"},
         "",
         "Save \"SAVE\" not exported: can not write \"old.img\".\n",
         ""},
    };
    const std::string log = card_dir + "/calls.log";
    for (const auto &t : cases) {
        SCOPED_TRACE(std::string(t.tool) + " with " + t.refuse + " refused");
        write_file(dir + "/old.img", "old file");
        tool_call c = observed(call(t.tool, t.args), log, t.refuse);
        c.input = t.input;
        tool_result r = run(c);
        EXPECT_EQ(r.status, 1);
        ASSERT_GE(r.err.size(), t.err_end.size()) << r.err;
        EXPECT_EQ(r.err.substr(r.err.size() - t.err_end.size()), t.err_end);
        ASSERT_GE(r.out.size(), t.out_end.size()) << r.out;
        EXPECT_EQ(r.out.substr(r.out.size() - t.out_end.size()), t.out_end);
        if (std::string(t.refuse) == "rename") {
            EXPECT_EQ(r.err.find("rite"), std::string::npos) << r.err; // no write failure told
            EXPECT_EQ(r.out.find("Write failed"), std::string::npos);
        }
        EXPECT_EQ(file("old.img"), "old file");
        EXPECT_EQ(names_in(dir), (std::set<std::string>{"in.img", "old.img"}));
    }
}

// --- targets that another program holds, links that others planted ---

// A target that a simulated card works on (it holds its image locked with
// flock) is refused with one line and left as it is: put in the image's
// place under the card, the new file would lose the card's work and the
// card this one's. The same lock as the card's, taken here by the test.
TEST_F(Surroundings, TargetInUseIsRefused) {
    ASSERT_TRUE(write_one_save(100));
    write_file(dir + "/in.img", good_image(7));
    const std::string busy = dir + "/busy.img";
    const std::string refused = "Can not replace file \"busy.img\": another program is using it.\n";
    const struct {
        const char *tool;
        std::vector<std::string> args;
        std::string input;
        std::string err;
    } cases[] = {
        {"smbackup", {"busy.img"}, "y", "File busy.img exists. Back up anyway?[y/n]\n" + refused},
        {"smconvert", {"/f", "in.img", "busy.img"}, "", refused},
        {"smexport", {"/f", "SAVE", "busy.img"}, "", refused},
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(t.tool);
        write_file(busy, "a card image in use");
        const int held = open(busy.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(held, 0);
        ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
        tool_call c = call(t.tool, t.args);
        c.input = t.input;
        tool_result r = run(c);
        close(held);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, t.err);
        EXPECT_EQ(file("busy.img"), "a card image in use");
        EXPECT_EQ(names_in(dir), (std::set<std::string>{"in.img", "busy.img"}));
    }
}

// Links are followed as the system's link protection follows them: in a
// sticky folder that everyone may write (as /tmp), only a link of the user
// running the program or of the folder's owner. Any other one is refused
// with one line, and nothing is created or replaced where it points. The
// tests run as root and give links to another user with lchown.
TEST_F(Surroundings, LinksInSharedFoldersAreFollowedAsTheSystemWould) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give links to another user";
    constexpr uid_t other = 4242;
    write_file(dir + "/in.mc2", data_bytes_of(good_image(8)));
    const std::string shared = dir + "/shared", victim = dir + "/victim.img";
    const struct {
        const char *name;
        mode_t folder_mode;
        uid_t folder_owner, link_owner;
        bool through_own_link; // out.img is the user's own link to the planted one
        bool followed;
    } cases[] = {
        {"sticky shared folder, another user's link", 01777, 0, other, false, false},
        {"the same behind the user's own link", 01777, 0, other, true, false},
        {"the folder owner's link", 01777, other, other, false, true},
        {"the user's own link in another's folder", 01777, other, 0, false, true},
        {"a folder that is not sticky", 0777, 0, other, false, true},
        {"a sticky folder not everyone may write", 01775, 0, other, false, true},
    };
    const std::string refused = "Can not write file \"shared/out.img\": a link in a shared folder "
                                "that belongs to another user is not followed.\n";
    for (const auto &t : cases) {
        SCOPED_TRACE(t.name);
        remove_tree(shared);
        remove(victim.c_str());
        ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
        ASSERT_EQ(chmod(shared.c_str(), t.folder_mode), 0);
        ASSERT_EQ(chown(shared.c_str(), t.folder_owner, 0), 0);
        const std::string planted = shared + (t.through_own_link ? "/planted.img" : "/out.img");
        ASSERT_EQ(symlink(victim.c_str(), planted.c_str()), 0);
        ASSERT_EQ(lchown(planted.c_str(), t.link_owner, 0), 0);
        if (t.through_own_link) {
            ASSERT_EQ(symlink("planted.img", (shared + "/out.img").c_str()), 0);
        }

        tool_result r = run(call("smconvert", {"in.mc2", "shared/out.img"}));
        EXPECT_EQ(r.status, t.followed ? 0 : 1) << r.err;
        EXPECT_EQ(file_exists(victim), t.followed);
        if (!t.followed) {
            EXPECT_EQ(r.err, refused);
        }
    }

    // A planted link to an existing file: no question about a file that is
    // not reached, the file stays, the card is not read.
    remove_tree(shared);
    ASSERT_EQ(mkdir(shared.c_str(), 01777), 0);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    write_file(victim, "someone's file");
    ASSERT_EQ(symlink(victim.c_str(), (shared + "/out.img").c_str()), 0);
    ASSERT_EQ(lchown((shared + "/out.img").c_str(), other, 0), 0);
    write_file(card, good_image(9));
    tool_call backup = call("smbackup", {"shared/out.img"});
    backup.input = "y";
    tool_result r = run(backup);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, refused);
    EXPECT_EQ(file("victim.img"), "someone's file");
    EXPECT_TRUE(adapter_untouched());
}

} // namespace
