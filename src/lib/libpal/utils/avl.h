// AVL tree map and counted set: the ordered backend of pl_map / pl_set.
#pragma once

#include <cstdint>

#include "libpal/basic/pl_cmp.h"

struct pl_map_param;
struct mem_alloc_mgr;

struct avl_node {
    void *key;
    void *value;
    avl_node *left;
    avl_node *right;
    int32_t balance; // height(right) - height(left)
};

struct avl_set_node {
    void *key;
    uint32_t count; // use count
    avl_set_node *left;
    avl_set_node *right;
    int32_t balance;
};

struct avl_tree {
    uint32_t flags;
    cmp_proc cmp;
    void (*value_free)(void *user, void *value);
    void *value_free_user;
    mem_alloc_mgr *hslab; // nodes
    mem_alloc_mgr *hpool; // key and value copies
    avl_node *root;
    uint64_t count;
};

struct avl_set {
    uint32_t flags;
    cmp_proc cmp;
    mem_alloc_mgr *hslab;
    mem_alloc_mgr *hpool;
    avl_set_node *root;
    uint64_t count; // distinct keys
    uint64_t adds;  // successful additions, repeats included
};

enum : uint32_t { AVL_ITER_STACK = 100 };

// In-order walk of a map or set; the key is NULL at the end. A tree changed
// during a walk invalidates it.
struct avl_iter {
    void *key;
    void *value;    // maps
    uint32_t count; // sets
    void *node;
    void *stack[AVL_ITER_STACK];
    int32_t depth;
    uint32_t direction; // 0 ascending, 1 descending
};

// A NULL param means all defaults. NULL on failure. Keys owned without being
// copied (flag 0x2 without 0x1) are refused: the tree releases only its own
// copies.
avl_tree *avl_new(const pl_map_param *param);
void avl_exit(avl_tree *a);
// true only when a new node was added (false for a replace or a failure).
bool avl_put(avl_tree *a, void *key, void *value);
// 1 added, 0 replaced, -1 nothing stored (tree unchanged).
int32_t avl_put_ex(avl_tree *a, void *key, void *value);
bool avl_del(avl_tree *a, const void *key);
void *avl_get_value(avl_tree *a, const void *key);
avl_node *avl_find_node(avl_tree *a, const void *key);
uint64_t avl_count(avl_tree *a);
void avl_iter_first(avl_iter *iter, avl_tree *a, uint32_t direction);
void avl_iter_next(avl_iter *iter);
bool avl_check(avl_tree *a);

avl_set *avl_set_new(const pl_map_param *param);
void avl_set_exit(avl_set *s);
bool avl_set_add(avl_set *s, void *key);
void *avl_set_add_get(avl_set *s, void *key);
bool avl_set_del(avl_set *s, const void *key);
bool avl_set_unref(avl_set *s, const void *key);
void *avl_set_find(avl_set *s, const void *key);
avl_set_node *avl_set_find_node(avl_set *s, const void *key);
uint64_t avl_set_count(avl_set *s);
uint64_t avl_set_adds(avl_set *s);
void avl_set_iter_first(avl_iter *iter, avl_set *s, uint32_t direction);
void avl_set_iter_next(avl_iter *iter);
bool avl_set_check(avl_set *s);
