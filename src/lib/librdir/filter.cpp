// Listing rules.
#include "librdir/filter.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "libpal/log/log2.h"
#include "libpal/string/str_glob.h"

namespace
{

int32_t load(rdir_rule_list *out, const char *text)
{
    out->items.clear();
    out->glob.reset();
    out->at_dir.reset();
    out->run.reset();
    out->dir.clear();
    try {
        for (const char *p = text; p;) {
            const char *tab = strchr(p, '\t');
            std::string item(p, tab ? size_t(tab - p) : strlen(p));
            if (!item.empty() &&
                std::find(out->items.begin(), out->items.end(), item) == out->items.end())
                out->items.push_back(std::move(item));
            p = tab ? tab + 1 : nullptr;
        }
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return -1;
    }
    if (out->items.empty()) return 0;
    std::vector<const char *> texts;
    for (const std::string &item : out->items)
        texts.push_back(item.c_str());
    out->glob.reset(pl_glob_compile_n(texts.data(), texts.size(), PL_GLOB_NOCASE));
    if (out->glob) {
        out->at_dir.reset(pl_glob_run_new(out->glob.get()));
        out->run.reset(pl_glob_run_new(out->glob.get()));
    }
    return out->glob && out->at_dir && out->run ? 0 : -1;
}

// The item whose patterns match the path first, or -1.
int32_t first_glob(rdir_rule_list *l, const char *path, size_t dir_len)
{
    if (!l->glob) return -1;
    if (!dir_len) return pl_glob_first(l->glob.get(), path);
    if (l->dir.size() != dir_len || memcmp(l->dir.data(), path, dir_len) != 0) {
        pl_glob_run_reset(l->at_dir.get());
        pl_glob_run_feed(l->at_dir.get(), path, dir_len);
        l->dir.assign(path, dir_len);
    }
    pl_glob_run_copy(l->run.get(), l->at_dir.get());
    pl_glob_run_feed(l->run.get(), path + dir_len, strlen(path + dir_len));
    return pl_glob_run_first(l->run.get());
}

} // namespace

int32_t rdir_rule_set_load(rdir_rule_set *set, const char *include, const char *exclude)
{
    int32_t rc = load(&set->inc, include) | load(&set->exc, exclude);
    set->mode = (set->inc.items.empty() ? 0 : 1) | (set->exc.items.empty() ? 0 : 2);
    return rc;
}

bool filer_rule_include(rdir_rule_set *set, const char *path, bool is_dir, const char *label,
                        bool debug, size_t dir_len)
{
    const int32_t hit = first_glob(&set->inc, path, dir_len);
    const size_t len = strlen(path);
    for (size_t i = 0; i < set->inc.items.size(); ++i) {
        const std::string &item = set->inc.items[i];
        if (is_dir && item.size() >= len && strncasecmp(item.c_str(), path, len) == 0) {
            if (debug)
                log_debug("[%s] I_istartwith rule=[%s] path=[%s]", label, item.c_str(), path);
            return true;
        }
        if (int32_t(i) == hit) {
            if (debug) log_debug("[%s] I_imatch path=[%s] rule=[%s]", label, path, item.c_str());
            return true;
        }
    }
    return false;
}

bool filer_rule_exclude(rdir_rule_set *set, const char *path, bool /*is_dir*/, const char *label,
                        bool debug, size_t dir_len)
{
    const int32_t hit = first_glob(&set->exc, path, dir_len);
    for (size_t i = 0; i < set->exc.items.size(); ++i) {
        const std::string &item = set->exc.items[i];
        if (strncasecmp(path, item.c_str(), item.size()) == 0) {
            if (debug)
                log_debug("[%s] E_istartwith rule=[%s] path=[%s]", label, item.c_str(), path);
            return true;
        }
        if (int32_t(i) == hit) {
            if (debug) log_debug("[%s] E_imatch path=[%s] rule=[%s]", label, path, item.c_str());
            return true;
        }
    }
    return false;
}

bool filter_rule_match(rdir_rule_set *set, const char *path, bool is_dir, const char *label,
                       bool debug, size_t dir_len)
{
    switch (set->mode) {
    case 1:
        if (filer_rule_include(set, path, is_dir, label, debug, dir_len)) return true;
        if (debug) log_debug("[%s] I_drop path=[%s]", label, path);
        return false;
    case 2:
        if (filer_rule_exclude(set, path, is_dir, label, debug, dir_len)) return false;
        if (debug) log_debug("[%s] E_need path=[%s]", label, path);
        return true;
    case 3:
        if (filer_rule_exclude(set, path, is_dir, label, debug, dir_len)) return false;
        if (filer_rule_include(set, path, is_dir, label, debug, dir_len)) return true;
        if (debug) log_debug("[%s] X_drop path=[%s]", label, path);
        return false;
    default:
        if (debug) log_debug("[%s] D_need path=[%s]", label, path);
        return true;
    }
}
