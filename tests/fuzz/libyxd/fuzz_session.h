// What the server's fuzz targets share: a private folder, accounts held to
// it by their rules, a logged-in session over the memory connection, a
// request handed to it, and the check that every reply is a whole frame.
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "../libpal/fuzz_check.h"
#include "../libpal/fuzz_common.h"
#include "libnet/net_conn.h"
#include "libpack/msg/blobmsg.h"
#include "libyxd/server/qd_check.h"
#include "libyxd/server/qd_conf.h"
#include "libyxd/server/qd_ctx.h"
#include "libyxd/server/qd_ioctl2.h"
#include "libyxd/server/qd_server.h"
#include "libyxd/server/qd_vfile.h"

// Once per process: quiet logs and the server's tables. Returns a fresh
// folder /tmp/<prefix>XXXXXX, removed at exit unless keep.
inline std::string fuzz_yxd_setup(const char *prefix, bool keep = false)
{
    fuzz_quiet_log();
    libyxd_init();
    vf_init();
    std::string tpl = std::string("/tmp/") + prefix + "XXXXXX";
    FUZZ_CHECK(mkdtemp(tpl.data()));
    static std::vector<std::string> *dirs = nullptr;
    if (!keep) {
        if (!dirs) {
            dirs = new std::vector<std::string>;
            atexit([] {
                for (const std::string &d : *dirs) {
                    std::error_code ec;
                    std::filesystem::remove_all(d, ec);
                }
            });
        }
        dirs->push_back(tpl);
    }
    return tpl;
}

// File sizes stay small whatever a fill, write or truncate asks for.
inline void fuzz_limit_file_size()
{
    signal(SIGXFSZ, SIG_IGN);
    rlimit fl{1u << 20, 1u << 20};
    setrlimit(RLIMIT_FSIZE, &fl);
}

// An account held to dir (with its trailing "/") by its rules, deny the
// rules' deny list; it may write, and with shell and lsblk it has those
// rights too.
inline void fuzz_rights(user_rights *r, const std::string &dir, const char *deny = "",
                        bool shell = false, bool lsblk = false)
{
    r->rules = path_rules_new((dir + "/").c_str(), deny);
    r->write_enable = 1;
    r->shell_enable = shell ? 1 : 0;
    r->lsblk_enable = lsblk ? 1 : 0;
}

// A file beside the accounts' folder that no request may change: its
// bytes, mode and owner are checked after each input.
struct fuzz_outside {
    std::string path;
    void make(const std::string &root)
    {
        path = root + "/outside";
        FILE *o = fopen(path.c_str(), "w");
        FUZZ_CHECK(o);
        fputs("outside", o);
        fclose(o);
        chmod(path.c_str(), 0644);
    }
    void check() const
    {
        struct stat st;
        FUZZ_CHECK(lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 7 &&
                   (st.st_mode & 07777) == 0644 && st.st_uid == geteuid());
    }
};

// A logged-in session of the given account over the memory connection.
// stop: a stop request from the start, so waits (locks, rates) end at once.
struct fuzz_session {
    qd_ctx *ctx = nullptr;
    net_mem *m = nullptr;

    fuzz_session(user_rights *rights, const char *codec = "none", bool stop = false)
    {
        ctx = qd_ctx_new();
        FUZZ_CHECK(ctx);
        m = net_mem_new();
        FUZZ_CHECK(m);
        ctx->nc.type = NET_MEM_TYPE;
        ctx->nc.handle = reinterpret_cast<intptr_t>(m);
        ctx->nc.req_stop = stop ? 1 : 0;
        ctx->conf = &g_qd_conf;
        ctx->rights = rights;
        ctx->authed = true;
        strcpy(ctx->ip, "127.0.0.1");
        strcpy(ctx->user, "admin");
        strcpy(ctx->pack.name, codec);
        FUZZ_CHECK(zcomp_open_ex(&ctx->pack) == 0);
    }
    ~fuzz_session()
    {
        ctx->nc.handle = 0;
        net_mem_free(m);
        qd_ctx_free(ctx);
    }
    fuzz_session(const fuzz_session &) = delete;
    fuzz_session &operator=(const fuzz_session &) = delete;

    // The message of one request in the receive buffer, for a handler
    // called directly.
    void put(const void *msg, size_t len)
    {
        if (len + 8 > ctx->recv_cap) return;
        memcpy(ctx->recv_buf, msg, len);
        size_t padded = (len + 3) & ~size_t(3);
        memset(ctx->recv_buf + len, 0, padded - len);
        ctx->recv_len = padded < 4 ? 4 : padded;
    }
    void put(blob_buf *b) { put(blob_buffer_root(b), blob_buffer_len(b)); }

    // A whole request frame written to the connection, for
    // srv_recv_request and srv_dispatch.
    void send(uint8_t code, const void *body, size_t len)
    {
        uint8_t head[4] = {'Y', 'X', 1, code};
        net_mem_write(m, head, 4);
        net_mem_write(m, body, len);
    }
    void send(uint8_t code, blob_buf *b) { send(code, blob_buffer_root(b), blob_buffer_len(b)); }

    // One ioctl2 request: text (a NUL is added) and answer size olen, run
    // on the session; its replies are checked.
    void ioctl2(int64_t fd, int32_t cmd, const std::string &text, int32_t olen)
    {
        blob_buf b{};
        FUZZ_CHECK(blob_buffer_reset(&b, BLOBMSG_TYPE_TABLE) == 0);
        blobmsg_add_u64(&b, "fd", static_cast<uint64_t>(fd));
        blobmsg_add_u32(&b, "cmd", static_cast<uint32_t>(cmd));
        std::string data = text + '\0';
        blobmsg_put_field(&b, BLOBMSG_TYPE_BINARY, "data", data.data(), data.size());
        blobmsg_add_u32(&b, "olen", static_cast<uint32_t>(olen));
        put(&b);
        blob_buffer_release(&b);
        srv_ioctl2(ctx);
        check_replies();
    }

    // Reads all that came back: whole reply frames, each carrying the
    // length of the bytes that follow it.
    void check_replies()
    {
        FUZZ_CHECK(!ctx->send_failed);
        std::vector<uint8_t> out(1 << 16);
        std::vector<uint8_t> all;
        int32_t n;
        while ((n = net_mem_read(m, out.data(), out.size())) > 0)
            all.insert(all.end(), out.begin(), out.begin() + n);
        size_t pos = 0;
        while (pos < all.size()) {
            FUZZ_CHECK(all.size() - pos >= 8);
            FUZZ_CHECK(all[pos] == 'Y' && all[pos + 1] == 'X' && all[pos + 2] == 2 &&
                       all[pos + 3] == 0xff);
            uint32_t word = uint32_t(all[pos + 4]) << 24 | uint32_t(all[pos + 5]) << 16 |
                            uint32_t(all[pos + 6]) << 8 | all[pos + 7];
            size_t len = word & BLOB_ATTR_LEN_MASK;
            FUZZ_CHECK(len >= 4);
            size_t padded = (len + 3) & ~size_t(3);
            FUZZ_CHECK(all.size() - pos - 4 >= padded);
            pos += 4 + padded;
        }
    }
};
