// Circular doubly linked list whose nodes live inside the listed records.
// The list owns nothing and takes no lock: callers serialise access.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

struct list_node {
    list_node *next;
    list_node *prev;
};
using list_head = list_node;

// "file:line" of the calling site, for the unlinking and joining calls.
#define LIST_STR2_(x) #x
#define LIST_STR_(x) LIST_STR2_(x)
#define LIST_CALLER __FILE__ ":" LIST_STR_(__LINE__)

inline void list_head_init(list_head *h)
{
    h->next = h;
    h->prev = h;
}

inline bool list_empty(const list_head *h)
{
    return h->next == h;
}

// Links n between a and b (neighbours).
inline void list_link_between_(list_node *n, list_node *a, list_node *b)
{
    n->prev = a;
    n->next = b;
    a->next = n;
    b->prev = n;
}

inline void list_add_after(list_head *, list_node *p, list_node *n)
{
    list_link_between_(n, p, p->next);
}

inline void list_add_before(list_head *, list_node *p, list_node *n)
{
    list_link_between_(n, p->prev, p);
}

inline void list_add_head(list_head *h, list_node *n)
{
    list_link_between_(n, h, h->next);
}

inline void list_add_tail(list_head *h, list_node *n)
{
    list_link_between_(n, h->prev, h);
}

// Joins n's neighbours; n's own links are left as they were.
inline void list_del(list_node *n, const char * = nullptr)
{
    n->next->prev = n->prev;
    n->prev->next = n->next;
}

inline void list_del_init(list_node *n, const char *caller = nullptr)
{
    list_del(n, caller);
    list_head_init(n);
}

// Asserts (fatally) that h is not empty, then unlinks n.
void list_del_from(list_head *h, list_node *n);

// n takes old's place in its ring; old's links are left as they were.
inline void list_replace(list_node *old, list_node *n)
{
    n->next = old->next;
    n->prev = old->prev;
    n->next->prev = n;
    n->prev->next = n;
}

// ---- member records (off: byte offset of the node inside the record) ----

inline void *list_node_to_off_(const list_node *node, size_t off)
{
    return const_cast<char *>(reinterpret_cast<const char *>(node)) - off;
}

inline list_node *list_node_from_off_(const void *member, size_t off)
{
    return reinterpret_cast<list_node *>(const_cast<char *>(static_cast<const char *>(member)) +
                                         off);
}

inline void *list_entry_or_null(const list_head *h, const list_node *n, size_t off)
{
    return n == h ? nullptr : list_node_to_off_(n, off);
}

inline void *list_first_(const list_head *h, size_t off)
{
    return list_entry_or_null(h, h->next, off);
}

inline void *list_last_(const list_head *h, size_t off)
{
    return list_entry_or_null(h, h->prev, off);
}

inline void *list_pop_(list_head *h, size_t off)
{
    list_node *n = h->next;
    if (n == h) return nullptr;
    list_del(n);
    return list_node_to_off_(n, off);
}

// Typed forms: list_first(h, struct_type, member_name).
#define list_entry(node, type, member)                                                             \
    (static_cast<type *>(list_node_to_off_((node), offsetof(type, member))))
#define list_first(h, type, member) (static_cast<type *>(list_first_((h), offsetof(type, member))))
#define list_last(h, type, member) (static_cast<type *>(list_last_((h), offsetof(type, member))))
#define list_pop(h, type, member) (static_cast<type *>(list_pop_((h), offsetof(type, member))))
#define list_next(h, obj, member)                                                                  \
    (static_cast<decltype(obj)>(list_entry_or_null(                                                \
        (h), (obj)->member.next, offsetof(std::remove_pointer_t<decltype(obj)>, member))))

// Walks every node; n may be unlinked inside the loop body.
#define list_for_each_safe(h, n, tmp)                                                              \
    for (list_node *n = (h)->next, *tmp = n->next; n != (h); n = tmp, tmp = n->next)

// ---- joining whole lists (from ends empty) ----------------------------------

void list_append_list(list_head *to, list_head *from);
void list_prepend_list(list_head *to, list_head *from);

// ---- checking -------------------------------------------------------------

// Walks the ring from node verifying every prev link. A sound ring returns
// node; a damaged one returns NULL, or with an abort text logs and stops the
// process.
list_node *list_check_node(list_node *node, const char *abort_text);
list_head *list_check(list_head *h, const char *abort_text);
