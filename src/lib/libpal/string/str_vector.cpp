#include "libpal/string/str_vector.h"

#include <cstring>
#include <strings.h>

#include "libpal/memory/mem.h"
#include "libpal/os/assert.h"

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

// Writes the NULL slot behind the items of a split.
void put_null_slot(str_vector *v)
{
    if (v->count >= v->capacity && !resize_items(v, v->capacity ? uint64_t(v->capacity) * 2 : 16))
        return;
    v->items[v->count] = nullptr;
}

// Splits text (writable, owned by the caller or the vector) in place.
void split_at(char *text, const char *seps, str_vector *v)
{
    char *item = text;
    for (;;) {
        char *end = item + strcspn(item, seps);
        bool last = *end == '\0';
        *end = '\0';
        str_vector_push_back(v, item);
        if (last) break;
        item = end + 1;
    }
    put_null_slot(v);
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
    size_t need = strlen(text) + 1;
    if (v->text && v->text_size >= need) {
        memmove(v->text, text, need);
    } else {
        char *copy = os_strdup(text);
        if (!copy) return -1;
        os_free(v->text);
        v->text = copy;
        v->text_size = need;
    }
    drop_items(v);
    split_at(v->text, seps, v);
    return 0;
}
