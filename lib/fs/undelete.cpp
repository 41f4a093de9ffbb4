#include "undelete.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "icontitle.h"
#include "mcfs.h"

namespace {

std::string text(const char *format, ...) __attribute__((format(printf, 1, 2)));
std::string text(const char *format, ...) {
    char line[512];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    return line;
}

constexpr int32_t NO_CHAIN = -1;

struct judge {
    mcfs_writer *w;
    undelete_plan *plan;
    std::vector<int32_t> owner;     // per relative cluster: the chain that claims it
    std::vector<std::string> whats; // per chain: "the directory", "file \"x\""...
    bool failed = false;            // a read was not answered
};

bool lost(judge *j, const std::string &reason) {
    if (j->plan->recoverable) {
        j->plan->recoverable = false;
        j->plan->reason = reason;
    }
    return false;
}

// Follows a deleted chain of `needed` clusters from first: every cluster
// free, not claimed twice, neither erased nor damaged, linked on to the
// next, the last one ending the chain. False with the first reason.
bool follow_free(judge *j, uint32_t first, uint32_t needed, const std::string &what,
                 std::vector<int32_t> *chain) {
    const auto id = int32_t(j->whats.size());
    j->whats.push_back(what);
    chain->clear();
    uint32_t n = first;
    for (uint32_t k = 0; k < needed; k++) {
        if (n >= uint32_t(MCFS_ALLOC_END))
            return lost(j, text("the chain of %s leads to cluster %lu, outside the card",
                                what.c_str(), (unsigned long)n));
        if (j->w->bad_block[mcfs_cluster_block(int32_t(n))])
            return lost(
                j, text("cluster %lu of %s lies in a bad block", (unsigned long)n, what.c_str()));
        const int32_t held = j->owner[n];
        if (held == id)
            return lost(j, text("the chain of %s comes back to cluster %lu", what.c_str(),
                                (unsigned long)n));
        if (held != NO_CHAIN)
            return lost(j, text("cluster %lu of %s is in the chain of %s too", (unsigned long)n,
                                what.c_str(), j->whats[size_t(held)].c_str()));
        uint32_t v = 0;
        if (!mcfs_table_get(j->w, int32_t(n), &v)) return !(j->failed = true);
        if (v & FAT_IN_USE)
            return lost(j, text("cluster %lu of %s is in use", (unsigned long)n, what.c_str()));
        cluster_look look{};
        if (!mcfs_cluster_look(j->w, int32_t(n), &look)) return !(j->failed = true);
        if (look.erased)
            return lost(j,
                        text("cluster %lu of %s reads as erased", (unsigned long)n, what.c_str()));
        if (look.damaged)
            return lost(j, text("cluster %lu of %s can not be read (its ECC can not correct it)",
                                (unsigned long)n, what.c_str()));
        j->owner[n] = id;
        chain->push_back(int32_t(n));
        const bool last = k + 1 == needed;
        if (last && v != FAT_FREE_FRESH)
            return lost(j, text("the chain of %s runs on past its length at cluster %lu",
                                what.c_str(), (unsigned long)n));
        if (!last && v == FAT_FREE_FRESH)
            return lost(j, text("the chain of %s ends at cluster %lu, %lu of the %lu clusters "
                                "it needs",
                                what.c_str(), (unsigned long)n, (unsigned long)(k + 1),
                                (unsigned long)needed));
        n = v & FAT_NEXT_MASK;
    }
    return true;
}

std::string what_of(const std::string &path, bool directory) {
    if (path.empty()) return "the directory";
    return std::string(directory ? "the directory \"" : "file \"") + path + "\"";
}

bool judge_entry(judge *j, const uint8_t *e, int32_t parent_first, int32_t index,
                 const std::string &path);

// A deleted directory: its chain, its own "." entry, and everything in it.
bool judge_directory(judge *j, const uint8_t *e, int32_t parent_first, int32_t index,
                     const std::string &path) {
    const std::string what = what_of(path, true);
    const uint32_t count = entry_length(e);
    if (count < 2 || count > uint32_t(2 * MCFS_ALLOC_END))
        return lost(j, text("%s gives %lu entries, which no directory holds", what.c_str(),
                            (unsigned long)count));
    std::vector<int32_t> chain;
    if (!follow_free(j, entry_first_cluster(e), (count + 1) / 2, what, &chain)) return false;
    j->plan->chains.push_back(chain);
    std::vector<uint8_t> entries(size_t(count) * ENTRY_BYTES);
    for (uint32_t i = 0; i < count; i++)
        if (!mcfs_entry_get(j->w, chain[i / 2], int32_t(i % 2),
                            entries.data() + size_t(i) * ENTRY_BYTES))
            return !(j->failed = true);
    const uint8_t *dot = entries.data();
    if (!entry_is_directory(dot) || !undelete_name_is(dot, ".") ||
        entry_first_cluster(dot) != uint32_t(parent_first) ||
        get_le32(dot + ENTRY_DIR_ENTRY) != uint32_t(index))
        return lost(j, text("%s has been overwritten: cluster %ld holds no \".\" entry of its own",
                            what.c_str(), long(chain[0])));
    const int32_t first = chain[0];
    for (uint32_t i = 2; i < count; i++) {
        const uint8_t *inner = entries.data() + size_t(i) * ENTRY_BYTES;
        const std::string name = undelete_shown_name(inner);
        if (name.empty() || is_dot_name(inner) ||
            entry_is_directory(inner) == bool(entry_mode(inner) & MODE_FILE))
            return lost(j, text("%s has been overwritten: its entry %lu is neither a file nor a "
                                "directory",
                                what.c_str(), (unsigned long)i));
        if (!judge_entry(j, inner, first, int32_t(i), path.empty() ? name : path + "/" + name))
            return false;
        j->plan->inner.emplace_back(chain[i / 2], int32_t(i % 2));
    }
    return true;
}

// A deleted file: its chain as long as its length needs; a save's icon.sys
// gives the title.
bool judge_file(judge *j, const uint8_t *e, const std::string &path) {
    const std::string what = what_of(path, false);
    const uint32_t length = entry_length(e);
    const uint32_t first = entry_first_cluster(e);
    j->plan->files++;
    j->plan->bytes += length;
    if (first == EMPTY_FILE_CLUSTER && length == 0) return true;
    if (length == 0)
        return lost(j,
                    text("%s is empty but names cluster %lu", what.c_str(), (unsigned long)first));
    if (path == "icon.sys" && first < uint32_t(MCFS_ALLOC_END)) {
        uint8_t head[ENTRY_BYTES];
        if (!mcfs_entry_get(j->w, int32_t(first), 0, head)) return !(j->failed = true);
        j->plan->has_title =
            icon_sys_title(head, length < ENTRY_BYTES ? length : ENTRY_BYTES, &j->plan->title);
    }
    std::vector<int32_t> chain;
    const auto needed = uint32_t((uint64_t(length) + MCFS_CLUSTER_BYTES - 1) / MCFS_CLUSTER_BYTES);
    if (!follow_free(j, first, needed, what, &chain)) return false;
    j->plan->chains.push_back(chain);
    return true;
}

bool judge_entry(judge *j, const uint8_t *e, int32_t parent_first, int32_t index,
                 const std::string &path) {
    if (entry_is_directory(e)) return judge_directory(j, e, parent_first, index, path);
    return judge_file(j, e, path);
}

} // namespace

