// The string list: an item array with a NULL slot behind the last item,
// strings owned or borrowed by mode, and the splitters, which cut a text in
// place and store pointers into it.
#include "libpal/string/str_vector.h"

#include <cstring>
#include <strings.h>

#include "libpal/basic/pl_cmp.h"
#include "libpal/basic/pl_sort.h"
#include "libpal/basic/pl_vector.h"
#include "libpal/memory/mem.h"
#include "libpal/memory/mem_buf.h"
#include "libpal/os/assert.h"
#include "libpal/string/str_ptr.h"

namespace
{

int32_t item_cmp(const str_vector *v, const char *a, const char *b)
{
    return (v->mode & STR_VEC_NOCASE) ? strcasecmp(a, b) : strcmp(a, b);
}

bool holds(const str_vector *v, const char *s)
{
    for (uint32_t i = 0; i < v->count; i++)
        if (v->items[i] && item_cmp(v, v->items[i], s) == 0) return true;
    return false;
}

// Releases owned strings and forgets every item; the item array stays.
void drop_items(str_vector *v)
{
    if (v->mode & STR_VEC_OWN)
        for (uint32_t i = 0; i < v->count; i++) {
            os_free(v->items[i]);
            v->items[i] = nullptr;
        }
    v->count = 0;
}

// Resizes the item array to n slots; false when that fails.
bool resize_items(str_vector *v, uint64_t n)
{
    if (n > UINT32_MAX || n > SIZE_MAX / sizeof(char *)) return false;
    auto **p = static_cast<char **>(os_realloc(v->items, n * sizeof(char *)));
    if (!p) return false;
    v->items = p;
    v->capacity = static_cast<uint32_t>(n);
    return true;
}

// Writes the NULL slot behind the items of a split; false when there is no
// room and none can be had.
bool put_null_slot(str_vector *v)
{
    if (v->count >= v->capacity && !resize_items(v, v->capacity ? uint64_t(v->capacity) * 2 : 16))
        return false;
    v->items[v->count] = nullptr;
    return true;
}

// Splits text (writable, owned by the caller or the vector) in place into at
// most max pieces (0: no limit); the last piece keeps the rest of the text.
// -1 when an item or the NULL slot could not be stored.
int32_t split_at(char *text, const char *seps, uint32_t max, str_vector *v)
{
    int32_t rc = 0;
    char *item = text;
    for (uint32_t pieces = 1;; pieces++) {
        if (max != 0 && pieces == max) {
            rc |= str_vector_push_back(v, item);
            break;
        }
        char *end = item + strcspn(item, seps);
        bool last = *end == '\0';
        *end = '\0';
        rc |= str_vector_push_back(v, item);
        if (last) break;
        item = end + 1;
    }
    if (!put_null_slot(v)) rc = -1;
    return rc < 0 ? -1 : 0;
}

// True when p points into the string s (its terminator included).
bool points_into(const char *p, const char *s)
{
    return s && p >= s && p <= s + strlen(s);
}

// Drops the items before the caller's own text is split in place. An owned
// item that holds that very text is released only afterwards (returned).
char *drop_items_keep(str_vector *v, const char *text)
{
    char *kept = nullptr;
    if (v->mode & STR_VEC_OWN)
        for (uint32_t i = 0; i < v->count; i++) {
            if (!kept && points_into(text, v->items[i]))
                kept = v->items[i];
            else
                os_free(v->items[i]);
            v->items[i] = nullptr;
        }
    v->count = 0;
    return kept;
}

// Places a copy of text in the vector's text buffer (reused when it fits;
// text may point into the buffer or into an item).
bool take_text_copy(const char *text, str_vector *v)
{
    size_t need = strlen(text) + 1;
    if (v->text && v->text_size >= need) {
        memmove(v->text, text, need);
        return true;
    }
    char *copy = os_strdup(text);
    if (!copy) return false;
    os_free(v->text);
    v->text = copy;
    v->text_size = need;
    return true;
}

int32_t item_order(const str_vector *v, const char *a, const char *b)
{
    return item_cmp(v, a, b);
}

} // namespace

void str_vector_init(str_vector *v, uint32_t mode)
{
    memset(v, 0, sizeof(*v));
    v->mode = mode;
}

str_vector *str_vector_new(uint32_t mode)
{
    auto *v = static_cast<str_vector *>(os_malloc0(sizeof(str_vector)));
    if (!v) return nullptr;
    v->mode = mode;
    v->heap = 1;
    return v;
}

