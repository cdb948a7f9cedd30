// The shell's own copy of the environment (NAME=VALUE texts), guarded by
// one lock, and the commands "unset" and "env".
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "libpal/log/log2.h"
#include "libpal/memory/mem.h"
#include "libsh/libsh_priv.h"

extern char **environ;

namespace
{
std::mutex g_mu;
// Owned texts. Never destroyed: a process that exits without libsh_exit
// keeps them reachable.
std::vector<char *> &g_env = *new std::vector<char *>;

// Index of the entry of name, or -1.
ptrdiff_t find_locked(const char *name, size_t nlen)
{
    for (size_t i = 0; i < g_env.size(); i++)
        if (strncmp(g_env[i], name, nlen) == 0 && g_env[i][nlen] == '=')
            return static_cast<ptrdiff_t>(i);
    return -1;
}

constexpr size_t ASSIGN_PART_MAX = 255;
} // namespace

int32_t init_envv()
{
    std::lock_guard<std::mutex> lk(g_mu);
    for (char **e = environ; e && *e; e++) {
        char *copy = os_strdup(*e);
        if (!copy) {
            log_error("strdup error\n");
            break;
        }
        g_env.push_back(copy);
    }
    return 0;
}

int32_t env_set(const char *name, const char *value)
{
    if (!name || !*name) return -1;
    size_t nlen = strlen(name);
    std::string text(name);
    text += '=';
    if (value) text += value;
    char *copy = os_strdup(text.c_str());
    if (!copy) return -1;
    std::lock_guard<std::mutex> lk(g_mu);
    ptrdiff_t i = find_locked(name, nlen);
    if (i >= 0) {
        os_free(g_env[static_cast<size_t>(i)]);
        g_env[static_cast<size_t>(i)] = copy;
    } else {
        g_env.push_back(copy);
    }
    return 0;
}

bool env_assign(const char *item)
{
    if (!item) return false;
    const char *eq = strchr(item, '=');
    if (!eq || eq == item) return false;
    size_t nlen = static_cast<size_t>(eq - item);
    if (nlen > ASSIGN_PART_MAX) return false;
    for (const char *p = item; p < eq; p++)
        if (*p == ' ' || *p == '\t') return false;
    const char *value = eq + 1;
    size_t vlen = strlen(value);
    if (vlen == 0 || vlen > ASSIGN_PART_MAX || strchr(value, '=')) return false;
    std::string name(item, nlen);
    return env_set(name.c_str(), value) == 0;
}

int32_t env_unset(const char *name)
{
    if (!name || !*name) return -1;
    std::lock_guard<std::mutex> lk(g_mu);
    ptrdiff_t i = find_locked(name, strlen(name));
    if (i < 0) return -1;
    os_free(g_env[static_cast<size_t>(i)]);
    g_env.erase(g_env.begin() + i);
    return 0;
}

bool env_get(const char *name, char *buf, size_t size)
{
    if (!name || !*name || !buf || !size) return false;
    size_t nlen = strlen(name);
    std::lock_guard<std::mutex> lk(g_mu);
    ptrdiff_t i = find_locked(name, nlen);
    if (i < 0) return false;
    const char *v = g_env[static_cast<size_t>(i)] + nlen + 1;
    size_t vlen = strlen(v);
    if (vlen >= size) return false;
    memcpy(buf, v, vlen + 1);
    return true;
}

void env_exit()
{
    std::lock_guard<std::mutex> lk(g_mu);
    for (char *e : g_env)
        os_free(e);
    g_env.clear();
    g_env.shrink_to_fit();
}

void env_list(libsh_ctx *ctx)
{
    std::string text;
    {
        std::lock_guard<std::mutex> lk(g_mu);
        for (char *e : g_env)
            text.append(e).append("\n");
    }
    // One write per piece that the session's formatter would carry.
    for (size_t off = 0; off < text.size();) {
        size_t n = std::min(text.size() - off, LIBSH_OUT_SIZE - 1);
        size_t nl = text.rfind('\n', off + n - 1);
        if (nl != std::string::npos && nl >= off) n = nl - off + 1;
        libsh_write(ctx, text.data() + off, n);
        off += n;
    }
}

// unset [-h] [var ...]
int32_t cmd_unset(libsh_ctx *ctx, int32_t argc, char **argv)
{
    int32_t c;
    while ((c = libsh_getopt(ctx, argc, argv, "h")) != -1) {
        if (c == 'h') {
            libsh_printf(ctx, "unset [var ...]\n%s\n\t-h Display this help\n",
                         libsh_cmd_help("unset"));
            return 0;
        }
    }
    int32_t first = libsh_optind(ctx);
    if (first >= argc) {
        libsh_printf(ctx, "unsetenv: Too few arguments\n");
        return -1;
    }
    for (int32_t i = first; i < argc; i++)
        env_unset(argv[i]);
    return 0;
}

int32_t cmd_env(libsh_ctx *ctx, int32_t argc, char **argv)
{
    env_list(ctx);
    return 0;
}
