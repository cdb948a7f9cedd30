// The alias table: 39 buckets of singly linked entries, guarded by one
// lock; lookups copy the value out, so a replaced alias never frees text
// that another thread is still expanding.
#include <cstring>
#include <mutex>
#include <string>

#include "libpal/log/log2.h"
#include "libpal/memory/mem.h"
#include "libpal/string/str_safe.h"
#include "libsh/libsh_priv.h"

namespace
{
constexpr uint32_t ALIAS_BUCKETS = 39;

struct alias_entry {
    alias_entry *next;
    char *name;
    char *value;
};

std::mutex g_mu;
alias_entry *g_buckets[ALIAS_BUCKETS];

uint32_t alias_bucket(const char *name)
{
    const auto *p = reinterpret_cast<const uint8_t *>(name);
    uint32_t sum = 0;
    for (const uint8_t *q = p; *q; q++)
        sum += *q;
    return ((static_cast<uint32_t>(p[0]) << 4) + sum) % ALIAS_BUCKETS;
}

void entry_free(alias_entry *e)
{
    os_free(e->name);
    os_free(e->value);
    os_free(e);
}

void clear_locked()
{
    for (auto &head : g_buckets) {
        while (head) {
            alias_entry *e = head;
            head = e->next;
            entry_free(e);
        }
    }
}
} // namespace

int32_t alias_set(const char *name, const char *value)
{
    if (!name || !*name) return -1;
    if (!value) value = "";
    char *v = os_strdup(value);
    if (!v) return -1;
    std::lock_guard<std::mutex> lk(g_mu);
    alias_entry **pp = &g_buckets[alias_bucket(name)];
    for (; *pp; pp = &(*pp)->next) {
        if (strcmp((*pp)->name, name) == 0) {
            os_free((*pp)->value);
            (*pp)->value = v;
            return 0;
        }
    }
    auto *e = static_cast<alias_entry *>(os_malloc0(sizeof(alias_entry)));
    char *n = os_strdup(name);
    if (!e || !n) {
        os_free(e);
        os_free(n);
        os_free(v);
        return -1;
    }
    e->name = n;
    e->value = v;
    *pp = e;
    return 0;
}

int32_t alias_init()
{
    static const char *const defaults[][2] = {
        {"a", "alias"},       {"c", "call"},        {"e", "exit"},       {"s", "show"},
        {"q", "quit"},        {"sc", "show config"}, {"sd", "show dvar"}, {"si", "show info"},
        {"sl", "show llog"},  {"sm", "show memory"},
    };
    for (const auto &d : defaults) {
        if (alias_set(d[0], d[1]) != 0) {
            log_crit("malloc failed\n");
            return -1;
        }
    }
    return 0;
}

bool alias_get(const char *name, char *buf, size_t size)
{
    if (!name || !*name || !buf || !size) return false;
    std::lock_guard<std::mutex> lk(g_mu);
    for (alias_entry *e = g_buckets[alias_bucket(name)]; e; e = e->next) {
        if (strcmp(e->name, name) == 0) {
            if (strlen(e->value) >= size) return false;
            memcpy(buf, e->value, strlen(e->value) + 1);
            return true;
        }
    }
    return false;
}

int32_t alias_del(const char *name)
{
    if (!name || !*name) return -1;
    std::lock_guard<std::mutex> lk(g_mu);
    for (alias_entry **pp = &g_buckets[alias_bucket(name)]; *pp; pp = &(*pp)->next) {
        if (strcmp((*pp)->name, name) == 0) {
            alias_entry *e = *pp;
            *pp = e->next;
            entry_free(e);
            return 0;
        }
    }
    return -1;
}

void alias_clear()
{
    std::lock_guard<std::mutex> lk(g_mu);
    clear_locked();
}

void alias_exit()
{
    alias_clear();
}

void alias_list(libsh_ctx *ctx)
{
    // Built first, printed after the lock is released: the write may block
    // on a slow client.
    std::string text;
    {
        std::lock_guard<std::mutex> lk(g_mu);
        for (alias_entry *head : g_buckets)
            for (alias_entry *e = head; e; e = e->next)
                text.append(e->name).append("=").append(e->value).append("\n");
    }
    if (!text.empty()) libsh_write(ctx, text.data(), text.size());
}

// alias [-h] [name[=value] ...]
int32_t cmd_alias(libsh_ctx *ctx, int32_t argc, char **argv)
{
    int32_t c;
    while ((c = libsh_getopt(ctx, argc, argv, "h")) != -1) {
        if (c == 'h') return 0;
    }
    int32_t first = libsh_optind(ctx);
    if (first >= argc) {
        alias_list(ctx);
        return 0;
    }
    int32_t ret = 0;
    for (int32_t i = first; i < argc; i++) {
        const char *arg = argv[i];
        const char *eq = arg[0] ? strchr(arg + 1, '=') : nullptr;
        if (eq) {
            std::string name(arg, static_cast<size_t>(eq - arg));
            alias_set(name.c_str(), eq + 1);
            continue;
        }
        char value[LIBSH_LINE_SIZE];
        if (alias_get(arg, value, sizeof value)) {
            libsh_printf(ctx, "%s=%s\n", arg, value);
        } else {
            libsh_printf(ctx, "%s not found\n", arg);
            ret = 1;
        }
    }
    return ret;
}

// unalias [-a] [-h] name ...
int32_t cmd_unalias(libsh_ctx *ctx, int32_t argc, char **argv)
{
    int32_t c;
    while ((c = libsh_getopt(ctx, argc, argv, "ah")) != -1) {
        if (c == 'a') {
            alias_clear();
            return 0;
        }
        if (c == 'h') return 0;
    }
    int32_t ret = 0;
    for (int32_t i = libsh_optind(ctx); i < argc; i++) {
        if (alias_del(argv[i]) != 0) {
            libsh_printf(ctx, "%s not found\n", argv[i]);
            ret = 1;
        }
    }
    return ret;
}
