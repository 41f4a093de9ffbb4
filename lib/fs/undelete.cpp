#include "undelete.h"

#include <cstdio>
#include <cstring>

#include "icontitle.h"
#include "mcfs.h"
#include "save.h"
#include "words.h"

namespace {

constexpr int32_t NO_CHAIN = -1;

struct judge {
    walk_result *walk;
    undelete_plan *plan;
    std::vector<int32_t> owner;     // per relative cluster: the plan's chain that claims it
    std::vector<std::string> whats; // per chain: "the directory", "file \"x\""...
    std::string failure;            // a read the card did not answer
};

bool lost(judge *j, const std::string &reason) {
    if (j->plan->recoverable) {
        j->plan->recoverable = false;
        j->plan->reason = reason;
    }
    return false;
}

// Reads relative cluster n through the walk's view; false (failure) when
// the card did not answer.
bool read_cluster(judge *j, int32_t n, uint8_t *data, bool *damaged, bool *erased) {
    uint16_t erased_pages = 0;
    const int16_t r =
        view_read(&j->walk->view, data, mcfs_cluster_page(n), 2, nullptr, &erased_pages);
    if (r == VIEW_NO_ANSWER) {
        j->failure = text_of("SmartMedia did not answer the read of cluster %ld.", long(n));
        return false;
    }
    *damaged = r == VIEW_UNCORRECTABLE;
    *erased = erased_pages == 2;
    return true;
}

// Follows a deleted chain of `needed` clusters from first: every cluster
// within the bound, free, claimed once, neither erased nor damaged, linked
// on to the next, the last one ending the chain. Each cluster's data is
// appended to *data when given. False with the first reason.
bool follow_free(judge *j, uint32_t first, uint32_t needed, const std::string &what,
                 std::vector<int32_t> *chain, std::vector<uint8_t> *data) {
    const auto id = int32_t(j->whats.size());
    j->whats.push_back(what);
    chain->clear();
    uint32_t n = first;
    for (uint32_t k = 0; k < needed; k++) {
        if (n >= uint32_t(j->walk->end))
            return lost(j, text_of("the chain of %s leads to cluster %lu, outside the card",
                                   what.c_str(), (unsigned long)n));
        if (j->walk->bad_block[mcfs_cluster_block(int32_t(n))])
            return lost(j, text_of("cluster %lu of %s lies in a bad block", (unsigned long)n,
                                   what.c_str()));
        const int32_t held = j->owner[n];
        if (held == id)
            return lost(j, text_of("the chain of %s comes back to cluster %lu", what.c_str(),
                                   (unsigned long)n));
        if (held != NO_CHAIN)
            return lost(j, text_of("cluster %lu of %s is in the chain of %s too", (unsigned long)n,
                                   what.c_str(), j->whats[size_t(held)].c_str()));
        const uint32_t v = j->walk->table[n];
        if (v & FAT_IN_USE) {
            const int32_t by = j->walk->owner[n];
            // In use but reached by nothing: what a cut undelete leaves.
            if (by == WALK_NOBODY)
                return lost(j, text_of("cluster %lu of %s is in use, though nothing reaches it "
                                       "(smcheck /r frees it)",
                                       (unsigned long)n, what.c_str()));
            return lost(j, text_of("cluster %lu of %s is in use by %s", (unsigned long)n,
                                   what.c_str(), j->walk->chains[size_t(by)].path.c_str()));
        }
        uint8_t bytes[MCFS_CLUSTER_BYTES];
        bool damaged = false, erased = false;
        if (!read_cluster(j, int32_t(n), bytes, &damaged, &erased)) return false;
        if (erased)
            return lost(
                j, text_of("cluster %lu of %s reads as erased", (unsigned long)n, what.c_str()));
        if (damaged)
            return lost(j, text_of("cluster %lu of %s can not be read (its ECC can not correct it)",
                                   (unsigned long)n, what.c_str()));
        if (data) data->insert(data->end(), bytes, bytes + MCFS_CLUSTER_BYTES);
        j->owner[n] = id;
        chain->push_back(int32_t(n));
        const bool last = k + 1 == needed;
        if (last && v != FAT_FREE_FRESH)
            return lost(j, text_of("the chain of %s runs on past its length at cluster %lu",
                                   what.c_str(), (unsigned long)n));
        if (!last && v == FAT_FREE_FRESH)
            return lost(j, text_of("the chain of %s ends at cluster %lu, %lu of the %lu clusters "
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
    if (count < 2 || count > uint32_t(2 * j->walk->end))
        return lost(j, text_of("%s gives %lu entries, which no directory holds", what.c_str(),
                               (unsigned long)count));
    std::vector<int32_t> chain;
    std::vector<uint8_t> entries;
    if (!follow_free(j, entry_first_cluster(e), (count + 1) / 2, what, &chain, &entries))
        return false;
    j->plan->chains.push_back(chain);
    const uint8_t *dot = entries.data();
    if (!entry_is_directory(dot) || !undelete_name_is(dot, ".") ||
        entry_first_cluster(dot) != uint32_t(parent_first) ||
        get_le32(dot + ENTRY_DIR_ENTRY) != uint32_t(index))
        return lost(j,
                    text_of("%s has been overwritten: cluster %ld holds no \".\" entry of its own",
                            what.c_str(), long(chain[0])));
    for (uint32_t i = 2; i < count; i++) {
        const uint8_t *inner = entries.data() + size_t(i) * ENTRY_BYTES;
        const std::string name = undelete_shown_name(inner);
        if (name.empty() || is_dot_name(inner) ||
            entry_is_directory(inner) == bool(entry_mode(inner) & MODE_FILE))
            return lost(j, text_of("%s has been overwritten: its entry %lu is neither a file nor a "
                                   "directory",
                                   what.c_str(), (unsigned long)i));
        if (!judge_entry(j, inner, chain[0], int32_t(i), path.empty() ? name : path + "/" + name))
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
        return lost(
            j, text_of("%s is empty but names cluster %lu", what.c_str(), (unsigned long)first));
    std::vector<int32_t> chain;
    std::vector<uint8_t> data;
    const auto needed = uint32_t((uint64_t(length) + MCFS_CLUSTER_BYTES - 1) / MCFS_CLUSTER_BYTES);
    const bool icon = path == "icon.sys";
    const bool followed = follow_free(j, first, needed, what, &chain, icon ? &data : nullptr);
    // The title as far as the icon.sys can still be read.
    if (icon && data.size() >= MCFS_CLUSTER_BYTES)
        j->plan->has_title =
            icon_sys_title(data.data(), length < MCFS_CLUSTER_BYTES ? length : MCFS_CLUSTER_BYTES,
                           &j->plan->title);
    if (!followed) return false;
    j->plan->chains.push_back(chain);
    return true;
}

bool judge_entry(judge *j, const uint8_t *e, int32_t parent_first, int32_t index,
                 const std::string &path) {
    if (entry_is_directory(e)) return judge_directory(j, e, parent_first, index, path);
    return judge_file(j, e, path);
}

void set_exists(mcfs_writer *w, int32_t cluster, int32_t half, bool *ok) {
    uint8_t e[ENTRY_BYTES];
    if (!*ok || !mcfs_entry_get(w, cluster, half, e)) {
        *ok = false;
        return;
    }
    const auto mode = uint16_t(entry_mode(e) | MODE_EXISTS);
    e[ENTRY_MODE] = uint8_t(mode);
    e[ENTRY_MODE + 1] = uint8_t(mode >> 8);
    *ok = mcfs_entry_put(w, cluster, half, e);
}

} // namespace

std::string undelete_shown_name(const uint8_t *entry) {
    return save_printable(std::string(name_of(entry), strnlen(name_of(entry), ENTRY_NAME_BYTES)));
}

bool undelete_name_is(const uint8_t *entry, const std::string &name) {
    const size_t len = strnlen(name_of(entry), ENTRY_NAME_BYTES);
    return len == name.size() && memcmp(name_of(entry), name.data(), len) == 0;
}

bool undelete_judge(walk_result *walk, const uint8_t *entry, int32_t parent_first, int32_t index,
                    int32_t cluster, const std::string &shown, undelete_plan *plan,
                    std::string *failure) {
    *plan = undelete_plan{};
    plan->parent_first = parent_first;
    plan->index = index;
    plan->cluster = cluster;
    plan->shown = shown;
    memcpy(plan->entry, entry, ENTRY_BYTES);
    plan->recoverable = true;
    judge j{walk, plan, std::vector<int32_t>(size_t(walk->end), NO_CHAIN), {}, {}};
    // A save's own path inside it is empty; a file or a sub-directory
    // brought back alone is named by its own name.
    const bool save = entry_is_directory(entry) && parent_first == int32_t(STD_ROOTDIR_CLUSTER);
    judge_entry(&j, entry, parent_first, index, save ? "" : undelete_shown_name(entry));
    if (!j.failure.empty()) {
        *failure = j.failure;
        return false;
    }
    if (!plan->recoverable) {
        plan->chains.clear();
        plan->inner.clear();
    }
    for (const auto &chain : plan->chains) plan->clusters += int32_t(chain.size());
    return true;
}

void undelete_check_together(std::vector<undelete_plan> *plans) {
    int32_t end = 0;
    for (const undelete_plan &p : *plans)
        for (const auto &chain : p.chains)
            for (int32_t n : chain) end = n + 1 > end ? n + 1 : end;
    std::vector<int32_t> owner(size_t(end), NO_CHAIN);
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
                    reasons[p] = text_of("cluster %ld is claimed by \"%s\" too", long(n),
                                         (*plans)[o].shown.c_str());
                if (reasons[o].empty())
                    reasons[o] = text_of("cluster %ld is claimed by \"%s\" too", long(n),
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
    // 1. The table: every chain in use again; nothing reaches it yet.
    for (const auto &chain : plan.chains)
        for (size_t k = 0; k < chain.size(); k++) {
            const uint32_t v =
                k + 1 < chain.size() ? FAT_IN_USE | uint32_t(chain[k + 1]) : FAT_LAST;
            if (!mcfs_table_set(w, chain[k], v)) return MCFS_WRITE_FAILED;
        }
    mcfs_write_result r = mcfs_write_changes(w);
    if (r != MCFS_WRITE_OK) return r;
    // 2. The entries inside a directory brought back: still out of reach.
    bool ok = true;
    for (const auto &[cluster, half] : plan.inner) set_exists(w, cluster, half, &ok);
    if (!ok) return MCFS_WRITE_FAILED;
    if (!plan.inner.empty() && (r = mcfs_write_changes(w)) != MCFS_WRITE_OK) return r;
    // 3. The entry itself exists again: the whole of it is reachable at once.
    set_exists(w, plan.cluster, plan.index % 2, &ok);
    if (!ok) return MCFS_WRITE_FAILED;
    return mcfs_write_changes(w);
}

bool undelete_dir_entries(walk_result *walk, size_t c, std::vector<undelete_slot> *entries,
                          std::string *failure) {
    entries->clear();
    const walk_chain &dir = walk->chains[c];
    const std::string shown = c == 0 ? "the root directory" : "the directory " + dir.path;
    uint8_t data[MCFS_CLUSTER_BYTES];
    for (uint32_t i = 0; i < dir.length; i++) {
        if (i % 2 == 0 &&
            (!dir.whole || i / 2 >= dir.clusters.size() ||
             view_read(&walk->view, data, mcfs_cluster_page(dir.clusters[i / 2]), 2) != 0)) {
            *failure = "Can not read " + shown + " whole; nothing was changed.";
            return false;
        }
        undelete_slot s{int32_t(i), dir.clusters[i / 2], {}};
        memcpy(s.entry, data + (i % 2) * ENTRY_BYTES, ENTRY_BYTES);
        entries->push_back(s);
    }
    return true;
}

bool undelete_is_deleted(const undelete_slot &slot) {
    return slot.index >= 2 && !entry_in_use(slot.entry) && !ends_directory(slot.entry) &&
           !is_dot_name(slot.entry) && name_length(slot.entry) > 0 &&
           entry_is_directory(slot.entry) != bool(entry_mode(slot.entry) & MODE_FILE);
}

bool undelete_name_in_use(const std::vector<undelete_slot> &entries, const uint8_t *entry) {
    const std::string name(name_of(entry), strnlen(name_of(entry), ENTRY_NAME_BYTES));
    for (const undelete_slot &s : entries)
        if (s.index >= 2 && entry_in_use(s.entry) && undelete_name_is(s.entry, name)) return true;
    return false;
}

undelete_find_result undelete_find(walk_result *walk, const std::string &path, int32_t slot,
                                   undelete_plan *plan, int32_t *save, std::string *refusal) {
    *save = WALK_NO_SAVE;
    const std::string shown = save_printable(path);
    const size_t last_slash = path.rfind('/');
    const bool inside = last_slash != std::string::npos;
    const std::string name = inside ? path.substr(last_slash + 1) : path;
    // The directory in use that holds it: the root, or the save's directory
    // or a sub-directory of it, as the walk followed them.
    size_t dir = 0;
    if (inside) {
        const std::string parent = "/" + shown.substr(0, last_slash);
        for (size_t c = 1; c < walk->chains.size() && dir == 0; c++)
            if (walk->chains[c].kind == WALK_DIRECTORY && walk->chains[c].path == parent) dir = c;
        if (dir == 0) {
            *refusal = "There is no save or directory \"" + shown.substr(0, last_slash) +
                       "\" in use on the card.";
            return UNDELETE_REFUSED;
        }
        *save = walk->chains[dir].save;
    }
    std::vector<undelete_slot> entries;
    if (!undelete_dir_entries(walk, dir, &entries, refusal)) return UNDELETE_REFUSED;
    const char *kind = inside ? "file or directory" : "save";
    std::vector<const undelete_slot *> deleted;
    bool live = false;
    for (const undelete_slot &s : entries) {
        if (s.index < 2 || !undelete_name_is(s.entry, name)) continue;
        if (entry_in_use(s.entry))
            live = true;
        else if (undelete_is_deleted(s) && (inside || entry_is_directory(s.entry)))
            deleted.push_back(&s);
    }
    if (slot >= 0) {
        const undelete_slot *in_slot = nullptr;
        for (const undelete_slot *s : deleted)
            if (s->index == slot) in_slot = s;
        if (!in_slot) {
            *refusal =
                text_of("Slot %ld holds no deleted %s \"%s\".", long(slot), kind, shown.c_str());
            return UNDELETE_REFUSED;
        }
        deleted = {in_slot};
    }
    if (deleted.empty()) {
        *refusal = live
                       ? text_of("The %s \"%s\" is not deleted.", kind, shown.c_str())
                       : text_of("There is no deleted %s \"%s\" on the card.", kind, shown.c_str());
        return UNDELETE_REFUSED;
    }
    if (deleted.size() > 1) {
        std::string slots;
        for (size_t i = 0; i < deleted.size(); i++)
            slots += std::string(i == 0                    ? ""
                                 : i + 1 == deleted.size() ? " and "
                                                           : ", ") +
                     std::to_string(deleted[i]->index);
        *refusal = text_of("%zu deleted entries carry the name \"%s\", in slots %s; /n<slot> takes "
                           "one.",
                           deleted.size(), shown.c_str(), slots.c_str());
        return UNDELETE_REFUSED;
    }
    const undelete_slot &s = *deleted[0];
    if (live) {
        *refusal = text_of("\"%s\" (slot %ld) can not come back: an entry in use carries its name.",
                           shown.c_str(), long(s.index));
        return UNDELETE_REFUSED;
    }
    const int32_t parent_first =
        dir == 0 ? int32_t(STD_ROOTDIR_CLUSTER) : int32_t(walk->chains[dir].first);
    if (!undelete_judge(walk, s.entry, parent_first, s.index, s.cluster, shown, plan, refusal))
        return UNDELETE_FAILED;
    return UNDELETE_FOUND;
}
