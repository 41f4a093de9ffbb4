// Icons on cards: smexport /g and smdir /h on the demo card, on cards
// built here (saves without icon.sys, with damaged icons, with markup in
// names and titles) and on the outside tool's cards; what they read of the
// card; the page in a headless Chromium.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "cardbuild.h"
#include "iconwrite.h"
#include "pngfile.h"
#include "render.h"
#include "runtool.h"
#include "simrun.h"
#include "cardtest.h"
#include "testdir.h"

namespace {

std::vector<uint8_t> placeholder() {
    std::vector<uint8_t> rgba;
    icon_placeholder(&rgba);
    return rgba;
}

// The pixels of a PNG file; empty when it is none or not 128 x 128.
std::vector<uint8_t> picture(const std::string &path) {
    const std::string png = read_file(path);
    std::vector<uint8_t> rgba;
    uint32_t w = 0, h = 0;
    std::string why;
    if (!png_decode_rgba(reinterpret_cast<const uint8_t *>(png.data()), png.size(), &rgba, &w, &h,
                         &why) ||
        w != 128 || h != 128)
        return {};
    return rgba;
}

// How many times part occurs in text.
size_t count_of(const std::string &text, const std::string &part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
    return n;
}

// A small real icon: a square of two colours; with plain, its texture as
// it is (the file then takes 33 clusters).
std::string square_icon_file(bool plain = false) {
    made_icon icon;
    icon.compressed = !plain;
    icon.vertices = icon_square(0);
    icon.texture.assign(128 * 128, icon_texel(250, 200, 20));
    for (size_t i = 0; i < 64 * 128; i++) icon.texture[i] = icon_texel(20, 60, 240);
    return icon_file(icon);
}

std::string sys_naming(const std::string &title, const std::string &icon) {
    made_icon_sys s;
    s.title_sjis = title;
    s.icon_name = icon;
    s.corners[0][0] = s.corners[3][1] = 0x80;
    return icon_sys_file(s);
}

class Pictures : public CardTest {
  protected:
    void make_demo() {
        tool_call make;
        make.tool = "mkcard";
        make.args = {"demo", image};
        ASSERT_EQ(run_tool(make).status, 0);
    }
    sim_run card_run(const std::string &options = "") const {
        return sim_card(image, stats, "", false, ",readonly" + options);
    }
    tool_result run(const std::string &tool, const std::vector<std::string> &args,
                    const std::string &options = "") {
        return run_on_sim(card_run(options), sim_call(card_run(options), tool, args, dir));
    }

