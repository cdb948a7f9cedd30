// Include and exclude rules of a listing: one rule set for files and one
// for directories, each with an include and an exclude list of items; an
// item is a "|"-separated list of glob patterns matched without case
// against the entry's path relative to the listing's root ("/a/b" for a
// file, "/a/b/" for a directory).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct rdir_rule_set {
    std::vector<std::string> inc; // no empty items, no duplicates
    std::vector<std::string> exc;
    int32_t mode = 0; // 0 no lists, 1 include only, 2 exclude only, 3 both
};

struct rdir_filter {
    rdir_rule_set file;
    rdir_rule_set dir;
    bool debug = false; // log every decision at level 7
};

// The set of two tab-separated item lists (NULL or "" for none).
void rdir_rule_set_load(rdir_rule_set *set, const char *include, const char *exclude);
// Whether an entry path passes the set; label "dir" or "file" for the log.
bool filter_rule_match(const rdir_rule_set *set, const char *path, bool is_dir, const char *label,
                       bool debug);
// The two tests: an include item matches by a glob or, for a directory,
// when the item begins with the path (its parents are entered to reach
// it); an exclude item matches by a glob or when the path begins with the
// item (everything below an excluded directory).
bool filer_rule_include(const rdir_rule_set *set, const char *path, bool is_dir, const char *label,
                        bool debug);
bool filer_rule_exclude(const rdir_rule_set *set, const char *path, bool is_dir, const char *label,
                        bool debug);
