// AVL tree map and counted set.
//
// Nodes come from a slab manager and key and value copies from a pool
// manager, so that destroying a tree releases them in bulk. The map and set
// nodes share the balancing code through templates.
#include "libpal/utils/avl.h"

#include <cstring>
#include <new>
#include <type_traits>

#include "libpal/memory/mem.h"
#include "libpal/memory/mem_mgr.h"
#include "libpal/os/assert.h"
#include "libpal/utils/pl_map.h"

namespace {

template <class N> inline N *&child(N *p, int32_t side)
{
    return side < 0 ? p->left : p->right;
}

// Key orders. The built-in address and text orders are compared inline;
// any other goes through its procedure.
struct ptr_order {
    int32_t operator()(const void *a, const void *b) const
    {
        auto x = reinterpret_cast<uintptr_t>(a), y = reinterpret_cast<uintptr_t>(b);
        return (x > y) - (x < y);
    }
};

struct text_order {
    int32_t operator()(const void *a, const void *b) const
    {
        if (a == nullptr || b == nullptr)
            return (a != nullptr) - (b != nullptr);
        return strcmp(static_cast<const char *>(a), static_cast<const char *>(b));
    }
};

struct proc_order {
    cmp_proc f;
    int32_t operator()(const void *a, const void *b) const { return f(a, b); }
};

// Calls fn with the order object for cmp.
template <class F> decltype(auto) with_order(cmp_proc cmp, F &&fn)
{
    if (cmp == cmp_ptr)
        return fn(ptr_order{});
    if (cmp == cmp_str)
        return fn(text_order{});
    return fn(proc_order{cmp});
}

// The rotation step at *pp for side d (-1 left, +1 right) whose subtree grew
// (or, seen from the other side, whose sibling shrank). Returns the balance
// of the subtree's new root.
template <class N> int32_t avl_rebalance(N **pp, int32_t d)
{
    N *p = *pp;
    if (p->balance != d) {
        p->balance += d;
        return p->balance;
    }
    N *r = child(p, d);
    if (r->balance != -d) {
        int32_t rb = r->balance;
        child(p, d) = child(r, -d);
        child(r, -d) = p;
        r->balance = rb - d;
        p->balance = d - rb;
        *pp = r;
        return r->balance;
    }
    N *g = child(r, -d);
    child(r, -d) = child(g, d);
    child(p, d) = child(g, -d);
    child(g, -d) = p;
    child(g, d) = r;
    p->balance = 0;
    r->balance = 0;
    if (g->balance == d)
        p->balance = -d;
    else if (g->balance == -d)
        r->balance = d;
    g->balance = 0;
    *pp = g;
    return 0;
}

// Detaches the extreme node on `side` of the subtree at *pp; returns whether
// the subtree shrank.
template <class N> bool avl_take_extreme(N **pp, int32_t side, N **out)
{
    N *p = *pp;
    if (child(p, side) != nullptr) {
        if (!avl_take_extreme(&child(p, side), side, out))
            return false;
        return avl_rebalance(pp, -side) == 0;
    }
    *out = p;
    *pp = child(p, -side);
    return true;
}

// Unlinks the node of key from the subtree at *pp; *removed receives it.
// Returns whether the subtree shrank.
template <class N, class C> bool avl_remove_node(N **pp, const void *key, C cmp, N **removed)
{
    N *p = *pp;
    if (p == nullptr)
        return false;
    int32_t r = cmp(key, p->key);
    if (r != 0) {
        int32_t c = r < 0 ? -1 : 1;
        if (!avl_remove_node(&child(p, c), key, cmp, removed))
            return false;
        return avl_rebalance(pp, -c) == 0;
    }
    *removed = p;
    if (p->left == nullptr || p->right == nullptr) {
        *pp = p->left != nullptr ? p->left : p->right;
        return true;
    }
    // Two children: the predecessor replaces a node of balance 0 or -1, the
    // successor one of balance +1.
    int32_t from = p->balance <= 0 ? -1 : 1;
    N *rep = nullptr;
    bool lower = avl_take_extreme(&child(p, from), -from, &rep);
    rep->left = p->left;
    rep->right = p->right;
    rep->balance = p->balance;
    *pp = rep;
    if (!lower)
        return false;
    return avl_rebalance(pp, -from) == 0;
}

template <class N, class C> N *find_node(N *n, const void *key, C cmp)
{
    while (n != nullptr) {
        int32_t r = cmp(key, n->key);
        if (r == 0)
            return n;
        n = r < 0 ? n->left : n->right;
    }
    return nullptr;
}

// Address order: the equality test is the rare exit, and the step to the
// child is a select the processor need not guess.
template <class N> N *find_node(N *n, const void *key, ptr_order)
{
    auto k = reinterpret_cast<uintptr_t>(key);
    while (n != nullptr) {
        auto nk = reinterpret_cast<uintptr_t>(n->key);
        if (nk == k)
            return n;
        // A mask select: a branch here would be guessed wrong half the time.
        uintptr_t go_left = 0 - static_cast<uintptr_t>(k < nk);
        n = reinterpret_cast<N *>((reinterpret_cast<uintptr_t>(n->left) & go_left) |
                                  (reinterpret_cast<uintptr_t>(n->right) & ~go_left));
    }
    return nullptr;
}

template <class N> N *find_any(N *root, const void *key, cmp_proc cmp)
{
    return with_order(cmp, [&](auto order) { return find_node(root, key, order); });
}

// Height of a subtree, or -1 when a balance is wrong somewhere in it.
template <class N> int32_t avl_check_balance(N *n)
{
    if (n == nullptr)
        return 0;
    int32_t hl = avl_check_balance(n->left);
    int32_t hr = avl_check_balance(n->right);
    if (hl < 0 || hr < 0 || hr - hl != n->balance || n->balance < -1 || n->balance > 1)
        return -1;
    return 1 + (hl > hr ? hl : hr);
}

template <class N> bool avl_check_order(N *n, cmp_proc cmp, N **prev)
{
    if (n == nullptr)
        return true;
    if (!avl_check_order(n->left, cmp, prev))
        return false;
    if (*prev != nullptr && cmp((*prev)->key, n->key) >= 0)
        return false;
    *prev = n;
    return avl_check_order(n->right, cmp, prev);
}

template <class N> uint64_t avl_node_count(N *n)
{
    return n == nullptr ? 0 : 1 + avl_node_count(n->left) + avl_node_count(n->right);
}

template <class T> bool check_tree(T *t)
{
    if (t == nullptr)
        return false;
    if (avl_check_balance(t->root) < 0)
        return false;
    decltype(t->root) prev = nullptr;
    if (!avl_check_order(t->root, t->cmp, &prev))
        return false;
    return avl_node_count(t->root) == t->count;
}

// Iteration over either node kind.
template <class N> void iter_descend(avl_iter *it, N *n)
{
    int32_t side = it->direction == 0 ? -1 : 1;
    while (n != nullptr) {
        if (it->depth >= static_cast<int32_t>(AVL_ITER_STACK))
            break; // deeper than any tree that fits in memory
        it->stack[it->depth++] = n;
        n = child(n, side);
    }
}

template <class N> void iter_take(avl_iter *it, bool is_map)
{
    if (it->depth == 0) {
        it->node = nullptr;
        it->key = nullptr;
        it->value = nullptr;
        it->count = 0;
        return;
    }
    N *n = static_cast<N *>(it->stack[--it->depth]);
    it->node = n;
    it->key = n->key;
    if constexpr (std::is_same_v<N, avl_node>) {
        it->value = n->value;
    } else {
        it->count = n->count;
    }
    (void)is_map;
}

template <class N> void iter_first(avl_iter *it, N *root, uint32_t direction)
{
    memset(it, 0, sizeof *it);
    it->direction = direction != 0 ? 1 : 0;
    iter_descend(it, root);
    iter_take<N>(it, true);
}

template <class N> void iter_next(avl_iter *it)
{
    auto *cur = static_cast<N *>(it->node);
    if (cur == nullptr)
        return;
    int32_t other = it->direction == 0 ? 1 : -1;
    iter_descend(it, child(cur, other));
    iter_take<N>(it, true);
}

bool refuse_flags(const pl_map_param *param)
{
    if (param == nullptr)
        return false;
    if ((param->flags & PL_MAP_KEY_OWN) && !(param->flags & PL_MAP_KEY_COPY)) {
        log_error("flags=0x%x: the tree cannot own keys it does not copy\n", param->flags);
        return true;
    }
    return false;
}

// PL_CHK_ASSERT with a clean-up step before the return.
#define AVL_CHK(expr, cleanup)                                                            \
    do {                                                                                  \
        if (__builtin_expect(!(expr), 0)) {                                               \
            log2_printf(nullptr, LOG_LV_ERR, LOG_TAG, __FILE__, __LINE__, __func__,       \
                        "expr[%s]: chk_assert failed\n", #expr);                          \
            pl_dump_stack();                                                              \
            cleanup;                                                                      \
            return nullptr;                                                               \
        }                                                                                 \
    } while (0)

template <class T> T *tree_new(const pl_map_param *param, size_t node_size)
{
    if (refuse_flags(param))
        return nullptr;
    auto *avl = static_cast<T *>(os_malloc0(sizeof(T)));
    AVL_CHK(avl != NULL, (void)0);
    uint32_t slab_mode = param != nullptr ? param->slab_mode : 0;
    uint32_t pool_mode = param != nullptr ? param->pool_mode : 0;
    avl->flags = param != nullptr ? param->flags : 0;
    avl->cmp = cmp_key_get_proc(avl->flags, param != nullptr ? param->cmp : nullptr);
    avl->hslab = mem_slab_mgr_init(slab_mode, 0, static_cast<uint32_t>(node_size));
    AVL_CHK(avl->hslab != NULL, os_free(avl));
    avl->hpool = mem_pool_mgr_init(pool_mode);
    AVL_CHK(avl->hpool != NULL, (mem_slab_mgr_exit(avl->hslab), os_free(avl)));
    return avl;
}

} // namespace

// ---------------------------------------------------------------- map

namespace {

// Releases a value that leaves the map, as the value flags say.
void avl_release_value(avl_tree *a, void *value)
{
    if (value == nullptr)
        return;
    if (a->flags & PL_MAP_VAL_COPY)
        mem_pool_mgr_free(a->hpool, value);
    else if (a->flags & PL_MAP_VAL_OWN)
        os_free(value);
    else if ((a->flags & PL_MAP_VAL_FREE) && a->value_free != nullptr)
        a->value_free(a->value_free_user, value);
}

// The value to store: a pool copy with 0x10000.
bool make_value(avl_tree *a, void *value, void **out)
{
    *out = value;
    if ((a->flags & PL_MAP_VAL_COPY) && value != nullptr) {
        *out = mem_pool_mgr_strdup(a->hpool, static_cast<const char *>(value));
        return *out != nullptr;
    }
    return true;
}

bool make_key(mem_alloc_mgr *pool, uint32_t flags, void *key, void **out)
{
    *out = key;
    if (flags & PL_MAP_KEY_COPY) {
        *out = mem_pool_mgr_strdup(pool, static_cast<const char *>(key));
        return *out != nullptr;
    }
    return true;
}

struct put_state {
    void *key;
    void *value;
    int32_t rc; // 1 added, 0 replaced, -1 failed
};

// Replaces key and value of an existing node; new copies are made first, so
// a failure leaves the node as it was and a value set to itself survives.
void replace_entry(avl_tree *a, avl_node *n, put_state *st)
{
    void *nkey, *nvalue;
    if (!make_key(a->hpool, a->flags, st->key, &nkey)) {
        st->rc = -1;
        return;
    }
    if (!make_value(a, st->value, &nvalue)) {
        if (nkey != st->key)
            mem_pool_mgr_free(a->hpool, nkey);
        st->rc = -1;
        return;
    }
    if (a->flags & PL_MAP_KEY_COPY)
        mem_pool_mgr_free(a->hpool, n->key);
    n->key = nkey;
    void *old = n->value;
    n->value = nvalue;
    if (old != nvalue)
        avl_release_value(a, old);
    st->rc = 0;
}

avl_node *new_map_node(avl_tree *a, put_state *st)
{
    auto *node = static_cast<avl_node *>(mem_slab_mgr_malloc(a->hslab));
    PL_CHK_ASSERT(node != NULL, nullptr);
    void *k, *v;
    if (!make_key(a->hpool, a->flags, st->key, &k)) {
        mem_slab_mgr_free(a->hslab, node);
        return nullptr;
    }
    if (!make_value(a, st->value, &v)) {
        if (k != st->key)
            mem_pool_mgr_free(a->hpool, k);
        mem_slab_mgr_free(a->hslab, node);
        return nullptr;
    }
    node->key = k;
    node->value = v;
    node->left = node->right = nullptr;
    node->balance = 0;
    return node;
}

// Recursive insertion; returns whether the subtree grew.
template <class C> bool mkNode(avl_tree *a, avl_node **pp, put_state *st, C cmp)
{
    avl_node *p = *pp;
    if (p == nullptr) {
        avl_node *n = new_map_node(a, st);
        if (n == nullptr) {
            st->rc = -1;
            return false;
        }
        *pp = n;
        a->count++;
        st->rc = 1;
        return true;
    }
    int32_t r = cmp(st->key, p->key);
    if (r == 0) {
        replace_entry(a, p, st);
        return false;
    }
    int32_t d = r < 0 ? -1 : 1;
    if (!mkNode(a, &child(p, d), st, cmp))
        return false;
    return avl_rebalance(pp, d) != 0;
}

} // namespace

avl_tree *avl_new(const pl_map_param *param)
{
    auto *a = tree_new<avl_tree>(param, sizeof(avl_node));
    if (a != nullptr && param != nullptr) {
        a->value_free = param->value_free;
        a->value_free_user = param->value_free_user;
    }
    return a;
}

void avl_exit(avl_tree *a)
{
    if (a == nullptr)
        return;
    if (a->flags & (PL_MAP_VAL_OWN | PL_MAP_VAL_FREE)) {
        avl_iter it;
        for (avl_iter_first(&it, a, 0); it.node != nullptr; avl_iter_next(&it))
            avl_release_value(a, it.value);
    }
    // Nodes and copies go with their managers.
    mem_slab_mgr_exit(a->hslab);
    mem_pool_mgr_exit(a->hpool);
    os_free(a);
}

int32_t avl_put_ex(avl_tree *a, void *key, void *value)
{
    if (a == nullptr)
        return -1;
    if (key == nullptr && (a->flags & (PL_MAP_KEY_COPY | PL_MAP_KEY_STR)))
        return -1;
    put_state st{key, value, -1};
    with_order(a->cmp, [&](auto order) { return mkNode(a, &a->root, &st, order); });
    return st.rc;
}

bool avl_put(avl_tree *a, void *key, void *value)
{
    return avl_put_ex(a, key, value) == 1;
}

bool avl_del(avl_tree *a, const void *key)
{
    if (a == nullptr)
        return false;
    if (key == nullptr && (a->flags & (PL_MAP_KEY_COPY | PL_MAP_KEY_STR)))
        return false;
    avl_node *removed = nullptr;
    with_order(a->cmp, [&](auto order) { return avl_remove_node(&a->root, key, order, &removed); });
    if (removed == nullptr)
        return false;
    a->count--;
    if (a->flags & PL_MAP_KEY_COPY)
        mem_pool_mgr_free(a->hpool, removed->key);
    avl_release_value(a, removed->value);
    mem_slab_mgr_free(a->hslab, removed);
    return true;
}

avl_node *avl_find_node(avl_tree *a, const void *key)
{
    if (a == nullptr)
        return nullptr;
    if (key == nullptr && (a->flags & (PL_MAP_KEY_COPY | PL_MAP_KEY_STR)))
        return nullptr;
    return find_any(a->root, key, a->cmp);
}

void *avl_get_value(avl_tree *a, const void *key)
{
    avl_node *n = avl_find_node(a, key);
    return n != nullptr ? n->value : nullptr;
}

uint64_t avl_count(avl_tree *a)
{
    return a != nullptr ? a->count : 0;
}

void avl_iter_first(avl_iter *iter, avl_tree *a, uint32_t direction)
{
    iter_first<avl_node>(iter, a != nullptr ? a->root : nullptr, direction);
}

void avl_iter_next(avl_iter *iter)
{
    iter_next<avl_node>(iter);
}

bool avl_check(avl_tree *a)
{
    return check_tree(a);
}

// ---------------------------------------------------------------- set

namespace {

struct add_state {
    void *key;
    avl_set_node *node;
    int32_t rc; // 1 added, 0 found, -1 failed
};

template <class C> bool mkSetNode(avl_set *s, avl_set_node **pp, add_state *st, C cmp)
{
    avl_set_node *p = *pp;
    if (p == nullptr) {
        auto *node = static_cast<avl_set_node *>(mem_slab_mgr_malloc(s->hslab));
        PL_CHK_ASSERT(node != NULL, false);
        void *k;
        if (!make_key(s->hpool, s->flags, st->key, &k)) {
            mem_slab_mgr_free(s->hslab, node);
            return false;
        }
        node->key = k;
        node->count = 0;
        node->left = node->right = nullptr;
        node->balance = 0;
        *pp = node;
        s->count++;
        st->node = node;
        st->rc = 1;
        return true;
    }
    int32_t r = cmp(st->key, p->key);
    if (r == 0) {
        st->node = p;
        st->rc = 0;
        return false;
    }
    int32_t d = r < 0 ? -1 : 1;
    if (!mkSetNode(s, &child(p, d), st, cmp))
        return false;
    return avl_rebalance(pp, d) != 0;
}

avl_set_node *set_add(avl_set *s, void *key)
{
    if (s == nullptr || key == nullptr)
        return nullptr;
    add_state st{key, nullptr, -1};
    with_order(s->cmp, [&](auto order) { return mkSetNode(s, &s->root, &st, order); });
    if (st.node == nullptr)
        return nullptr;
    st.node->count++;
    s->adds++;
    return st.node;
}

} // namespace

avl_set *avl_set_new(const pl_map_param *param)
{
    return tree_new<avl_set>(param, sizeof(avl_set_node));
}

void avl_set_exit(avl_set *s)
{
    if (s == nullptr)
        return;
    mem_slab_mgr_exit(s->hslab);
    mem_pool_mgr_exit(s->hpool);
    os_free(s);
}

bool avl_set_add(avl_set *s, void *key)
{
    return set_add(s, key) != nullptr;
}

void *avl_set_add_get(avl_set *s, void *key)
{
    avl_set_node *n = set_add(s, key);
    return n != nullptr ? n->key : nullptr;
}

bool avl_set_del(avl_set *s, const void *key)
{
    if (s == nullptr || key == nullptr)
        return false;
    avl_set_node *removed = nullptr;
    with_order(s->cmp, [&](auto order) { return avl_remove_node(&s->root, key, order, &removed); });
    if (removed == nullptr)
        return false;
    s->count--;
    if (s->flags & PL_MAP_KEY_COPY)
        mem_pool_mgr_free(s->hpool, removed->key);
    mem_slab_mgr_free(s->hslab, removed);
    return true;
}

bool avl_set_unref(avl_set *s, const void *key)
{
    if (s == nullptr || key == nullptr)
        return false;
    avl_set_node *n = find_any(s->root, key, s->cmp);
    if (n == nullptr)
        return false;
    if (n->count <= 1)
        return avl_set_del(s, key);
    n->count--;
    return true;
}

avl_set_node *avl_set_find_node(avl_set *s, const void *key)
{
    if (s == nullptr || key == nullptr)
        return nullptr;
    return find_any(s->root, key, s->cmp);
}

void *avl_set_find(avl_set *s, const void *key)
{
    avl_set_node *n = avl_set_find_node(s, key);
    return n != nullptr ? n->key : nullptr;
}

uint64_t avl_set_count(avl_set *s)
{
    return s != nullptr ? s->count : 0;
}

uint64_t avl_set_adds(avl_set *s)
{
    return s != nullptr ? s->adds : 0;
}

void avl_set_iter_first(avl_iter *iter, avl_set *s, uint32_t direction)
{
    iter_first<avl_set_node>(iter, s != nullptr ? s->root : nullptr, direction);
}

void avl_set_iter_next(avl_iter *iter)
{
    iter_next<avl_set_node>(iter);
}

bool avl_set_check(avl_set *s)
{
    return check_tree(s);
}
