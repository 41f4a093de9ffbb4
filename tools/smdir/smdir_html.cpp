#include "smdir_html.h"

#include <ctime>
#include <vector>

#include "flash.h"
#include "mcfs.h"
#include "port.h"
#include "pngfile.h"
#include "render.h"
#include "savelist.h"
#include "smdir_saves.h"
#include "smdir_walk.h"

namespace {

save_list list;

const char *const REPLACEMENT = "\xEF\xBF\xBD";

std::string base64(const std::vector<uint8_t> &bytes) {
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (size_t i = 0; i < bytes.size(); i += 3) {
        const uint32_t n = uint32_t(bytes[i]) << 16 |
                           (i + 1 < bytes.size() ? uint32_t(bytes[i + 1]) << 8 : 0) |
                           (i + 2 < bytes.size() ? bytes[i + 2] : 0);
        out += digits[n >> 18 & 63];
        out += digits[n >> 12 & 63];
        out += i + 1 < bytes.size() ? digits[n >> 6 & 63] : '=';
        out += i + 2 < bytes.size() ? digits[n & 63] : '=';
    }
    return out;
}

// The length of the UTF-8 sequence at text[at], or 0 when it is none.
size_t utf8_length(const std::string &text, size_t at) {
    const auto b = uint8_t(text[at]);
    const size_t n = b < 0x80             ? 1
                     : (b & 0xE0) == 0xC0 ? 2
                     : (b & 0xF0) == 0xE0 ? 3
                     : (b & 0xF8) == 0xF0 ? 4
                                          : 0;
    if (n == 0 || (n == 2 && b < 0xC2) || (n == 4 && b > 0xF4) || at + n > text.size()) return 0;
    for (size_t k = 1; k < n; k++)
        if ((uint8_t(text[at + k]) & 0xC0) != 0x80) return 0;
    const auto c = uint8_t(text[at + 1]);
    if ((n == 3 && b == 0xE0 && c < 0xA0) || (n == 3 && b == 0xED && c >= 0xA0) ||
        (n == 4 && b == 0xF0 && c < 0x90) || (n == 4 && b == 0xF4 && c >= 0x90))
        return 0; // overlong, a surrogate, or beyond U+10FFFF
    return n;
}

std::string now_local() {
    const time_t now = time(nullptr);
    tm local{};
    char text[64] = "";
    if (localtime_r(&now, &local)) strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %z", &local);
    return text;
}

// The save's picture as a data: URI; one line on stderr when it is the
// placeholder.
std::string picture_of(const save_summary &s) {
    std::vector<uint8_t> rgba, png;
    std::string why;
    if (s.damaged) {
        icon_placeholder(&rgba); // the walk's line says why
    } else if (s.icon_sys.empty()) {
        why = "it has no icon.sys";
        icon_placeholder(&rgba);
    } else if (!s.icon_problem.empty()) {
        why = s.icon_problem;
        icon_placeholder(&rgba);
    } else {
        icon_draw_save(s.icon_sys, s.icon, &rgba, &why);
    }
    if (!why.empty()) {
        fputs("Save \"", stderr);
        fputs(name_shown(s.entry).c_str(), stderr);
        fprintf(stderr, "\": no icon shown: %s.\n", why.c_str());
    }
    if (!png_encode_rgba(rgba, ICON_PICTURE_SIDE, ICON_PICTURE_SIDE, &png, &why)) return "";
    return "data:image/png;base64," + base64(png);
}

const char *const STYLE =
    "body{margin:0;padding:24px;font-family:system-ui,sans-serif;background:#1d1f27;"
    "color:#e8e8ee}"
    "h1{margin:0 0 4px;font-size:22px}"
    ".from{color:#9a9cab;font-size:13px;margin:0 0 18px}"
    ".saves{display:flex;flex-wrap:wrap;gap:16px}"
    ".save{width:184px;background:#2a2d38;border-radius:10px;padding:12px;"
    "box-shadow:0 2px 6px #0006}"
    ".save img{display:block;width:128px;height:128px;margin:8px auto 10px;border-radius:6px;"
    "image-rendering:pixelated}"
    ".title{font-weight:600;font-size:14px;min-height:36px;word-wrap:break-word}"
    ".name{font-family:monospace;font-size:12px;color:#b9bccb;word-break:break-all}"
    ".meta{font-size:12px;color:#9a9cab;margin-top:6px}"
    ".mark{display:inline-block;font-size:11px;font-weight:700;padding:0 5px;margin-left:4px;"
    "border-radius:4px;background:#5b3fa0;color:#fff}"
    ".space{margin:22px 0 0;max-width:720px}"
    ".bar{display:flex;height:14px;border-radius:7px;overflow:hidden;background:#3d8f5a;"
    "margin-top:6px}"
    ".used{background:#c05a3c}"
    ".damaged{color:#ff9a7a}";

} // namespace