void str_vector_exit(str_vector *v)
{
    if (!v) return;
    drop_items(v);
    os_free(v->items);
    os_free(v->text);
    v->items = nullptr;
    v->text = nullptr;
    v->text_size = 0;
    v->capacity = 0;
}

void str_vector_free(str_vector *v)
{
    if (!v) return;
    str_vector_exit(v);
    if (v->heap) os_free(v);
}

int32_t str_vector_push_back(str_vector *v, const char *str)
{
    // clang-format off
    PL_CHK_ASSERT(str!=NULL, -1);
    // clang-format on
    if ((v->mode & STR_VEC_SKIP_EMPTY) && *str == '\0') return 0;
    if (v->count >= v->capacity) {
        uint64_t n = v->capacity ? v->capacity : 16;
        n *= n < 0x10000 ? 4 : 2;
        if (!resize_items(v, n)) return -1;
    }
    if ((v->mode & STR_VEC_UNIQUE) && holds(v, str)) return 0;
    char *item = const_cast<char *>(str);
    if (v->mode & STR_VEC_OWN) {
        item = os_strdup(str);
        if (!item) return -1;
    }
    v->items[v->count++] = item;
    return 0;
}

int32_t str_vector_split(const char *text, const char *seps, str_vector *v)
{
    return str_vector_split_max(text, seps, 0, v);
}

int32_t str_vector_split_max(const char *text, const char *seps, uint32_t max, str_vector *v)
{
    PL_CHK_ASSERT(v && text && seps, -1);
    if (!take_text_copy(text, v)) return -1;
    drop_items(v);
    return split_at(v->text, seps, max, v);
}

int32_t str_vector_split_inplace(char *text, const char *seps, str_vector *v)
{
    return str_vector_split_inplace_max(text, seps, 0, v);
}

int32_t str_vector_split_inplace_max(char *text, const char *seps, uint32_t max, str_vector *v)
{
    PL_CHK_ASSERT(v && text && seps, -1);
    char *kept = drop_items_keep(v, text);
    int32_t rc = split_at(text, seps, max, v);
    os_free(kept);
    return rc;
}

void str_vector_clear(str_vector *v)
{
    if (!v) return;
    drop_items(v);
    os_free(v->text);
    v->text = nullptr;
    v->text_size = 0;
}

int32_t str_vector_find(const str_vector *v, const char *s)
{
    if (!v || !s) return -1;
    for (uint32_t i = 0; i < v->count; i++)
        if (v->items[i] && item_cmp(v, v->items[i], s) == 0) return int32_t(i);
    return -1;
}

int32_t str_vector_find_nocase(const str_vector *v, const char *s)
{
    if (!v || !s) return -1;
    for (uint32_t i = 0; i < v->count; i++)
        if (v->items[i] && strcasecmp(v->items[i], s) == 0) return int32_t(i);
    return -1;
}

int32_t str_vector_remove(str_vector *v, const char *s)
{
    if (!v || !s) return -1;
    // Kept items move to the front in order; the removed ones collect behind
    // them and are released only after the walk, since s may be one of them.
    uint32_t w = 0;
    for (uint32_t i = 0; i < v->count; i++) {
        if (v->items[i] && item_order(v, v->items[i], s) == 0) continue;
        char *t = v->items[w];
        v->items[w++] = v->items[i];
        v->items[i] = t;
    }
    if (w == v->count) return -1;
    for (uint32_t i = w; i < v->count; i++) {
        if (v->mode & STR_VEC_OWN) os_free(v->items[i]);
        v->items[i] = nullptr;
    }
    v->count = w;
    return 0;
}

int32_t str_vector_sort(str_vector *v)
{
    if (!v) return -1;
    if (v->count < 2) return 0;
    return pl_qsort(v->items, v->count, sizeof(char *), cmp_strv_get_proc(v->mode, nullptr, false));
}

int32_t str_vector_sort_uniq(str_vector *v)
{
    if (!v) return -1;
    if (v->count < 2) return 0;
    cmp_proc proc = cmp_strv_get_proc(v->mode, nullptr, false);
    pl_qsort(v->items, v->count, sizeof(char *), proc);
    uint32_t kept = pl_uniq(v->items, v->count, sizeof(char *), proc);
    for (uint32_t i = kept; i < v->count; i++) {
        if (v->mode & STR_VEC_OWN) os_free(v->items[i]);
        v->items[i] = nullptr;
    }
    v->count = kept;
    return 0;
}

