// The benches' minimal file-RPC client (frames, named fields, replies), a
// server child ended by its pid, and what a run of the built yxd needs: its
// private configuration and a file of random bytes to serve.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <lz4.h>
#include <xxhash.h>

#include "bench_common.h"
#include "common/loopback.h"
#include "common/piped_child.h"
#include "libnet/net_conn.h"
#include "libyxd/proto/yxd_proto.h"

extern char **environ;

namespace yxd_bench
{

inline bool wait_port(int port)
{
    return bench_wait_port(port);
}

// A server child, ended by its pid: SIGTERM, then SIGKILL after 5 s.
struct server : piped_child {
    server(const std::vector<std::string> &args, const std::string &log) : piped_child(args, log)
    {
        grace_ms = 5000;
    }
};

// A file of size random bytes at path, read once so that it starts in the
// page cache.
inline void make_random_file(const std::string &path, uint64_t size)
{
    bench_sh("head -c " + std::to_string(size) + " /dev/urandom > " + path + " && cat " + path +
             " > /dev/null");
}

// The private configuration of the yxd under test, written to dir/yxd.ini:
// yxp on 127.0.0.1 at a free port, the account "bench" with a password of
// this run only, logins recorded in dir/login.log. tls holds the yxps lines
// (none listens by default), extra more lines of [yxd].
struct yxd_conf {
    int port = free_port();
    std::string pwd = "bench-" + std::to_string(getpid()) + "-" + std::to_string(time(nullptr));
    std::string ini;

    explicit yxd_conf(const std::string &dir, const std::string &extra = "",
                      const std::string &tls = "yxps_server_port=0\n")
        : ini(dir + "/yxd.ini")
    {
        std::ofstream(ini) << "[yxd]\nyxp_server_port=" << port << "\nyxp_server_addr=127.0.0.1\n"
                           << tls << "user=bench\npasswd=" << pwd << "\n"
                           << extra << "[login]\nlogin_file=" << dir << "/login.log\n";
    }
};

// ---- the minimal client ----

inline void put_u32(std::string &b, uint32_t v)
{
    v = htonl(v);
    b.append(reinterpret_cast<char *>(&v), 4);
}

// A named field: extended header, type, name, value, padding.
inline void field(std::string &b, int type, const std::string &name, const std::string &val)
{
    std::string h;
    uint16_t n = htons(static_cast<uint16_t>(name.size()));
    h.append(reinterpret_cast<char *>(&n), 2);
    h += name;
    h.resize((name.size() + 6) & ~size_t(3), '\0');
    uint32_t len = static_cast<uint32_t>(4 + h.size() + val.size());
    put_u32(b, 0x80000000u | uint32_t(type) << 24 | len);
    b += h;
    b += val;
    while (b.size() % 4)
        b += '\0';
}

inline std::string be32(uint32_t v)
{
    v = htonl(v);
    return std::string(reinterpret_cast<char *>(&v), 4);
}

inline std::string be64(uint64_t v)
{
    return be32(static_cast<uint32_t>(v >> 32)) + be32(static_cast<uint32_t>(v));
}

struct client {
    net_conn nc{};
    std::vector<uint8_t> buf;
    std::string req;

