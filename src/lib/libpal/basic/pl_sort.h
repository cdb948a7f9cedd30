// Sorting, sort-order checks and searches over arrays of fixed-size items,
// and NULL-terminated string vectors.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/basic/pl_cmp.h"

// (item a, item b, user argument) -> negative, 0 or positive.
using cmp_r_proc = int32_t (*)(const void *a, const void *b, void *arg);

enum : int32_t {
    PL_SORT_NONE = 0,  // empty hook: the items stay as they are
    PL_SORT_QUICK = 1, // recursive three-way quicksort
    PL_SORT_STACK = 2, // iterative quicksort with an explicit stack
    PL_SORT_TIM = 3,   // TimSort (stable)
};

// Sorts with the algorithm of the type; 0, or -1 with errno EINVAL when
// TimSort finds that the comparison contradicts itself (the items are then
// all still there, partly sorted). TimSort without memory for its merge
// buffer merges in place. Any other type is a crit log line that ends the
// process.
int32_t pl_qsort_r(int32_t type, void *base, uint32_t count, uint32_t size, cmp_r_proc cmp,
                   void *arg);
// Type 1 with a two-argument procedure.
int32_t pl_qsort(void *base, uint32_t count, uint32_t size, cmp_proc cmp);
int32_t pl_qsort_r_quick(void *base, uint32_t count, uint32_t size, cmp_r_proc cmp, void *arg);
int32_t pl_quicksort(void *base, uint32_t count, uint32_t size, cmp_r_proc cmp, void *arg);
int32_t pl_quicksort_stack(void *base, uint32_t count, uint32_t size, cmp_r_proc cmp, void *arg);
int32_t pl_timsort(void *base, uint32_t count, uint32_t size, cmp_r_proc cmp, void *arg);

// 1 no neighbours differ, 2 ascending, 3 descending, 0 neither.
int32_t pl_sort_check(const void *base, uint32_t count, uint32_t size, cmp_proc cmp);
// On a sorted array: gathers one item of each run of equal neighbours at
// the front (the others behind them, none lost) and returns how many.
uint32_t pl_uniq(void *base, uint32_t count, uint32_t size, cmp_proc cmp);
// 1 when no two items compare equal, 0 when some do, -1 without memory.
int32_t pl_all_distinct(const void *base, uint32_t count, uint32_t size, cmp_proc cmp);

// Index of a matching item or -1.
int32_t pl_bsearch(const void *key, const void *base, uint32_t count, uint32_t size,
                   cmp2_find_proc find);
int32_t pl_bsearch_r(const void *key, const void *base, uint32_t count, uint32_t size,
                     cmp_r_proc cmp, void *arg);
int32_t pl_lfind(const void *key, const void *base, uint32_t count, uint32_t size,
                 cmp2_find_proc find);
int32_t pl_lfind_r(const void *key, const void *base, uint32_t count, uint32_t size, cmp_r_proc cmp,
                   void *arg);
uint32_t pl_lcount(const void *key, const void *base, uint32_t count, uint32_t size,
                   cmp2_find_proc find);
uint32_t pl_lcount_r(const void *key, const void *base, uint32_t count, uint32_t size,
                     cmp_r_proc cmp, void *arg);

// ---- NULL-terminated heap string vectors ----------------------------------

using pl_strv = char **;

// n + 1 zero slots, the first n each given a zeroed block of size bytes.
pl_strv pl_strv_alloc(uint32_t n, uint32_t size);
void pl_strv_free(pl_strv v);
// Strings before the NULL slot; -1 for NULL.
int32_t pl_strv_count(const char *const *v);
pl_strv pl_strv_dup(const char *const *v);
// Copies of first and the following arguments up to a NULL one.
pl_strv pl_strv_new(const char *first, ...);
// Pieces of text cut at any separator character.
pl_strv pl_strv_split(const char *text, const char *separators);
int32_t pl_strv_find(const char *const *v, const char *s);
int32_t pl_strs_find(const char *const *array, uint32_t count, const char *s);
// The entry that is the deepest ancestor of path (or path itself): an entry
// counts when it equals path, is followed in path by '/', ends in '/' or is
// "/". Its depth (1 for "/", 2 for "/a", 3 for "/a/b") goes to depth, 1 when
// nothing matches. NULL when nothing matches.
const char *pl_path_best_match(const char *const *list, uint32_t count, const char *path,
                               int32_t *depth);