namespace
{

void dump_items(char *const *items, uint32_t count, uint32_t capacity, uint32_t mode)
{
    log_info("str_array: count=%d alloc=%d mode=0x%x", int(count), int(capacity), mode);
    for (uint32_t i = 0; i < count; i++)
        log_info("  [%d] %s", int(i), items[i] ? items[i] : "(null)");
}

} // namespace

void str_vector_dump(const str_vector *v)
{
    if (!v) return;
    dump_items(v->items, v->count, v->capacity, v->mode);
}

char **str_vector_to_strv(const str_vector *v)
{
    if (!v) return nullptr;
    auto **out = static_cast<char **>(os_malloc0((size_t(v->count) + 1) * sizeof(char *)));
    if (!out) return nullptr;
    for (uint32_t i = 0; i < v->count; i++) {
        out[i] = os_strdup(v->items[i] ? v->items[i] : "");
        if (!out[i]) {
            pl_strv_free(out);
            return nullptr;
        }
    }
    return out;
}

int32_t str_split_escape(const char *text, const char *seps, const char *quotes, str_vector *v)
{
    PL_CHK_ASSERT(v && text && seps, -1);
    if (quotes && *quotes) {
        // Only the char that opened a quoted part closes it; inside, the
        // other quote chars are plain text. Text that ends inside quotes is
        // refused before anything changes.
        char open = 0;
        for (const char *p = text; *p; p++) {
            if (!strchr(quotes, *p)) continue;
            if (open == 0)
                open = *p;
            else if (*p == open)
                open = 0;
        }
        if (open != 0) {
            log_error("syntax error\n");
            drop_items(v);
            put_null_slot(v);
            return -1;
        }
    }
    char *copy = os_strdup(text);
    if (!copy) return -1;
    drop_items(v);
    os_free(v->text);
    v->text = copy;
    v->text_size = strlen(copy) + 1;

    if (!quotes || !*quotes || !strpbrk(copy, quotes)) return split_at(copy, seps, 0, v);
    int32_t rc = 0;
    auto push_item = [&](char *item) {
        size_t n = strlen(item);
        if (n >= 2 && strchr(quotes, item[0]) && item[n - 1] == item[0]) {
            item[n - 1] = '\0';
            item++;
        }
        rc |= str_vector_push_back(v, item);
    };
    char open = 0;
    char *item = copy;
    for (char *p = copy; *p; p++) {
        if (strchr(quotes, *p)) {
            if (open == 0)
                open = *p;
            else if (*p == open)
                open = 0;
        } else if (open == 0 && strchr(seps, *p)) {
            *p = '\0';
            push_item(item);
            item = p + 1;
        }
    }
    if (*item) push_item(item);
    if (!put_null_slot(v)) rc = -1;
    return rc < 0 ? -1 : 0;
}

int32_t str_vector_load_zz(const char *list, uint32_t size, str_vector *v)
{
    PL_CHK_ASSERT(v && list, -1);
    const bool bounded = size != UINT32_MAX;
    size_t pos = 0;
    int32_t rc = 0;
    for (;;) {
        if (bounded && pos >= size) break;
        size_t room = bounded ? size - pos : SIZE_MAX;
        size_t n = bounded ? strnlen(list + pos, room) : strlen(list + pos);
        if (n == room) {
            rc = -1; // no NUL within the size: not a string
            break;
        }
        if (n == 0) break;
        if (str_vector_push_back(v, list + pos) != 0) {
            rc = -1;
            break;
        }
        pos += n + 1;
    }
    if (!put_null_slot(v)) rc = -1;
    return rc;
}

// ---- str_array -------------------------------------------------------------

str_array *str_array_new(uint32_t capacity, uint32_t mode)
{
    if (capacity == UINT32_MAX) return nullptr;
    auto *a = static_cast<str_array *>(os_malloc0(sizeof(str_array)));
    if (!a) return nullptr;
    a->items = static_cast<char **>(os_calloc(size_t(capacity) + 1, sizeof(char *)));
    if (!a->items) {
        os_free(a);
        return nullptr;
    }
    a->capacity = capacity;
    a->mode = mode;
    return a;
}

int32_t str_array_push(str_array *a, const char *s)
{
    if (!a) return -1;
    if (a->count >= a->capacity && pl_items_grow(&a->items, &a->capacity, sizeof(char *)) != 0)
        return -1;
    char *item = const_cast<char *>(s);
    if ((a->mode & STR_VEC_OWN) && s) {
        item = os_strdup(s);
        if (!item) return -1;
    }
    a->items[a->count++] = item;
    return 0;
}

