#include "libpal/basic/pl_list.h"

#include "libpal/os/assert.h"

void list_del_from(list_head *h, list_node *n)
{
    PL_ASSERT(!list_empty(h));
    list_del(n);
}

void list_append_list(list_head *to, list_head *from)
{
    if (list_empty(from)) return;
    list_node *first = from->next, *last = from->prev;
    first->prev = to->prev;
    to->prev->next = first;
    last->next = to;
    to->prev = last;
    list_head_init(from);
}

void list_prepend_list(list_head *to, list_head *from)
{
    if (list_empty(from)) return;
    list_node *first = from->next, *last = from->prev;
    last->next = to->next;
    to->next->prev = last;
    first->prev = to;
    to->next = first;
    list_head_init(from);
}

list_node *list_check_node(list_node *node, const char *abort_text)
{
    list_node *p = node, *n = node->next;
    list_node *bad = nullptr;
    uint32_t count = 0;
    while (n != node) {
        count++;
        if (n == nullptr || n->prev != p) {
            bad = n;
            break;
        }
        p = n;
        n = n->next;
    }
    if (bad == nullptr && n == node && node->prev != p) {
        bad = node;
        count = 0;
    }
    if (bad == nullptr && n == node) return node;
    if (abort_text) {
        log_error("%s: prev corrupt in node %p (%u) of %p\n", abort_text, static_cast<void *>(bad),
                  count, static_cast<void *>(node));
        pl_assert_trap();
    }
    return nullptr;
}

list_head *list_check(list_head *h, const char *abort_text)
{
    return list_check_node(h, abort_text);
}