std::string undelete_shown_name(const uint8_t *entry) {
    std::string name(name_of(entry), size_t(strnlen(name_of(entry), ENTRY_NAME_BYTES)));
    for (char &c : name)
        if (uint8_t(c) < 0x20 || uint8_t(c) == 0x7F) c = '?';
    return name;
}

bool undelete_name_is(const uint8_t *entry, const std::string &name) {
    const size_t len = strnlen(name_of(entry), ENTRY_NAME_BYTES);
    return len == name.size() && memcmp(name_of(entry), name.data(), len) == 0;
}

bool undelete_judge(mcfs_writer *w, const uint8_t *entry, int32_t parent_first, int32_t index,
                    int32_t cluster, const std::string &shown, undelete_plan *plan) {
    *plan = undelete_plan{};
    plan->parent_first = parent_first;
    plan->index = index;
    plan->cluster = cluster;
    plan->shown = shown;
    memcpy(plan->entry, entry, ENTRY_BYTES);
    plan->recoverable = true;
    judge j{w, plan, std::vector<int32_t>(size_t(MCFS_ALLOC_END), NO_CHAIN), {}};
    // A save's own path inside it is empty; a file or a sub-directory
    // brought back alone is named by its own name.
    const bool save = entry_is_directory(entry) && parent_first == int32_t(STD_ROOTDIR_CLUSTER);
    judge_entry(&j, entry, parent_first, index, save ? "" : undelete_shown_name(entry));
    if (j.failed) return false;
    if (!plan->recoverable) {
        plan->chains.clear();
        plan->inner.clear();
    }
    for (const auto &chain : plan->chains) plan->clusters += int32_t(chain.size());
    return true;
}