    bool open(int port, bool tls)
    {
        errp e;
        std::string url = std::string(tls ? "tcps://localhost:" : "tcp://127.0.0.1:") +
                          std::to_string(port) + "/?read_timeout=60";
        if (net_open3(&nc, url.c_str(), nullptr, &e) == 0) return true;
        fprintf(stderr, "%s: %s\n", url.c_str(), errp_str(&e));
        return false;
    }
    ~client() { net_close(&nc); }
    bool send(int code, const std::string &fields)
    {
        req.assign("YX\x01", 3);
        req += static_cast<char>(code);
        put_u32(req, static_cast<uint32_t>(4 + fields.size()) | 2u << 24);
        req += fields;
        return net_write(&nc, req.data(), req.size()) == static_cast<int32_t>(req.size());
    }
    // The reply message (root word first) in buf; its length or -1.
    int64_t recv()
    {
        uint8_t head[8];
        if (net_read(&nc, head, 8) != 8 || head[0] != 'Y' || head[1] != 'X') return -1;
        uint32_t w;
        memcpy(&w, head + 4, 4);
        size_t len = ntohl(w) & 0xFFFFFF;
        size_t padded = (len + 3) & ~size_t(3);
        if (buf.size() < padded) buf.resize(padded);
        memcpy(buf.data(), head + 4, 4);
        if (padded > 4 &&
            net_read(&nc, buf.data() + 4, padded - 4) != static_cast<int32_t>(padded - 4))
            return -1;
        return static_cast<int64_t>(padded);
    }
    // A read reply with plain data: the fields before "data" into buf, the
    // data itself hashed into st as it arrives, in pieces that stay in
    // cache. Its errno and "len" fields, or false.
    bool recv_plain(XXH3_state_t *st, int32_t *eno, int32_t *n)
    {
        // The head and the fields before the data (errno, errno_str of at
        // most 4096 bytes, len and flags) as far as the first receive brings
        // them, as the yxd client takes a reply in two reads.
        uint8_t head[8 + 252];
        int32_t got = net_read_min(&nc, head, 8, sizeof head);
        if (got < 8 || head[0] != 'Y' || head[1] != 'X') return false;
        uint32_t w;
        memcpy(&w, head + 4, 4);
        size_t len = ntohl(w) & 0xFFFFFF;
        size_t padded = (len + 3) & ~size_t(3);
        size_t first = std::min<size_t>(padded, 256);
        size_t came = static_cast<size_t>(got) - 4;
        // One request in flight: nothing follows the reply.
        if (came > padded) return false;
        if (buf.size() < (1 << 18)) buf.resize(1 << 18);
        memcpy(buf.data(), head + 4, came);
        if (came < first &&
            net_read(&nc, buf.data() + came, first - came) != static_cast<int32_t>(first - came))
            return false;
        if (came > first) first = came;
        size_t pos = 4, have = first;
        *eno = -99999;
        *n = -1;
        while (pos + 4 <= len) {
            if (pos + 8 > have) return false;
            memcpy(&w, buf.data() + pos, 4);
            size_t alen = ntohl(w) & 0xFFFFFF;
            uint16_t nl;
            memcpy(&nl, buf.data() + pos + 4, 2);
            nl = ntohs(nl);
            size_t hl = (nl + 6) & ~size_t(3);
            if (alen < 4 + hl || pos + 4 + hl > have) return false;
            std::string name(reinterpret_cast<char *>(buf.data() + pos + 6), nl);
            size_t vlen = alen - 4 - hl;
            const uint8_t *v = buf.data() + pos + 4 + hl;
            if (name == "data") {
                size_t in = std::min(vlen, have - (pos + 4 + hl));
                XXH3_64bits_update(st, v, in);
                size_t rest = padded - have; // data not yet read, and its padding
                size_t data_left = vlen - in;
                while (rest) {
                    size_t k = std::min<size_t>(rest, buf.size());
                    if (net_read(&nc, buf.data(), k) != static_cast<int32_t>(k)) return false;
                    size_t use = std::min(k, data_left);
                    XXH3_64bits_update(st, buf.data(), use);
                    data_left -= use;
                    rest -= k;
                }
                return *n == static_cast<int32_t>(vlen);
            }
            uint32_t x = 0;
            if (vlen == 4) {
                memcpy(&x, v, 4);
                x = ntohl(x);
            }
            if (name == "errno") *eno = static_cast<int32_t>(x);
            if (name == "len") *n = static_cast<int32_t>(x);
            pos += (alen + 3) & ~size_t(3);
            if (pos > have && have < padded) return false;
        }
        return false;
    }
    // The value of a named field of the last reply.
    const uint8_t *get(const char *name, size_t *vlen)
    {
        uint32_t w;
        memcpy(&w, buf.data(), 4);
        size_t end = ntohl(w) & 0xFFFFFF, pos = 4;
        while (pos + 4 <= end) {
            memcpy(&w, buf.data() + pos, 4);
            size_t alen = ntohl(w) & 0xFFFFFF;
            if (alen < 4) break;
            uint16_t n;
            memcpy(&n, buf.data() + pos + 4, 2);
            n = ntohs(n);
            size_t hl = (n + 6) & ~size_t(3);
            if (strlen(name) == n && memcmp(buf.data() + pos + 6, name, n) == 0) {
                *vlen = alen - 4 - hl;
                return buf.data() + pos + 4 + hl;
            }
            pos += (alen + 3) & ~size_t(3);
        }
        return nullptr;
    }
    int32_t get_i32(const char *name)
    {
        size_t l;
        const uint8_t *v = get(name, &l);
        if (!v || l != 4) return -99999;
        uint32_t x;
        memcpy(&x, v, 4);
        return static_cast<int32_t>(ntohl(x));
    }
    int64_t get_i64(const char *name)
    {
        size_t l;
        const uint8_t *v = get(name, &l);
        if (!v || l != 8) return -1;
        uint32_t hi, lo;
        memcpy(&hi, v, 4);
        memcpy(&lo, v + 4, 4);
        return static_cast<int64_t>(uint64_t(ntohl(hi)) << 32 | ntohl(lo));
    }
};

// One ioctl2 request; its errno, the answer in *data.
inline int32_t ioctl2(client &c, int64_t fd, int32_t cmd, const std::string &text, int32_t olen,
                      std::string *data)
{
    std::string f;
    field(f, 5, "fd", be64(static_cast<uint64_t>(fd)));
    field(f, 6, "cmd", be32(static_cast<uint32_t>(cmd)));
    field(f, 3, "data", text + std::string(1, '\0'));
    field(f, 6, "olen", be32(static_cast<uint32_t>(olen)));
    if (!c.send(YXD_REQ_IOCTL2, f) || c.recv() < 0) return -99999;
    size_t l = 0;
    const uint8_t *d = c.get("data", &l);
    if (data) data->assign(d ? reinterpret_cast<const char *>(d) : "", d ? l : 0);
    return c.get_i32("errno");
}

// Logs in as user; true on success.
inline bool login(client &c, const std::string &user, const std::string &pwd)
{
    std::string f;
    field(f, 4, "user", user + std::string(1, '\0'));
    field(f, 4, "passwd", pwd + std::string(1, '\0'));
    return c.send(YXD_REQ_INIT, f) && c.recv() >= 0 && c.get_i32("errno") == 0;
}

// Logs in on c's connection and selects the codec ("none" or "lz4"). True
// when both succeeded.
inline bool login_codec(client &c, const char *codec, const std::string &user,
                        const std::string &pwd)
{
    if (!login(c, user, pwd)) return false;
    std::string f;
    field(f, 5, "fd", be64(0));
    field(f, 6, "cmd", be32(YXD_IOCTL_PACK));
    field(f, 6, "len", be32(0));
    field(f, 3, "data", std::string(codec) + std::string(1, '\0'));
    return c.send(YXD_REQ_IOCTL, f) && c.recv() >= 0 && c.get_i32("errno") == 0;
}

// Connects, logs in and selects the codec. True when all succeeded.
inline bool yxd_login(client &c, int port, bool tls, const char *codec, const std::string &user,
                      const std::string &pwd)
{
    return c.open(port, tls) && login_codec(c, codec, user, pwd);
}

// Counts the entry lines ("D " or "F ") of one answer of a listing walk
// into *lines; tail keeps the last bytes seen. True once the walk's end
// record ("\r" behind the "X" record) has come.
inline bool walk_answer(const std::string &d, int64_t *lines, std::string *tail)
{
    for (size_t p = 0; p < d.size();) {
        // Records and lines are whole blocks; an entry line begins "D " or "F ".
        if ((d[p] == 'D' || d[p] == 'F') && p + 1 < d.size() && d[p + 1] == ' ') ++*lines;
        size_t nl = d.find_first_of("\n\r", p);
        if (nl == std::string::npos) break;
        p = nl + 1;
    }
    *tail = (*tail + d).substr(tail->size() + d.size() > 8 ? tail->size() + d.size() - 8 : 0);
    return tail->size() >= 2 && tail->compare(tail->size() - 2, 2, "\r\r") == 0;
}

// Lists dir with "opendir2" (pattern; "" for every entry) and "readdir2"
// batches of len bytes on a session logged in with codec ("none" or
// "lz4"); seconds, or -1. *entries gets the entry lines read ("." and ".."
// included); *eno (when given) the errno of a refused open.
inline double yxd_list(client &c, const std::string &dir, int32_t len, uint64_t *entries,
                       const std::string &pattern = "", const char *codec = "lz4",
                       int32_t *eno = nullptr)
{
    std::vector<char> text(static_cast<size_t>(len));
    const bool lz4 = strcmp(codec, "lz4") == 0;
    *entries = 0;
    auto t0 = std::chrono::steady_clock::now();
    std::string f;
    field(f, 4, "path", dir + std::string(1, '\0'));
    field(f, 4, "pattern", pattern + std::string(1, '\0'));
    field(f, 6, "flag", be32(0));
    if (!c.send(YXD_REQ_OPENDIR2, f) || c.recv() < 0) return -1;
    if (eno) *eno = c.get_i32("errno");
    if (c.get_i32("errno") != 0) return -1;
    int64_t fd = c.get_i64("fd");
    f.clear();
    field(f, 5, "fd", be64(static_cast<uint64_t>(fd)));
    field(f, 6, "len", be32(static_cast<uint32_t>(len)));
    for (bool end = false; !end;) {
        if (!c.send(YXD_REQ_READDIR2, f) || c.recv() < 0 || c.get_i32("errno") != 0) return -1;
        int32_t n = c.get_i32("len");
        size_t dl;
        const uint8_t *d = c.get("data", &dl);
        if (n < 2 || !d || n > len) return -1;
        if (lz4 ? LZ4_decompress_safe(reinterpret_cast<const char *>(d), text.data(),
                                      static_cast<int>(dl), n) != n
                : dl != static_cast<size_t>(n))
            return -1;
        if (!lz4) memcpy(text.data(), d, dl);
        // Entry lines, then an empty line at the end of the directory.
        const char *p = text.data(), *e = text.data() + n - 1;
        while (p < e) {
            const char *nl = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(e - p)));
            if (!nl) return -1;
            if (nl == p) {
                end = true;
                break;
            }
            ++*entries;
            p = nl + 1;
        }
    }
    f.clear();
    field(f, 5, "fd", be64(static_cast<uint64_t>(fd)));
    if (!c.send(YXD_REQ_CLOSEDIR, f) || c.recv() < 0) return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

} // namespace yxd_bench
