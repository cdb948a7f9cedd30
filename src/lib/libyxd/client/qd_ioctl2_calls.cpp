// The client's answer-carrying commands: settings and variables, path facts,
// extended attributes, S.M.A.R.T. and shell commands, remote hashing, byte
// counting and chained I/O, each one ioctl2 sub-command; and the extended
// attribute write, which is a request of its own.
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "libpal/log/log2.h"
#include "libpal/memory/mem.h"
#include "libpal/string/str_kv.h"
#include "libpal/string/str_num.h"
#include "libpal/string/str_tools.h"
#include "libpwd/libpwd.h"
#include "libyxd/client/qd_client.h"

namespace
{

constexpr size_t TEXT_SIZE = 4096;

// A formatted argument text; empty (the record VERR_INVALID_PARAMETER) when
// it does not fit.
__attribute__((format(printf, 2, 3))) std::string fmt_arg(yxd_cli *cli, const char *fmt, ...)
{
    std::string out(TEXT_SIZE, '\0');
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(out.data(), out.size(), fmt, ap);
    va_end(ap);
    if (n < 0 || static_cast<size_t>(n) >= out.size()) {
        ERRP_SET(cli->err, VERR_INVALID_PARAMETER, "argument text too long");
        return {};
    }
    out.resize(static_cast<size_t>(n));
    return out;
}

// The answer copied as it came (cut to size): its length, or -1.
int32_t answer_bin(void *obj, int32_t cmd, const void *data, int32_t len, void *out, int32_t size)
{
    int32_t n = 0;
    if (yxd_cli_ioctl2(obj, cmd, data, len, out, size, &n) < 0) return -1;
    return n;
}

// The answer as text, terminated inside out (size - 1 bytes at most): the
// length of the text, or -1.
int32_t answer_text(void *obj, int32_t cmd, const char *data, char *out, int32_t size)
{
    uint64_t fd = 0;
    yxd_cli *cli = cli_get_ctx(obj, &fd);
    if (!cli || !out || size < 1) return -1;
    uint32_t st = cli_ioctl2_text(cli, fd, cmd, data, out, size);
    if (yxd_cli_set_last_error(cli, st)) return -1;
    return static_cast<int32_t>(strlen(out));
}

// A whole number of the answer in the given base; status 2 otherwise.
template <typename T> bool whole(const char *s, int base, T *v)
{
    const char *end = s + strlen(s);
    auto r = std::from_chars(s, end, *v, base);
    return s != end && r.ec == std::errc() && r.ptr == end;
}

// The answer text of cmd read as one number in base; 0 or -1.
template <typename T>
int32_t answer_num(void *obj, int32_t cmd, const char *data, size_t cap, int base, T *out)
{
    std::vector<char> text(cap);
    if (answer_text(obj, cmd, data, text.data(), static_cast<int32_t>(cap)) < 0) return -1;
    T v{};
    if (!whole(text.data(), base, &v)) {
        yxd_cli *cli = cli_get_ctx(obj, nullptr);
        log_error("answer [%s] is not a number", text.data());
        yxd_cli_set_last_error(cli, CLI_DATA_ERROR);
        return -1;
    }
    if (out) *out = v;
    return 0;
}

yxd_cli *session_of(void *obj)
{
    return cli_get_ctx(obj, nullptr);
}

// The raw value of key in a settings text (lines split at CR or LF).
bool conf_value(const char *text, const char *key, std::string *val)
{
    size_t klen = strlen(key);
    for (const char *p = text; *p;) {
        size_t n = strcspn(p, "\r\n");
        if (n > klen && strncmp(p, key, klen) == 0 && p[klen] == '=') {
            val->assign(p + klen + 1, n - klen - 1);
            return true;
        }
        p += n;
        while (*p == '\r' || *p == '\n')
            p++;
    }
    return false;
}

} // namespace

int32_t yxd_cli_conf_get(void *obj, char *out, int32_t size)
{
    return answer_text(obj, YXD_IOCTL2_CONF_GET, nullptr, out, size);
}