void undelete_check_together(std::vector<undelete_plan> *plans) {
    std::vector<int32_t> owner(size_t(MCFS_ALLOC_END), NO_CHAIN);
    std::vector<std::string> reasons(plans->size());
    for (size_t p = 0; p < plans->size(); p++)
        for (const auto &chain : (*plans)[p].chains)
            for (int32_t n : chain) {
                const int32_t other = owner[size_t(n)];
                if (other == NO_CHAIN) {
                    owner[size_t(n)] = int32_t(p);
                    continue;
                }
                if (other == int32_t(p)) continue;
                const auto o = size_t(other);
                if (reasons[p].empty())
                    reasons[p] = text("cluster %ld is claimed by \"%s\" too", long(n),
                                      (*plans)[o].shown.c_str());
                if (reasons[o].empty())
                    reasons[o] = text("cluster %ld is claimed by \"%s\" too", long(n),
                                      (*plans)[p].shown.c_str());
            }
    for (size_t p = 0; p < plans->size(); p++) {
        undelete_plan &plan = (*plans)[p];
        if (reasons[p].empty() || !plan.recoverable) continue;
        plan.recoverable = false;
        plan.reason = reasons[p];
    }
}

mcfs_write_result mcfs_undelete(mcfs_writer *w, const undelete_plan &plan) {
    // 1. The table: every chain in use again, nothing reaches it yet.
    for (const auto &chain : plan.chains)
        for (size_t k = 0; k < chain.size(); k++) {
            const uint32_t v =
                k + 1 < chain.size() ? FAT_IN_USE | uint32_t(chain[k + 1]) : FAT_LAST;
            if (!mcfs_table_set(w, chain[k], v)) return MCFS_WRITE_FAILED;
        }
    mcfs_write_result r = mcfs_write_changes(w);
    if (r != MCFS_WRITE_OK) return r;
    // 2. The entries inside a directory brought back: still out of reach.
    uint8_t e[ENTRY_BYTES];
    for (const auto &[cluster, half] : plan.inner) {
        if (!mcfs_entry_get(w, cluster, half, e)) return MCFS_WRITE_FAILED;
        const auto mode = uint16_t(entry_mode(e) | MODE_EXISTS);
        e[ENTRY_MODE] = uint8_t(mode);
        e[ENTRY_MODE + 1] = uint8_t(mode >> 8);
        if (!mcfs_entry_put(w, cluster, half, e)) return MCFS_WRITE_FAILED;
    }
    if (!plan.inner.empty() && (r = mcfs_write_changes(w)) != MCFS_WRITE_OK) return r;
    // 3. The entry itself exists again: the whole of it is reachable at once.
    const int32_t half = plan.index % 2;
    if (!mcfs_entry_get(w, plan.cluster, half, e)) return MCFS_WRITE_FAILED;
    const auto mode = uint16_t(entry_mode(e) | MODE_EXISTS);
    e[ENTRY_MODE] = uint8_t(mode);
    e[ENTRY_MODE + 1] = uint8_t(mode >> 8);
    if (!mcfs_entry_put(w, plan.cluster, half, e)) return MCFS_WRITE_FAILED;
    return mcfs_write_changes(w);
}

bool undelete_live_entries(mcfs_writer *w, uint32_t first, uint32_t count,
                           std::vector<root_slot> *entries) {
    entries->clear();
    std::vector<int32_t> chain;
    std::vector<uint8_t> seen(size_t(MCFS_CLUSTERS_ON_CARD), 0);
    for (uint32_t n = first; chain.size() < (count + 1) / 2;) {
        if (n >= uint32_t(MCFS_CLUSTERS_ON_CARD) || seen[n]) {
            w->message = text("A directory's chain leads to cluster %lu, outside the card or "
                              "back into itself; nothing was changed.",
                              (unsigned long)n);
            return false;
        }
        seen[n] = 1;
        uint32_t v = 0;
        if (!mcfs_table_get(w, int32_t(n), &v)) return false;
        if (!(v & FAT_IN_USE)) {
            w->message = text("Cluster %lu of a directory's chain is not in use; nothing was "
                              "changed.",
                              (unsigned long)n);
            return false;
        }
        chain.push_back(int32_t(n));
        if (v == FAT_LAST) break;
        n = v & FAT_NEXT_MASK;
    }
    if (chain.size() < (count + 1) / 2) {
        w->message = "A directory is shorter than its length says; nothing was changed.";
        return false;
    }
    for (uint32_t i = 0; i < count; i++) {
        root_slot s{};
        s.index = int32_t(i);
        s.cluster = chain[i / 2];
        if (!mcfs_entry_get(w, s.cluster, int32_t(i % 2), s.entry)) return false;
        entries->push_back(s);
    }
    return true;
}

