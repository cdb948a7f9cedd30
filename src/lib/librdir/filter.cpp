// Listing rules.
#include "librdir/filter.h"

#include <strings.h>

#include <algorithm>
#include <cstring>

#include "libpal/log/log2.h"
#include "libpal/string/str_glob.h"

namespace
{

void load(std::vector<std::string> *out, const char *text)
{
    out->clear();
    if (!text) return;
    const char *p = text;
    for (;;) {
        const char *tab = strchr(p, '\t');
        std::string item(p, tab ? size_t(tab - p) : strlen(p));
        if (!item.empty() && std::find(out->begin(), out->end(), item) == out->end())
            out->push_back(std::move(item));
        if (!tab) break;
        p = tab + 1;
    }
}

bool begins_nocase(const char *text, const std::string &head)
{
    return strncasecmp(text, head.c_str(), head.size()) == 0;
}

} // namespace

void rdir_rule_set_load(rdir_rule_set *set, const char *include, const char *exclude)
{
    load(&set->inc, include);
    load(&set->exc, exclude);
    set->mode = (set->inc.empty() ? 0 : 1) | (set->exc.empty() ? 0 : 2);
}

bool filer_rule_include(const rdir_rule_set *set, const char *path, bool is_dir, const char *label,
                        bool debug)
{
    for (const std::string &item : set->inc) {
        if (is_dir && begins_nocase(item.c_str(), std::string(path))) {
            if (debug)
                log_debug("[%s] I_istartwith rule=[%s] path=[%s]", label, item.c_str(), path);
            return true;
        }
        if (pl_glob_match_list(path, item.c_str())) {
            if (debug) log_debug("[%s] I_imatch path=[%s] rule=[%s]", label, path, item.c_str());
            return true;
        }
    }
    return false;
}

bool filer_rule_exclude(const rdir_rule_set *set, const char *path, bool /*is_dir*/,
                        const char *label, bool debug)
{
    for (const std::string &item : set->exc) {
        if (begins_nocase(path, item)) {
            if (debug)
                log_debug("[%s] E_istartwith rule=[%s] path=[%s]", label, item.c_str(), path);
            return true;
        }
        if (pl_glob_match_list(path, item.c_str())) {
            if (debug) log_debug("[%s] E_imatch path=[%s] rule=[%s]", label, path, item.c_str());
            return true;
        }
    }
    return false;
}

bool filter_rule_match(const rdir_rule_set *set, const char *path, bool is_dir, const char *label,
                       bool debug)
{
    switch (set->mode) {
    case 1:
        if (filer_rule_include(set, path, is_dir, label, debug)) return true;
        if (debug) log_debug("[%s] I_drop path=[%s]", label, path);
        return false;
    case 2:
        if (filer_rule_exclude(set, path, is_dir, label, debug)) return false;
        if (debug) log_debug("[%s] E_need path=[%s]", label, path);
        return true;
    case 3:
        if (filer_rule_exclude(set, path, is_dir, label, debug)) return false;
        if (filer_rule_include(set, path, is_dir, label, debug)) return true;
        if (debug) log_debug("[%s] X_drop path=[%s]", label, path);
        return false;
    default:
        if (debug) log_debug("[%s] D_need path=[%s]", label, path);
        return true;
    }
}