    // Saves whose icons can not be drawn, each for its own reason, beside
    // one that can.
    void build_mixed() {
        build(card_dir(
            "",
            {card_dir("GOOD", {card_file_data("icon.sys", sys_naming("Good", "i.ico")),
                               card_file_data("i.ico", square_icon_file())}),
             card_dir("NOSYS", {card_file("data", 100)}),
             card_dir("NOTSYS", {card_file("icon.sys", 964)}),
             card_dir("MISSING", {card_file_data("icon.sys", sys_naming("Missing", "x.ico"))}),
             card_dir("BROKEN", {card_file_data("icon.sys", sys_naming("Broken", "i.ico")),
                                 card_file_data("i.ico", square_icon_file().substr(0, 205))})}));
    }
};

// The reasons, one line each, of build_mixed's saves.
const char *const MIXED_LINES[][2] = {
    {"BROKEN", "its texture's run-length stream of"},
    {"MISSING", "its icon file \"x.ico\" is not in the save"},
    {"NOSYS", "it has no icon.sys"},
    {"NOTSYS", "icon.sys does not begin with \"PS2D\""},
};

TEST_F(Pictures, DemoCardIconsArePictures) {
    make_demo();
    tool_result r = run("smexport", {"/a", "/g", dir});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // In the root's order.
    EXPECT_EQ(r.out, "RACING-SAVE01: icon view.ico -> " + dir + "/RACING-SAVE01.png\n" +
                         "PUZZLE-SAVE: icon puzzle.ico -> " + dir + "/PUZZLE-SAVE.png\n" +
                         "RPG-QUEST: icon quest.ico -> " + dir + "/RPG-QUEST.png\n");
    for (const char *save : {"PUZZLE-SAVE", "RACING-SAVE01", "RPG-QUEST"}) {
        const std::vector<uint8_t> rgba = picture(path(save) + ".png");
        ASSERT_FALSE(rgba.empty()) << save;
        EXPECT_NE(rgba, placeholder()) << save;
        // The model in the middle, the background in the corner.
        const size_t middle = (64 * 128 + 64) * 4;
        EXPECT_NE(
            std::vector<uint8_t>(rgba.begin(), rgba.begin() + 3),
            std::vector<uint8_t>(rgba.begin() + long(middle), rgba.begin() + long(middle) + 3))
            << save;
    }
    // One save, into a file of its own name.
    r = run("smexport", {"/g", "RACING-SAVE01", path("car.png")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(picture(path("car.png")), picture(path("RACING-SAVE01.png")));
}

TEST_F(Pictures, IconsThatCanNotBeDrawnArePlaceholders) {
    build_mixed();
    tool_result r = run("smexport", {"/a", "/g", dir});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines = lines_of(r.err);
    std::sort(lines.begin(), lines.end()); // smexport goes in the root's order
    ASSERT_EQ(lines.size(), 4u) << r.err;
    for (size_t i = 0; i < 4; i++) {
        const std::string start = std::string("Save \"") + MIXED_LINES[i][0] +
                                  "\": no icon shown, a placeholder instead: ";
        EXPECT_EQ(lines[i].substr(0, start.size()), start) << lines[i];
        EXPECT_TRUE(contains(lines[i], MIXED_LINES[i][1])) << lines[i];
        EXPECT_EQ(picture(path(MIXED_LINES[i][0]) + ".png"), placeholder()) << MIXED_LINES[i][0];
        EXPECT_TRUE(contains(r.out, std::string(MIXED_LINES[i][0]) + ": placeholder -> "));
    }
    EXPECT_NE(picture(path("GOOD.png")), placeholder());

    r = run("smdir", {"/h", path("card.html")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    const std::vector<std::string> page_lines = lines_of(r.err);
    ASSERT_EQ(page_lines.size(), 4u) << r.err;
    for (size_t i = 0; i < 4; i++) {
        EXPECT_EQ(
            page_lines[i].find(std::string("Save \"") + MIXED_LINES[i][0] + "\": no icon shown: "),
            0u)
            << page_lines[i];
        EXPECT_TRUE(contains(page_lines[i], MIXED_LINES[i][1])) << page_lines[i];
    }
    EXPECT_EQ(count_of(read_file(path("card.html")), "<img "), 5u);
}

// A damaged chain is damage of the card, not of the icon: the save is not
// exported and the run fails; on the page the save still has its card.
TEST_F(Pictures, DamagedSaveFailsTheRun) {
    card_node root = build(
        card_dir("", {card_dir("GOOD", {card_file_data("icon.sys", sys_naming("Good", "i.ico")),
                                        card_file_data("i.ico", square_icon_file(true))})}));
    const card_node *icon = card_find(root, "GOOD/i.ico");
    card_set_table(&card, icon->chain[0], CHAIN_NEXT | 8000); // leads to a free cluster
    card_finish(&card);
    ASSERT_TRUE(card_write(&card, image));
    tool_result r = run("smexport", {"/g", "GOOD"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "Save \"GOOD\" not exported: /GOOD/i.ico: cluster 8000 of its "
                                "chain is marked free."))
        << r.err;
    EXPECT_FALSE(file_exists(path("GOOD.png")));
    r = run("smdir", {"/h", path("card.html")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "/GOOD/i.ico: cluster 8000 of its chain is marked free.\n");
    EXPECT_EQ(count_of(read_file(path("card.html")), "<img "), 1u);
}

TEST_F(Pictures, SharedCards) {
    for (const char *name : {"saves.ps2", "full.ps2", "nested.ps2"}) {
        SCOPED_TRACE(name);
        if (!unpack_outside_card(name, image)) GTEST_SKIP() << "shared card " << name;
        const std::string out = path(std::string(name) + "-pictures");
        ASSERT_EQ(mkdir(out.c_str(), 0700), 0);
        tool_result r = run("smexport", {"/a", "/g", out});
        EXPECT_EQ(r.status, 0) << r.err;
        const size_t saves = lines_of(r.out).size();
        EXPECT_GE(saves, 1u);
        EXPECT_EQ(names_in(out).size(), saves);
        // Every save's icon.sys there is no icon description: a line each.
        EXPECT_EQ(lines_of(r.err).size(), count_of(r.out, ": placeholder -> ")) << r.err;
        r = run("smdir", {"/h" + path("card.html")});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(count_of(read_file(path("card.html")), "<img "), saves);
    }
}

// Both at once: the listing to the /o file, the page to the /h file.
TEST_F(Pictures, ListingAndPageTogether) {
    make_demo();
    tool_call call = sim_call(card_run(), "smdir",
                              {"/s", "/o" + path("list.txt"), "/h", path("card.html")}, dir);
    call.env = {"TZ=UTC"};
    tool_result r = run_on_sim(card_run(), call);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read_file(path("list.txt")).substr(0, 11), "PUZZLE-SAVE");
    const std::string html = read_file(path("card.html"));
    EXPECT_EQ(count_of(html, "<img "), 3u);
    // Size, local time (the card's 20:15:02 in Japan) and free space as
    // the listing gives them.
    for (const char *part :
         {"<div class=\"title\">RACING Lap Record</div>", "<div class=\"name\">RACING-SAVE01</div>",
          "20 KB &middot; 2001-03-14 11:15:02", "7842 KB free, 159 KB used"})
        EXPECT_TRUE(contains(html, part)) << part;
    // One file can not take both.
    r = run("smdir", {"/o", path("both"), "/h", path("both")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "The listing and the page can not both go into \"" + path("both") + "\".\n");
    EXPECT_FALSE(file_exists(path("both")));
    // The page alone on a card that holds no file system: no page is left.
    write_file(image, blank_image());
    r = run("smdir", {"/h", path("blank.html")});
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(file_exists(path("blank.html")));
}

// The pages a run reads, from the card's trace.
std::set<int> pages_read(const std::string &trace) {
    std::set<int> read;
    std::istringstream in(read_file(trace));
    for (std::string line; std::getline(in, line);) {
        int page = 0;
        if (sscanf(line.c_str(), "# read from page %d", &page) == 1) read.insert(page);
    }
    return read;
}

// smdir /h reads what smdir /s reads and each save's normal icon besides;
// smexport /g only the save's directory, icon.sys and that icon.
TEST_F(Pictures, ReadsOnlyWhatItNeeds) {
    card_node root = build(card_dir(
        "",
        {card_dir("ONE", {card_file_data("icon.sys", sys_naming("One", "one.ico")),
                          card_file("data", 5000), card_file_data("one.ico", square_icon_file()),
                          card_file("copy.ico", 3000)}),
         card_dir("TWO", {card_file("more", 3000)})}));
    // Both pages of each cluster, or only the first.
    auto pages_of = [&](const card_node &n, bool both = true) {
        std::set<int> pages;
        for (int16_t c : n.chain) {
            pages.insert(2 * c + 82);
            if (both) pages.insert(2 * c + 83);
        }
        return pages;
    };
    const std::string trace = path("trace");
    ASSERT_EQ(run("smdir", {"/s"}, ",trace=" + trace).status, 0);
    std::set<int> allowed = pages_read(trace);
    const std::set<int> icon = pages_of(*card_find(root, "ONE/one.ico"));
    allowed.insert(icon.begin(), icon.end());
    const std::set<int> icon_first = pages_of(*card_find(root, "ONE/one.ico"), false);
    tool_result r = run("smdir", {"/h", path("card.html")}, ",trace=" + trace);
    ASSERT_EQ(r.status, 0) << r.err;
    std::set<int> read = pages_read(trace);
    for (int page : read) EXPECT_TRUE(allowed.count(page)) << "smdir /h, page " << page;
    for (int page : icon_first) EXPECT_TRUE(read.count(page)) << "the icon's page " << page;

    r = run("smexport", {"/g", "ONE"}, ",trace=" + trace);
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char *part : {"data", "copy.ico"})
        for (int page : pages_of(*card_find(root, std::string("ONE/") + part)))
            EXPECT_FALSE(pages_read(trace).count(page)) << part << ", page " << page;
    for (int page : pages_of(*card_find(root, "TWO")))
        EXPECT_FALSE(pages_read(trace).count(page)) << "TWO, page " << page;
}

// The page and the listing of saves in one run: the page reads only what
// the listing did not read, once.
TEST_F(Pictures, ThePageBesideAListingReadsNothingTwice) {
    build(card_dir("", {card_dir("ONE", {card_file_data("icon.sys", sys_naming("One", "one.ico")),
                                         card_file_data("one.ico", square_icon_file())}),
                        card_dir("TWO", {card_file("more", 3000)})}));
    card_finish(&card);
    ASSERT_TRUE(card_write(&card, image));
    const auto reads = [&](const std::vector<std::string> &args) {
        const std::string trace = path("trace");
        EXPECT_EQ(run("smdir", args, ",trace=" + trace).status, 0);
        std::multiset<int> read;
        std::istringstream in(read_file(trace));
        for (std::string line; std::getline(in, line);) {
            int page = 0;
            if (sscanf(line.c_str(), "# read from page %d", &page) == 1) read.insert(page);
        }
        return read;
    };
    const std::multiset<int> listing = reads({"/s"});
    std::multiset<int> expected = listing;
    const std::multiset<int> page = reads({"/h", path("card.html")});
    for (int p : std::set<int>(page.begin(), page.end()))
        if (!listing.count(p)) expected.insert(p);
    EXPECT_EQ(reads({"/s", "/h", path("card.html")}), expected);
}

// On the outside tool's full card, a small part of a backup's port accesses.
TEST_F(Pictures, PageOfTheFullCardTakesFewAccesses) {
    if (!unpack_outside_card("full.ps2", image)) GTEST_SKIP() << "shared card full.ps2 not found";
    ASSERT_EQ(run("smdir", {"/h", path("card.html")}).status, 0);
    const long page = read_sim_stats(stats).accesses;
    ASSERT_EQ(run("smbackup", {path("backup.img")}).status, 0);
    const long full = read_sim_stats(stats).accesses;
    ASSERT_GT(full, 0);
    RecordProperty("page_accesses", std::to_string(page));
    RecordProperty("backup_accesses", std::to_string(full));
    EXPECT_LE(double(page), 0.05 * double(full)) << page << " of " << full;
}

// --- the page in a browser ---

std::string chromium_path() {
    for (const char *p : {"/usr/bin/chromium", "/usr/bin/chromium-browser"})
        if (access(p, X_OK) == 0) return p;
    return "";
}

// Runs the headless browser on a file with further arguments; its
// standard output is returned, its standard error goes to err_path.
std::string run_chromium(const std::string &dir, const std::string &page, const std::string &args,
                         const std::string &err_path) {
    static int runs = 0; // each run a new, empty profile
    std::string cmd = chromium_path() +
                      " --headless --disable-gpu --disable-quic --no-first-run"
                      " --disable-background-networking --disable-component-update"
                      " --disable-sync --enable-logging=stderr --v=0 --user-data-dir='" +
                      dir + "/profile-" + std::to_string(++runs) + "'";
    if (geteuid() == 0) cmd += " --no-sandbox"; // the sandbox does not run as root
    cmd += " " + args + " 'file://" + page + "' 2>'" + err_path + "' </dev/null";
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return "";
    std::string out;
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, p)) > 0;) out.append(buffer, n);
    pclose(p);
    return out;
}

// Finds in the page's own scripts' place what a reader sees: every image
// decoded, no script error, no <i> element; the page's text of the names.
const char *const PROBE =
    "<script>var probe_errors = 0;"
    "window.addEventListener('error', function () { probe_errors++; });"
    "window.addEventListener('load', function () {"
    "  var images = document.images, decoded = 0;"
    "  for (var i = 0; i < images.length; i++)"
    "    if (images[i].complete && images[i].naturalWidth > 0) decoded++;"
    "  var names = [];"
    "  document.querySelectorAll('.name, .title').forEach(function (e) { "
    "names.push(e.textContent); });"
    "  var p = document.createElement('pre');"
    "  p.id = 'probe';"
    "  p.textContent = 'images=' + images.length + ' decoded=' + decoded + ' errors=' +"
    "    probe_errors + ' italic=' + document.getElementsByTagName('i').length + ' texts=' +"
    "    names.join('|');"
    "  document.body.appendChild(p);"
    "});</script>";

TEST_F(Pictures, PageInABrowser) {
    if (chromium_path().empty())
        GTEST_SKIP() << "chromium is not installed (scripts/test installs it)";
    card_node root = card_dir(
        "", {card_dir("PUZZLE", {card_file_data("icon.sys", sys_naming("Good", "i.ico")),
                                 card_file_data("i.ico", square_icon_file())}),
             card_dir("<i>N</i>", {card_file_data("icon.sys", sys_naming("<i>T</i> & co", "i.ico")),
                                   card_file_data("i.ico", square_icon_file())}),
             card_dir("NOSYS", {card_file("data", 10)})});
    // Marks: PUZZLE protected (mode bit 0x0008), NOSYS hidden (0x2000).
    card_find(root, "PUZZLE")->mode = CARD_MODE_DIR | 0x0008;
    card_find(root, "NOSYS")->mode = CARD_MODE_DIR | 0x2000;
    build(root);
    const std::string page = path("card.html");
    tool_result r = run("smdir", {"/h", page});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string html = read_file(page);
    EXPECT_FALSE(contains(html, "<i>"));
    EXPECT_FALSE(contains(html, "<script"));
    EXPECT_FALSE(contains(html, "http:"));
    EXPECT_FALSE(contains(html, "https:"));
    EXPECT_EQ(count_of(html, "title=\"protected\">P<"), 1u);
    EXPECT_EQ(count_of(html, "title=\"hidden\">H<"), 1u);
    EXPECT_TRUE(contains(html, "<div class=\"name\">NOSYS<span class=\"mark\" title=\"hidden\">"));

    // The page itself: a screenshot, and nothing in the browser's console.
    const std::string shot = path("card.png");
    run_chromium(dir, page, "--window-size=900,500 --screenshot='" + shot + "'", path("shot.err"));
    EXPECT_EQ(read_file(shot).substr(1, 3), "PNG");
    const std::string console = read_file(path("shot.err"));
    EXPECT_FALSE(contains(console, ":CONSOLE")) << console;

    // A copy with the probe, allowed to run it and nothing more.
    std::string probed = html;
    const std::string policy = "default-src 'none';";
    ASSERT_TRUE(contains(probed, policy));
    probed.replace(probed.find(policy), policy.size(), policy + " script-src 'unsafe-inline';");
    probed.replace(probed.find("</body>"), 7, std::string(PROBE) + "</body>");
    write_file(path("probed.html"), probed);
    const std::string dom = run_chromium(
        dir, path("probed.html"), "--virtual-time-budget=5000 --dump-dom", path("probe.err"));
    EXPECT_TRUE(contains(dom, "images=3 decoded=3 errors=0 italic=0 texts=")) << dom.substr(0, 300);
    EXPECT_TRUE(contains(dom, "&lt;i&gt;T&lt;/i&gt; &amp; co|&lt;i&gt;N&lt;/i&gt;")) << dom;
    EXPECT_FALSE(contains(read_file(path("probe.err")), ":CONSOLE"));
}

} // namespace