int32_t yxd_cli_conf_set(void *obj, const char *text)
{
    yxd_cli *cli = session_of(obj);
    if (!cli || !text) return -1;
    std::string user, pwd;
    bool has_user = conf_value(text, "user", &user);
    bool has_pwd = conf_value(text, "passwd", &pwd);
    // Keep at most 8181 characters, as the server reads them.
    std::vector<char> list(8192, '\0');
    snprintf(list.data(), 8182, "%s", text);
    int32_t r = -1;
    if (!has_user && !has_pwd) {
        r = yxd_cli_ioctl2(obj, YXD_IOCTL2_CONF_SET, list.data(), -1, nullptr, 0, nullptr);
    } else if (!cli->tls || !cli->lkey[0] || user.empty() || pwd.empty()) {
        // An account travels only enciphered under a challenge login's key,
        // and only inside a verified TLS connection: never in clear.
        ERRP_SET(cli->err, VERR_INVALID_PARAMETER,
                 "user and passwd need a yxps session with a challenge login");
    } else {
        char eu[1024], ep[1024];
        if (libpwd_rc4_base64(user.c_str(), cli->lkey, eu, sizeof eu) < 0 ||
            libpwd_rc4_base64(pwd.c_str(), cli->lkey, ep, sizeof ep) < 0 ||
            str_set_key_val(list.data(), list.size(), "\n", STR_KV_SET_EXIST, "user", eu) < 0 ||
            str_set_key_val(list.data(), list.size(), "\n", STR_KV_SET_EXIST, "passwd", ep) < 0)
            ERRP_SET(cli->err, VERR_INVALID_PARAMETER, "settings text too long");
        else
            r = yxd_cli_ioctl2(obj, YXD_IOCTL2_CONF_SET, list.data(), -1, nullptr, 0, nullptr);
        str_wipe(eu);
        str_wipe(ep);
    }
    str_wipe(list.data());
    if (!user.empty()) str_wipe(user.data());
    if (!pwd.empty()) str_wipe(pwd.data());
    return r;
}

int32_t yxd_cli_var_get(void *obj, const char *name, const char *value, char *out, int32_t size)
{
    yxd_cli *cli = session_of(obj);
    if (!cli) return -1;
    std::string arg = fmt_arg(cli, "%s\t%s", name ? name : "", value ? value : "");
    if (arg.empty()) return -1;
    return answer_text(obj, YXD_IOCTL2_VAR_GET, arg.c_str(), out, size) < 0 ? -1 : 0;
}

int32_t yxd_cli_statvfs(void *obj, const char *path, uint64_t out[11])
{
    yxd_cli *cli = session_of(obj);
    if (!cli || !path || !out) return -1;
    char text[TEXT_SIZE];
    if (answer_text(obj, YXD_IOCTL2_STATVFS, path, text, sizeof text) < 0) return -1;
    uint64_t v[11];
    size_t count = 0;
    bool ok = true;
    for (char *p = text; ok;) {
        char *tab = strchr(p, '\t');
        if (tab) *tab = 0;
        ok = count < 11 && whole(p, 10, &v[count]);
        count++;
        if (!tab) break;
        p = tab + 1;
    }
    if (!ok || count != 11) {
        log_error("statvfs answer: %d fields", static_cast<int32_t>(count));
        yxd_cli_set_last_error(cli, CLI_DATA_ERROR);
        return -1;
    }
    memcpy(out, v, sizeof v);
    return 0;
}

int32_t yxd_cli_readlink(void *obj, const char *path, char *out, int32_t size)
{
    return path ? answer_text(obj, YXD_IOCTL2_READLINK, path, out, size) : -1;
}

int32_t yxd_cli_llsxattr(void *obj, const char *path, char *out, int32_t size)
{
    return path ? answer_bin(obj, YXD_IOCTL2_LLSXATTR, path, -1, out, size) : -1;
}

int32_t yxd_cli_lgetxattr(void *obj, const char *path, const char *name, void *out, int32_t size)
{
    yxd_cli *cli = session_of(obj);
    if (!cli || !path || !name) return -1;
    std::string arg = fmt_arg(cli, "%s\t%s", path, name);
    return arg.empty() ? -1 : answer_bin(obj, YXD_IOCTL2_LGETXATTR, arg.c_str(), -1, out, size);
}

int32_t yxd_cli_lrmxattr(void *obj, const char *path, const char *name)
{
    yxd_cli *cli = session_of(obj);
    if (!cli || !path || !name) return -1;
    std::string arg = fmt_arg(cli, "%s\t%s", path, name);
    return arg.empty()
               ? -1
               : yxd_cli_ioctl2(obj, YXD_IOCTL2_LRMXATTR, arg.c_str(), -1, nullptr, 0, nullptr);
}

