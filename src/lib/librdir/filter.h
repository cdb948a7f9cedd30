// Include and exclude rules of a listing: one rule set for files and one
// for directories, each with an include and an exclude list of items; an
// item is a "|"-separated list of glob patterns matched without case
// against the entry's path relative to the listing's root ("/a/b" for a
// file, "/a/b/" for a directory). The items of a list are compiled once,
// as one object, and the entries of one directory share the run over its
// path: a path costs what its name adds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "libpal/memory/unique.h"

// One list: its items and their compiled form (a group per item), with the
// run over the directory part last asked and a run for each entry.
struct rdir_rule_list {
    std::vector<std::string> items; // no empty items, no duplicates
    pl_glob_ptr glob;
    pl_glob_run_ptr at_dir, run;
    std::string dir; // what at_dir has read
};

struct rdir_rule_set {
    rdir_rule_list inc, exc;
    int32_t mode = 0; // 0 no lists, 1 include only, 2 exclude only, 3 both
};

struct rdir_filter {
    rdir_rule_set file;
    rdir_rule_set dir;
    bool debug = false; // log every decision at level 7
};

// The set of two tab-separated item lists (NULL or "" for none). 0, or -1
// (errno ENOMEM) when memory runs out.
int32_t rdir_rule_set_load(rdir_rule_set *set, const char *include, const char *exclude);
// Whether an entry path passes the set; label "dir" or "file" for the log.
// The first dir_len bytes of path are its directory's part, shared with the
// entries asked before and after it (0: none shared).
bool filter_rule_match(rdir_rule_set *set, const char *path, bool is_dir, const char *label,
                       bool debug, size_t dir_len = 0);
// The two tests: an include item matches by a glob or, for a directory,
// when the item begins with the path (its parents are entered to reach
// it); an exclude item matches by a glob or when the path begins with the
// item (everything below an excluded directory).
bool filer_rule_include(rdir_rule_set *set, const char *path, bool is_dir, const char *label,
                        bool debug, size_t dir_len = 0);
bool filer_rule_exclude(rdir_rule_set *set, const char *path, bool is_dir, const char *label,
                        bool debug, size_t dir_len = 0);
