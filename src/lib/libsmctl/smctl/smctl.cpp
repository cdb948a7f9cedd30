// The S.M.A.R.T. runner.
#include "libsmctl/smctl/smctl.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "libpal/log/log2.h"
#include "libpal/comm/posix/errno_map.h"
#include "libpal/env/env.h"
#include "libpal/memory/mem.h"
#include "libpal/os/assert.h"
#include "libpal/os/os_popen2.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_tools.h"

namespace
{

std::mutex g_mu;
std::string g_exe_dir;     // seam; "" for the real directory
bool g_exe_dir_set = false;
std::string g_path;        // seam
bool g_path_set = false;
int32_t g_timeout_ms = SMCTL_TIMEOUT_MS;

// A regular file that some execute bit allows.
bool is_tool(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111);
}

// The candidates in order: beside the executable, its tool folder, then the
// absolute entries of the search path. Empty and relative entries stand for
// the working directory, which clients can move and write to: skipped.
std::vector<std::string> candidates()
{
    std::string dir, path;
    bool dir_set, path_set;
    {
        std::lock_guard<std::mutex> g(g_mu);
        dir = g_exe_dir;
        dir_set = g_exe_dir_set;
        path = g_path;
        path_set = g_path_set;
    }
    if (!dir_set) {
        char buf[4096] = "";
        if (os_exe_get_dir(buf, sizeof buf) == 0) dir = buf;
    }
    if (!path_set) {
        const char *p = os_getenv("PATH");
        path = p ? p : "";
    }
    std::vector<std::string> out;
    if (!dir.empty() && dir[0] == '/') {
        if (dir.back() != '/') dir += '/';
        out.push_back(dir + "smartctl");
        out.push_back(dir + "tool/smartctl/smartctl");
    }
    for (size_t a = 0; a <= path.size();) {
        size_t z = path.find(':', a);
        if (z == std::string::npos) z = path.size();
        std::string entry = path.substr(a, z - a);
        if (!entry.empty() && entry[0] == '/') {
            if (entry.back() != '/') entry += '/';
            out.push_back(entry + "smartctl");
        }
        a = z + 1;
    }
    return out;
}

// The cleaned words of the client's text.
std::vector<std::string> words_of(const char *args)
{
    std::string clean;
    for (const char *p = args; *p; p++)
        if (!strchr(";&|\r\n", *p)) clean += *p;
    std::vector<std::string> words;
    size_t a = 0;
    while ((a = clean.find_first_not_of(" \t", a)) != std::string::npos) {
        size_t z = clean.find_first_of(" \t", a);
        words.push_back(clean.substr(a, z == std::string::npos ? z : z - a));
        a = z;
    }
    return words;
}

// The first 31 characters of the output without line breaks, for the log.
std::string preview(const char *text)
{
    std::string s;
    for (const char *p = text; *p && s.size() < 31; p++)
        if (*p != '\n' && *p != '\r') s += *p;
    return s;
}

void fail(errp *e, int32_t eno, const std::string &msg)
{
    ERRP_SET(e, os_verr_get(eno), "%s", msg.c_str());
    errno = eno;
}

} // namespace

int32_t smctl_find_tool(char *out, size_t size)
{
    PL_CHK_ASSERT(out && size, -1);
    out[0] = '\0';
    for (const std::string &c : candidates()) {
        if (is_tool(c)) {
            str_safecopy_trunc(out, size, c.c_str());
            return 0;
        }
    }
    errno = ENOENT;
    return -1;
}

int32_t smctl_run_cmd(const char *args, char *out, uint32_t *len, errp *e)
{
    PL_CHK_ASSERT(args && out && len && *len > 0 && e, -1);
    const uint32_t size = *len;
    out[0] = '\0';
    *len = 1;
    errp_reset(e);
    if (strlen(args) > SMCTL_ARGS_MAX) {
        fail(e, EINVAL, "argument text longer than " + std::to_string(SMCTL_ARGS_MAX));
        return -1;
    }
    int32_t timeout_ms;
    {
        std::lock_guard<std::mutex> g(g_mu);
        timeout_ms = g_timeout_ms;
    }
    std::vector<std::string> words = words_of(args);
    std::string tool, cmd;
    popen2_ctx *run = nullptr;
    int start_errno = ENOENT;
    for (const std::string &c : candidates()) {
        if (!is_tool(c)) continue;
        // Only a tool that cannot start gives way to the next one: a tool
        // that ran is never run again.
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(c.c_str()));
        for (std::string &w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        errp se;
        errp_reset(&se);
        run = popen2_argv(argv.data(), nullptr, timeout_ms, &se);
        if (run) {
            tool = c;
            break;
        }
        start_errno = errno ? errno : ENOENT;
        log_debug("start [%s] error: %s\n", c.c_str(), os_strerror(start_errno));
    }
    if (!run) {
        fail(e, start_errno, std::string("smartctl: ") + os_strerror(start_errno));
        return -1;
    }
    cmd = tool;
    for (const std::string &w : words)
        cmd += " " + w;
    char *o = nullptr, *err_text = nullptr;
    int32_t status = -1;
    popen2_finish(run, &o, &err_text, &status);
    std::string output = o ? o : "";
    std::string error = err_text ? err_text : "";
    os_free(o);
    os_free(err_text);
    str_safecopy_trunc(e->msg, sizeof e->msg, error.c_str());
    str_trim(e->msg);
    int32_t ret = 0;
    int eno = 0;
    if (status == -1) {
        // The wait ran out: the group was killed; what it printed is no answer.
        output.clear();
        fail(e, ETIMEDOUT, "smartctl: no answer in " + std::to_string(timeout_ms) + " ms");
        eno = ETIMEDOUT;
        ret = -1;
    } else if (output.empty() && status != 0) {
        std::string msg =
            e->msg[0] ? std::string(e->msg) : "smartctl exit status " + std::to_string(status);
        ERRP_SET(e, VERR_GENERAL_FAILURE, "%s", msg.c_str());
        eno = os_verr_to_errno(VERR_GENERAL_FAILURE);
        ret = -1;
    }
    size_t n = strnlen(output.c_str(), output.size());
    if (n > size - 1) {
        fail(e, ERANGE, "smartctl output of " + std::to_string(n) + " bytes cut to " +
                            std::to_string(size - 1) + ": " + os_strerror(ERANGE));
        eno = ERANGE;
        n = size - 1;
        ret = -1;
    }
    memcpy(out, output.data(), n);
    out[n] = '\0';
    *len = uint32_t(n + 1);
    log_debug("ret=%d cmd=%s obuf=[%s] olen=%u ebuf=[%s]\n", status, cmd.c_str(),
              preview(out).c_str(), *len, e->msg);
    if (ret < 0) errno = eno;
    return ret;
}

void smctl_set_exe_dir(const char *dir)
{
    std::lock_guard<std::mutex> g(g_mu);
    g_exe_dir = dir ? dir : "";
    g_exe_dir_set = dir != nullptr;
}

void smctl_set_search_path(const char *path)
{
    std::lock_guard<std::mutex> g(g_mu);
    g_path = path ? path : "";
    g_path_set = path != nullptr;
}

void smctl_set_timeout_ms(int32_t ms)
{
    std::lock_guard<std::mutex> g(g_mu);
    g_timeout_ms = ms > 0 ? ms : SMCTL_TIMEOUT_MS;
}