int32_t yxd_cli_lsetxattr(void *obj, const char *path, const char *name, const void *value,
                          size_t len, int32_t flags)
{
    yxd_cli *cli = session_of(obj);
    if (!cli || !path || !name || (len && !value)) return -1;
    blob_buf *b = cli_req_begin(cli);
    uint32_t st = CLI_NO_MEMORY;
    if (b && blobmsg_add_string(b, "path", path) == 0 && blobmsg_add_string(b, "name", name) == 0 &&
        blobmsg_add_u32(b, "flags", static_cast<uint32_t>(flags)) == 0 &&
        blobmsg_add_u32(b, "len", static_cast<uint32_t>(len)) == 0) {
        int64_t bound = zcomp_bound(static_cast<int64_t>(len));
        void *dst = nullptr;
        blob_attr *attr =
            bound < 0 ? nullptr
                      : blobmsg_alloc_binary_buffer(b, "data", static_cast<size_t>(bound), &dst);
        if (attr) {
            int32_t n =
                len ? zcomp_compress(&cli->unpacker, value, len, dst, static_cast<size_t>(bound))
                    : 0;
            if (n < 0 || blobmsg_fix_binary_len(b, attr, static_cast<size_t>(n)) < 0) {
                st = CLI_UNPACK_ERROR;
            } else {
                static const blobmsg_policy pol[] = {{"errno", BLOBMSG_TYPE_INT32},
                                                     {"errno_str", BLOBMSG_TYPE_STRING},
                                                     {"len", BLOBMSG_TYPE_INT32}};
                blob_attr *tb[3];
                st = cli_exchange(cli, YXD_REQ_LSETXATTR, pol, 3, tb);
            }
        }
    }
    return yxd_cli_set_last_error(cli, st) ? -1 : 0;
}

int32_t yxd_cli_cdir_mt(void *obj, char *dir, int32_t size, const char *name)
{
    yxd_cli *cli = session_of(obj);
    if (!cli || !dir || !name) return -1;
    std::string arg = fmt_arg(cli, "%s\t%s", dir, name);
    return arg.empty() || answer_text(obj, YXD_IOCTL2_CDIR_MT, arg.c_str(), dir, size) < 0 ? -1 : 0;
}

int32_t yxd_cli_realpath_mt(void *obj, const char *base, const char *path, char *out, int32_t size)
{
    yxd_cli *cli = session_of(obj);
    if (!cli || !base || !path) return -1;
    std::string arg = fmt_arg(cli, "%s\t%s", base, path);
    return arg.empty() || answer_text(obj, YXD_IOCTL2_REALPATH_MT, arg.c_str(), out, size) < 0 ? -1
                                                                                               : 0;
}

int32_t yxd_cli_umask(void *obj, uint32_t mask, uint32_t *out)
{
    char arg[16];
    snprintf(arg, sizeof arg, "%x", mask);
    return answer_num(obj, YXD_IOCTL2_UMASK, arg, TEXT_SIZE, 16, out);
}

int32_t yxd_cli_get_crc32(void *obj, const char *path, uint32_t *out)
{
    return path ? answer_num(obj, YXD_IOCTL2_GET_CRC32, path, 64, 16, out) : -1;
}

// ---- S.M.A.R.T. and shell commands ----

namespace
{

int32_t smctl(void *obj, const char *fmt, const char *a, const char *b, char *out, int32_t size)
{
    yxd_cli *cli = session_of(obj);
    if (!cli) return -1;
    std::vector<char> text(32768);
    // Device names are cut to 4095 characters.
    std::string dev = b ? std::string(b).substr(0, 4095) : std::string();
    std::string first = a ? std::string(a).substr(0, 4095) : std::string();
    snprintf(text.data(), text.size(), fmt, first.c_str(), dev.c_str());
    return answer_bin(obj, YXD_IOCTL2_SMCTL, text.data(), -1, out, size);
}

} // namespace

int32_t yxd_cli_smart_scan(void *obj, char *out, int32_t size)
{
    return answer_bin(obj, YXD_IOCTL2_SMCTL, "--scan", -1, out, size);
}

int32_t yxd_cli_smart_info(void *obj, const char *dev, char *out, int32_t size)
{
    return smctl(obj, "--smart=on -j -a %s%s", dev, "", out, size);
}

int32_t yxd_cli_smart_test(void *obj, const char *dev, const char *kind, char *out, int32_t size)
{
    return smctl(obj, "-t force -t %s %s", kind, dev, out, size);
}

int32_t yxd_cli_smart_abort(void *obj, const char *dev, char *out, int32_t size)
{
    return smctl(obj, "-X %s%s", dev, "", out, size);
}

int32_t yxd_cli_run_shell_cmd(void *obj, const char *cmd, char *out, int32_t size)
{
    return cmd ? answer_bin(obj, YXD_IOCTL2_RUN_SHELL_CMD, cmd, -1, out, size) : -1;
}

// ---- remote hashing, counting and chained I/O ----

int32_t yxd_cli_hash_init(yxd_cli_handle *h, uint32_t algos, uint32_t block_size, uint8_t flag,
                          const char *state)
{
    yxd_cli *cli = session_of(h);
    if (!cli || !yxd_cli_ver_gate(cli, "1.5.9")) return -1;
    if (algos >= 1024 && !yxd_cli_ver_gate(cli, "1.6.3")) return -1;
    std::string arg = fmt_arg(cli, "%llx\t%u\t%u\t%u\t%s", static_cast<unsigned long long>(h->fd),
                              algos, block_size, flag, state ? state : "");
    return arg.empty()
               ? -1
               : yxd_cli_ioctl2(h, YXD_IOCTL2_QHASH_INIT, arg.c_str(), -1, nullptr, 0, nullptr);
}