std::string html_escape(const std::string &text) {
    std::string out;
    for (size_t at = 0; at < text.size();) {
        const size_t n = utf8_length(text, at);
        if (n == 0) {
            out += REPLACEMENT;
            at++;
            continue;
        }
        const char c = text[at];
        if (n == 1) {
            switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                if (uint8_t(c) < 0x20 || c == 0x7F)
                    out += REPLACEMENT;
                else
                    out += c;
            }
        } else if (n == 2 && uint8_t(c) == 0xC2 && uint8_t(text[at + 1]) < 0xA0) {
            out += REPLACEMENT; // C1 controls
        } else {
            out.append(text, at, n);
        }
        at += n;
    }
    return out;
}

int16_t smdir_html_report(uint16_t base, FILE *out, bool *written) {
    mcfs_format format{};
    if (mcfs_read_format(base, &format) != 0) return 1;
    int16_t result = 0;
    if (!smdir_read_saves(base, &list, true)) return 1;
    const std::string volume = html_escape(std::string(format.volume, format.volume_length));
    std::string page;
    page += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
            "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
            "img-src data:; style-src 'unsafe-inline'\">\n"
            "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
    page += "<title>Memory card: " + std::to_string(list.saves.size()) +
            (list.saves.size() == 1 ? " save" : " saves") + "</title>\n";
    page += std::string("<style>") + STYLE + "</style>\n</head>\n<body>\n";
    page += "<h1>" + volume + "</h1>\n";
    page += "<p class=\"from\">Read from " + html_escape(port_description()) + " on " +
            html_escape(now_local()) + " by smdir.</p>\n<div class=\"saves\">\n";
    for (const save_summary &s : list.saves) {
        const bool damaged = s.damaged;
        if (damaged) {
            smdir_hold_unread(s);
            result = 1;
        }
        const std::string name(name_of(s.entry), size_t(name_length(s.entry)));
        const uint16_t mode = entry_mode(s.entry);
        page += "<div class=\"save\">";
        page += "<img alt=\"\" width=\"128\" height=\"128\" src=\"" + picture_of(s) + "\">";
        page += "<div class=\"title\">" +
                html_escape(s.has_title && !s.title.empty() ? s.title : "-") + "</div>";
        page += "<div class=\"name\">" + html_escape(name);
        if (mode & MODE_PROTECTED) page += "<span class=\"mark\" title=\"protected\">P</span>";
        if (mode & MODE_HIDDEN) page += "<span class=\"mark\" title=\"hidden\">H</span>";
        page += "</div><div class=\"meta\">";
        if (damaged)
            page += "<span class=\"damaged\">damaged</span>";
        else
            page += std::to_string(long(s.clusters) * MCFS_CLUSTER_BYTES / 1024) + " KB";
        page += " &middot; " + smdir_local_time(entry_time(s.entry, ENTRY_MODIFIED)) + "</div>";
        page += "</div>\n";
    }
    page += "</div>\n<div class=\"space\">";
    if (list.free_known) {
        const long free_kb = long(list.free_clusters) * MCFS_CLUSTER_BYTES / 1024;
        const long total_kb = long(MCFS_USABLE_CLUSTERS) * MCFS_CLUSTER_BYTES / 1024;
        const long used_kb = total_kb > free_kb ? total_kb - free_kb : 0;
        char share[16];
        snprintf(share, sizeof share, "%.1f",
                 total_kb ? 100.0 * double(used_kb) / double(total_kb) : 0.0);
        page += std::to_string(free_kb) + " KB free, " + std::to_string(used_kb) + " KB used";
        page += "<div class=\"bar\" title=\"used and free\"><div class=\"used\" style=\"width:" +
                std::string(share) + "%\"></div></div>";
    } else {
        smdir_hold_table_failure(list.table_failed_cluster);
        page += "<span class=\"damaged\">The free space could not be counted.</span>";
        result = 1;
    }
    page += "</div>\n</body>\n</html>\n";
    fwrite(page.data(), 1, page.size(), out);
    *written = true;
    return result;
}
