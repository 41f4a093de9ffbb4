// Makes the completion file from its template: @SAVE_PATTERN@ becomes the
// extensions of every save-file format, @EXPORT_PATTERN@ those of the
// formats written, each as a bash pattern in both cases
// ("@(psu|PSU|max|MAX)"). Run by the build: patterns TEMPLATE OUTPUT.
#include <cctype>
#include <cstdio>
#include <string>

#include "savefile.h"

namespace {

std::string pattern(bool written_only) {
    std::string alternatives;
    for (const save_format_def *const *f = save_formats; *f; f++) {
        if (written_only && !(*f)->encode) continue;
        std::string each;
        for (const char *c = (*f)->extensions;; c++) {
            if (*c == '.') continue;
            if (*c && *c != ' ') {
                each += *c;
                continue;
            }
            std::string upper = each;
            for (char &u : upper) u = char(toupper(uint8_t(u)));
            alternatives += (alternatives.empty() ? "" : "|") + each + "|" + upper;
            each.clear();
            if (!*c) break;
        }
    }
    return "@(" + alternatives + ")";
}

void replace(std::string *text, const std::string &mark, const std::string &with) {
    for (size_t at; (at = text->find(mark)) != std::string::npos;)
        text->replace(at, mark.size(), with);
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s TEMPLATE OUTPUT\n", argv[0]);
        return 2;
    }
    FILE *in = fopen(argv[1], "rb");
    if (!in) {
        perror(argv[1]);
        return 1;
    }
    std::string text;
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, in)) > 0;) text.append(buffer, n);
    fclose(in);
    replace(&text, "@SAVE_PATTERN@", pattern(false));
    replace(&text, "@EXPORT_PATTERN@", pattern(true));
    FILE *out = fopen(argv[2], "wb");
    if (!out || fwrite(text.data(), 1, text.size(), out) != text.size() || fclose(out) != 0) {
        perror(argv[2]);
        return 1;
    }
    return 0;
}