int32_t yxd_cli_hash_cal(yxd_cli_handle *h, int64_t offset, uint32_t len, char *out, int32_t size)
{
    yxd_cli *cli = session_of(h);
    if (!cli) return -1;
    std::string arg = fmt_arg(cli, "%lld\t%u", static_cast<long long>(offset), len);
    return arg.empty() ? -1 : answer_bin(h, YXD_IOCTL2_QHASH_CAL, arg.c_str(), -1, out, size);
}

int32_t yxd_cli_hash_get(yxd_cli_handle *h, uint32_t index, char *out, int32_t size)
{
    char arg[16];
    snprintf(arg, sizeof arg, "%u", index);
    return answer_bin(h, YXD_IOCTL2_QHASH_GET, arg, -1, out, size);
}

int32_t yxd_cli_hash_get2(yxd_cli_handle *h, char *out, int32_t size)
{
    yxd_cli *cli = session_of(h);
    if (!cli || !yxd_cli_ver_gate(cli, "1.6.8")) return -1;
    if (!out) return 0;
    return answer_bin(h, YXD_IOCTL2_QHASH_GET2, nullptr, 0, out, size);
}

int32_t yxd_cli_get_caps(yxd_cli_handle *h, uint64_t *out)
{
    yxd_cli *cli = session_of(h);
    if (!cli || !out) return -1;
    if (str_ver_cmp(cli->ver, "1.6.3") < 0) {
        *out = 1023;
        return 0;
    }
    return answer_num(h, YXD_IOCTL2_GET_CAPS, nullptr, 256, 16, out);
}

int32_t yxd_cli_bcount_init(yxd_cli_handle *h, int32_t unused, uint32_t read_size, uint8_t flag,
                            const char *state)
{
    yxd_cli *cli = session_of(h);
    if (!cli || !yxd_cli_ver_gate(cli, "1.6.2")) return -1;
    std::string arg = fmt_arg(cli, "%llx\t%d\t%u\t%d\t%s", static_cast<unsigned long long>(h->fd),
                              unused, read_size, flag, state ? state : "");
    return arg.empty()
               ? -1
               : yxd_cli_ioctl2(h, YXD_IOCTL2_BCOUNT_INIT, arg.c_str(), -1, nullptr, 0, nullptr);
}

int32_t yxd_cli_bcount_cal(yxd_cli_handle *h, int64_t offset, uint32_t len, char *out, int32_t size)
{
    yxd_cli *cli = session_of(h);
    if (!cli) return -1;
    std::string arg = fmt_arg(cli, "%lld\t%u", static_cast<long long>(offset), len);
    return arg.empty() ? -1 : answer_bin(h, YXD_IOCTL2_BCOUNT_CAL, arg.c_str(), -1, out, size);
}

int32_t yxd_cli_chain_read(yxd_cli_handle *h, const void *req, int32_t len, void *out, int32_t size)
{
    return answer_bin(h, YXD_IOCTL2_CHAIN_READ, req, len, out, size);
}

int32_t yxd_cli_chain_write(yxd_cli_handle *h, const void *req, int32_t len, void *out,
                            int32_t size)
{
    return answer_bin(h, YXD_IOCTL2_CHAIN_WRITE, req, len, out, size);
}

int32_t yxd_cli_vss_mount(void *obj, const char *text, char out[4096])
{
    yxd_cli *cli = session_of(obj);
    if (!cli || !text || !yxd_cli_ver_gate(cli, "1.6.7")) return -1;
    return answer_text(obj, YXD_IOCTL2_VSS_MOUNT, text, out, 4096) < 0 ? -1 : 0;
}

int32_t yxd_cli_ioctl2_10112(void *obj)
{
    return yxd_cli_ioctl2(obj, YXD_IOCTL2_10112, nullptr, 0, nullptr, 0, nullptr);
}

int32_t yxd_cli_allow_set_readonly(void *obj, int32_t *out)
{
    yxd_cli *cli = session_of(obj);
    if (!cli || !out) return -1;
    *out = 0;
    if (str_ver_cmp(cli->ver, "1.6.1") < 0) return 0;
    char text[TEXT_SIZE];
    if (answer_text(obj, YXD_IOCTL2_CONF_GET, nullptr, text, sizeof text) < 0) return -1;
    std::string v;
    *out = conf_value(text, "allow_set_readonly", &v) && v.substr(0, 31) == "1";
    return 0;
}