void str_array_truncate(str_array *a, uint32_t count)
{
    if (!a || count >= a->count) return;
    for (uint32_t i = count; i < a->count; i++) {
        if (a->mode & STR_VEC_OWN) os_free(a->items[i]);
        a->items[i] = nullptr;
    }
    a->count = count;
}

void str_array_free(str_array *a)
{
    if (!a) return;
    str_array_truncate(a, 0);
    os_free(a->items);
    os_free(a);
}

int32_t str_array_sort(str_array *a)
{
    if (!a) return -1;
    if (a->count < 2) return 0;
    return pl_qsort(a->items, a->count, sizeof(char *), cmp_strv_get_proc(a->mode, nullptr, false));
}

int32_t str_array_sort_uniq(str_array *a)
{
    if (!a) return -1;
    if (a->count < 2) return 0;
    cmp_proc proc = cmp_strv_get_proc(a->mode, nullptr, false);
    pl_qsort(a->items, a->count, sizeof(char *), proc);
    str_array_truncate(a, pl_uniq(a->items, a->count, sizeof(char *), proc));
    return 0;
}

str_array *str_array_split(const char *text, const char *seps)
{
    if (!text || !seps) return nullptr;
    str_array_ptr a(str_array_new(16, STR_VEC_OWN));
    if (!a) return nullptr;
    for (const char *item = text;;) {
        size_t n = strcspn(item, seps);
        const os_unique_str copy(os_strndup(item, n));
        if (!copy || str_array_push(a.get(), copy.get()) != 0) return nullptr;
        if (item[n] == '\0') break;
        item += n + 1;
    }
    return a.release();
}

void str_array_dump(const str_array *a)
{
    if (!a) return;
    dump_items(a->items, a->count, a->capacity, a->mode);
}

// ---- pipeline streams ------------------------------------------------------

pipe_reader *pipe_reader_new(const void *bytes, uint32_t len)
{
    if (!bytes && len) return nullptr;
    auto *r = static_cast<pipe_reader *>(os_malloc0(sizeof(pipe_reader)));
    if (!r) return nullptr;
    r->data = static_cast<uint8_t *>(os_malloc(len ? len : 1));
    if (!r->data) {
        os_free(r);
        return nullptr;
    }
    if (len) memcpy(r->data, bytes, len);
    r->len = len;
    return r;
}

int32_t pipe_reader_free(pipe_reader *r)
{
    if (!r) return 0;
    os_free(r->data);
    os_free(r);
    return 0;
}

int32_t pipe_reader_read(pipe_reader *r, void *dst, uint32_t count)
{
    if (!r || (!dst && count)) return -1;
    uint32_t left = r->len - r->pos;
    uint32_t n = count < left ? count : left;
    if (n > INT32_MAX) n = INT32_MAX;
    if (n) memcpy(dst, r->data + r->pos, n);
    r->pos += n;
    return int32_t(n);
}

int32_t pipe_reader_load(pipe_reader *r, mem_buf *b)
{
    if (!r || !b) return -1;
    os_free(r->data);
    r->data = b->data;
    r->len = b->data ? b->len : 0;
    r->pos = 0;
    mem_buf_zero(b);
    return 0;
}

uint8_t *pipe_reader_data(pipe_reader *r)
{
    return r ? r->data : nullptr;
}

pipe_writer *pipe_writer_new()
{
    auto *w = static_cast<pipe_writer *>(os_malloc0(sizeof(pipe_writer)));
    if (!w) return nullptr;
    if (mem_buf_init(w, 4096) != 0) {
        os_free(w);
        return nullptr;
    }
    w->data[0] = 0;
    return w;
}

int32_t pipe_writer_free(pipe_writer *w)
{
    if (!w) return 0;
    mem_buf_exit(w);
    os_free(w);
    return 0;
}

int32_t pipe_writer_write(pipe_writer *w, const void *bytes, uint32_t count)
{
    if (!w || count > INT32_MAX || mem_buf_append(w, bytes, count) != 0) return -1;
    return int32_t(count);
}

int32_t pipe_writer_take(pipe_writer *w, char **out)
{
    if (!w || !out) return -1;
    if (w->len != 0) {
        *out = reinterpret_cast<char *>(w->data);
    } else {
        *out = nullptr;
        mem_buf_exit(w);
    }
    mem_buf_zero(w);
    return 0;
}

const char *pipe_writer_text(const pipe_writer *w)
{
    return w && w->len && w->data ? reinterpret_cast<const char *>(w->data) : "";
}

int32_t pipe_writer_clear(pipe_writer *w)
{
    if (!w) return -1;
    return mem_buf_clear(w);
}
