// Configuring logging from a configuration section.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "libbsv/bsv_net.h"
#include "libconf/conf.h"
#include "liblog/log_conf.h"
#include "libpal/env/env.h"
#include "libpal/utils/path.h"
#include "liblog/log_ctx.h"

namespace {

const void *num_arg(intptr_t v)
{
    return reinterpret_cast<const void *>(v);
}

// A size with an optional unit suffix: k/K 1024, m/M 2^20, g/G 2^30,
// kB/MB/GB powers of 1000. Malformed text gives 0.
uint64_t size_parse(const char *s)
{
    char *end = nullptr;
    errno = 0;
    unsigned long long v = strtoull(s, &end, 10);
    if (end == s || errno)
        return 0;
    uint64_t mul = 1;
    bool dec = end[0] && (end[1] == 'B' || end[1] == 'b') && end[2] == '\0';
    if (end[0] && !dec && end[1] != '\0')
        return 0;
    switch (end[0]) {
    case '\0': break;
    case 'k': case 'K': mul = dec ? 1000ULL : 1ULL << 10; break;
    case 'm': case 'M': mul = dec ? 1000000ULL : 1ULL << 20; break;
    case 'g': case 'G': mul = dec ? 1000000000ULL : 1ULL << 30; break;
    default: return 0;
    }
    if (v > UINT64_MAX / mul)
        return 0;
    return v * mul;
}

} // namespace

namespace {

const char *conf_reader_get(void *user, const char *section, const char *key)
{
    return conf_get_string(static_cast<conf_handle *>(user), section, key, nullptr);
}

void conf_reader_close(void *user)
{
    conf_close(static_cast<conf_handle *>(user));
}

} // namespace

bool log_conf_open(const char *kind, const char *source, log_conf_reader *out)
{
    *out = {};
    conf_handle *h = nullptr;
    if (kind && strcmp(kind, "ini_file") == 0 && source) {
        // A relative path is tried under the executable's directory first.
        if (!path_is_absolute(source)) {
            char dir[4096];
            char path[4096];
            if (os_exe_get_dir(dir, sizeof dir) == 0 && path_join(path, sizeof path, dir, source) &&
                path[0])
                h = conf_load(path);
        }
        if (!h)
            h = conf_load(source);
    } else if (kind && strcmp(kind, "ini_str") == 0 && source) {
        h = conf_load_str(source, 0);
    }
    if (!h)
        return false;
    *out = {h, conf_reader_get, conf_reader_close};
    return true;
}

void log_conf_apply(log2_ctx *ctx, const log_conf_reader &rd, const char *name)
{
    std::string section = name && *name ? std::string("log_") + name : std::string("log");
    auto get = [&](const char *key) -> const char * {
        const char *v = rd.get ? rd.get(rd.user, section.c_str(), key) : nullptr;
        return v && *v ? v : nullptr;
    };
    auto echo = [](const char *key, const char *v) { log_debug_print("log.%s=%s\n", key, v); };
    const void *on = num_arg(1);
    const char *v;

    if ((v = get("debug"))) {
        if (strcmp(v, "1") == 0)
            log_debug_enable(true);
        echo("debug", v);
    }
    if ((v = get("level"))) {
        echo("level", v);
        if (!ctx->level_locked)
            log2_ioctl(ctx, 3, v, -1);
    }
    if ((v = get("flags"))) {
        echo("flags", v);
        log2_ioctl(ctx, 5, v, -1);
    }
    if ((v = get("syslog"))) {
        echo("syslog", v);
        if (log2_ioctl(ctx, 31, v, -1) == 0)
            log2_ioctl(ctx, 43, on, 0);
    }
    if ((v = get("bsvlog_key"))) {
        echo("bsvlog_key", "******");
        if (bsv_net_set_key_hex(v) != 0)
            log2_printf(ctx, LOG_LV_WARN, "tag", __FILE__, __LINE__, __func__,
                        "log.bsvlog_key must be 32 hex digits: the key is not changed\n");
    }
    if ((v = get("bsvlog"))) {
        echo("bsvlog", v);
        log2_ioctl(ctx, 30, v, -1);
    }
    if ((v = get("file_dir"))) {
        echo("file_dir", v);
        log2_ioctl(ctx, 21, v, -1);
    }
    if ((v = get("file_mode"))) {
        if ((v[0] == 'a' || v[0] == 'w') && v[1] == '\0')
            ctx->file_mode[0] = v[0];
        else
            log_debug_print("mode %s err\n", v);
    }
    if ((v = get("file"))) {
        echo("file", v);
        if (log2_ioctl(ctx, 20, v, -1) == 0)
            log2_ioctl(ctx, 42, on, 0);
    }
    if ((v = get("max_num_file"))) {
        echo("max_num_file", v);
        log2_ioctl(ctx, 23, num_arg(atoi(v)), 0);
    }
    if ((v = get("key"))) {
        echo("key", "******"); // a secret: never echoed
        log2_ioctl(ctx, 24, v, -1);
    }
    if ((v = get("file_size"))) {
        echo("file_size", v);
        constexpr uint64_t min_size = 2048;
        uint64_t size = size_parse(v);
        if (size < min_size)
            log2_printf(ctx, LOG_LV_WARN, "tag", __FILE__, __LINE__, __func__,
                        "log2_ioctl log.file_size=%d (must>=%d error)\n", static_cast<int>(size),
                        static_cast<int>(min_size));
        else
            log2_ioctl(ctx, 22, num_arg(static_cast<intptr_t>(size)), 0);
    }
}

void log_conf_load(log2_ctx *ctx, const char *kind, const char *source, const char *name)
{
    bool file = kind && strcmp(kind, "ini_file") == 0;
    log_conf_reader rd{};
    if (!log_conf_open(kind, source, &rd)) {
        // the text form may hold the file key: name its size only
        if (file)
            log_debug_print("conf_load [%s] failed\n", source);
        else
            log_debug_print("conf_load_str [(%zu bytes)] failed\n", strlen(source));
        return;
    }
    log_conf_apply(ctx, rd, name);
    if (rd.close)
        rd.close(rd.user);
}