bool undelete_is_deleted(const root_slot &slot) {
    return slot.index >= 2 && !entry_in_use(slot.entry) && !ends_directory(slot.entry) &&
           !is_dot_name(slot.entry) && name_length(slot.entry) > 0 &&
           entry_is_directory(slot.entry) != bool(entry_mode(slot.entry) & MODE_FILE);
}

bool undelete_name_in_use(const std::vector<root_slot> &entries, const uint8_t *entry) {
    const std::string name(name_of(entry), strnlen(name_of(entry), ENTRY_NAME_BYTES));
    for (const root_slot &s : entries)
        if (s.index >= 2 && entry_in_use(s.entry) && undelete_name_is(s.entry, name)) return true;
    return false;
}

undelete_find_result undelete_find(mcfs_writer *w, const std::string &path, int32_t slot,
                                   undelete_plan *plan, std::string *refusal) {
    std::vector<std::string> parts;
    for (size_t at = 0;;) {
        const size_t slash = path.find('/', at);
        parts.push_back(path.substr(at, slash == std::string::npos ? slash : slash - at));
        if (slash == std::string::npos) break;
        at = slash + 1;
    }
    std::string shown = path;
    for (char &c : shown)
        if (uint8_t(c) < 0x20 || uint8_t(c) == 0x7F) c = '?';
    std::vector<root_slot> dir;
    if (!mcfs_root_entries(w, &dir)) return UNDELETE_FAILED;
    int32_t dir_first = int32_t(STD_ROOTDIR_CLUSTER);
    std::string reached; // the path of the directory in use reached so far
    // Down through the save and its sub-directories in use.
    for (size_t p = 0; p + 1 < parts.size(); p++) {
        const root_slot *next = nullptr;
        for (const root_slot &s : dir)
            if (s.index >= 2 && entry_in_use(s.entry) && entry_is_directory(s.entry) &&
                undelete_name_is(s.entry, parts[p]))
                next = &s;
        reached += (p ? "/" : "") + parts[p];
        if (!next) {
            *refusal = "There is no save or directory \"" + reached + "\" in use on the card" +
                       (p == 0 ? " (a deleted save comes back whole: name it alone)." : ".");
            return UNDELETE_REFUSED;
        }
        dir_first = int32_t(entry_first_cluster(next->entry));
        const uint32_t count = entry_length(next->entry);
        std::vector<root_slot> inside;
        if (!undelete_live_entries(w, uint32_t(dir_first), count, &inside)) {
            *refusal = w->message;
            return UNDELETE_REFUSED;
        }
        dir = inside;
    }
    const std::string &name = parts.back();
    const char *kind = parts.size() == 1 ? "save" : "file or directory";
    std::vector<const root_slot *> deleted;
    bool live = false;
    for (const root_slot &s : dir) {
        if (!undelete_name_is(s.entry, name) || s.index < 2) continue;
        if (entry_in_use(s.entry))
            live = true;
        else if (undelete_is_deleted(s) && (parts.size() > 1 || entry_is_directory(s.entry)))
            deleted.push_back(&s);
    }
    if (slot >= 0) {
        const root_slot *in_slot = nullptr;
        for (const root_slot *s : deleted)
            if (s->index == slot) in_slot = s;
        if (!in_slot) {
            *refusal =
                text("Slot %ld holds no deleted %s \"%s\".", long(slot), kind, shown.c_str());
            return UNDELETE_REFUSED;
        }
        deleted = {in_slot};
    }
    if (deleted.empty()) {
        *refusal = live ? text("The %s \"%s\" is not deleted.", kind, shown.c_str())
                        : text("There is no deleted %s \"%s\" on the card.", kind, shown.c_str());
        return UNDELETE_REFUSED;
    }
    if (deleted.size() > 1) {
        std::string slots;
        for (size_t i = 0; i < deleted.size(); i++)
            slots += (i == 0                    ? ""
                      : i + 1 == deleted.size() ? " and "
                                                : ", ") +
                     std::to_string(deleted[i]->index);
        *refusal = text("%zu deleted entries carry the name \"%s\", in slots %s; /n<slot> takes "
                        "one.",
                        deleted.size(), shown.c_str(), slots.c_str());
        return UNDELETE_REFUSED;
    }
    const root_slot &s = *deleted[0];
    if (live) {
        *refusal = text("\"%s\" (slot %ld) can not come back: an entry in use carries its name.",
                        shown.c_str(), long(s.index));
        return UNDELETE_REFUSED;
    }
    if (!undelete_judge(w, s.entry, dir_first, s.index, s.cluster, shown, plan))
        return UNDELETE_FAILED;
    return UNDELETE_FOUND;
}
