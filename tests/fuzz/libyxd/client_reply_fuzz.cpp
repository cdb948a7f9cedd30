// The protocol client against a server that answers with the fuzzer's
// bytes: the connection is one end of a socket pair whose other end already
// holds every reply of the run and then ends. The replies are well-formed
// frames with fields named as the client reads them (values, types and
// counts from the input) or raw bytes; a first byte chooses whether a
// sound login and connect come first, so that the calls after it are
// reached. The client runs connect, then opens, reads, raw reads, writes,
// listings, stat calls and ioctl2 answers, and must end each one with a
// result, writing nothing past its buffers. A session may turn its resume
// on: when the replies run out, it reconnects, and each new connection
// carries a login and answers to the resume's steps (stop, run status, last
// request index near the client's own count, attach) from the input, then
// further replies.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "../libpal/fuzz_check.h"
#include "../libpal/fuzz_common.h"
#include "libnet/net_conn.h"
#include "libpal/basic/clock.h"
#include "libpal/memory/unique.h"
#include "libpack/msg/blobmsg.h"
#include "libyxd/client/qd_client.h"

namespace
{

// Field names the client reads from replies.
const char *const NAMES[] = {
    "errno",        "errno_str",      "ver",          "cert",           "os_type",
    "info",         "fd",             "len",          "flags",          "data",
    "offset",       "type",           "sector_bytes", "attrib_mode",    "uid",
    "gid",          "time_access",    "time_write",   "time_create",    "time_access_ns",
    "time_write_ns", "time_create_ns", "st_nlink",    "st_dev",         "st_rdev",
    "st_ino",       "st_blksize",     "st_blocks",    "f_flags",        "f_namelen",
    "f_bavail",     "f_bfree",        "f_blocks",     "fs_name",        "vol_name",
};
// Texts that mean something to the client.
const char *const TEXTS[] = {
    "ver=[1.8.16.2]\nplat=[linux]\nlog_file=[/var/log/yxd.log]\nallow_shell=[1]\n",
    "ver=[1.6.2]\nplat=[windows]\n",
    "ver=[1.5.2]\n",
    "0123456789abcdef",
    "name\t1\t2\t3\nother\t4\t5\t6\n",
    "1\t2\t3\t4\t5\t6\t7\t8\t9\t10\t11",
    "ffffffff",
    "18446744073709551616",
    "-1",
    "unsupported",
};
const int32_t TYPES[] = {BLOBMSG_TYPE_INT32, BLOBMSG_TYPE_INT64, BLOBMSG_TYPE_STRING,
                         BLOBMSG_TYPE_BINARY, BLOBMSG_TYPE_INT16, BLOBMSG_TYPE_TABLE};

// One frame: "YX", the version byte, 0xff, then the message.
void add_frame(std::string *out, uint8_t vbyte, blob_buf *b)
{
    out->append("YX");
    out->push_back(static_cast<char>(vbyte));
    out->push_back(static_cast<char>(0xff));
    out->append(reinterpret_cast<const char *>(blob_buffer_root(b)), blob_buffer_len(b));
}

// errno and errno_str, then what add() puts in.
template <typename F> void add_reply(std::string *out, uint8_t vbyte, uint32_t eno, F add)
{
    blob_buf b{};
    if (blob_buffer_reset(&b, BLOBMSG_TYPE_TABLE) == 0 && blobmsg_add_u32(&b, "errno", eno) == 0 &&
        blobmsg_add_string(&b, "errno_str", eno ? "Wrong user or password" : "") == 0) {
        add(&b);
        add_frame(out, vbyte, &b);
    }
    blob_buffer_release(&b);
}

// The replies of a sound login: probe refused, challenge, login.
void sound_login(std::string *out)
{
    const uint8_t v = 2;
    add_reply(out, v, YXD_LOGIN_REFUSED, [](blob_buf *) {});
    add_reply(out, v, 0, [](blob_buf *b) {
        blobmsg_add_u32(b, "ver", 1);
        blobmsg_add_string(b, "cert", "0123456789abcdef");
    });
    add_reply(out, v, 0, [](blob_buf *b) { blobmsg_add_u32(b, "os_type", 1); });
}

// An ioctl2 answer of text.
void add_answer(std::string *out, const std::string &text)
{
    add_reply(out, 2, 0, [&](blob_buf *b) {
        blobmsg_put_field(b, BLOBMSG_TYPE_BINARY, "data", text.data(), text.size());
    });
}

// The replies of a sound connect: login, info, codec, settings and three
// pings.
void sound_connect(std::string *out, FuzzedDataProvider &fdp)
{
    const uint8_t v = 2;
    sound_login(out);
    const char *info = TEXTS[fdp.ConsumeIntegralInRange<size_t>(0, 2)];
    add_reply(out, v, 0, [&](blob_buf *b) { blobmsg_add_string(b, "info", info); });
    for (int i = 0; i < 5; i++)
        add_reply(out, v, 0, [](blob_buf *) {});
}

// One reply from the input.
void fuzzed_reply(std::string *out, FuzzedDataProvider &fdp)
{
    uint8_t kind = fdp.ConsumeIntegralInRange<uint8_t>(0, 9);
    if (kind == 9) {
        out->append(fdp.ConsumeRandomLengthString(256));
        return;
    }
    uint8_t vbyte = fdp.ConsumeBool() ? 2 : fdp.ConsumeIntegral<uint8_t>();
    blob_buf b{};
    if (blob_buffer_reset(&b, BLOBMSG_TYPE_TABLE) < 0) return;
    int fields = fdp.ConsumeIntegralInRange<int>(0, 8);
    if (kind < 6) {
        // A usual head first.
        blobmsg_add_u32(&b, "errno", kind < 5 ? 0 : fdp.ConsumeIntegral<uint32_t>());
        blobmsg_add_string(&b, "errno_str", "");
    }
    for (int i = 0; i < fields; i++) {
        const char *name = fdp.PickValueInArray(NAMES);
        int32_t type = fdp.PickValueInArray(TYPES);
        std::string val;
        switch (type) {
        case BLOBMSG_TYPE_INT32: {
            uint32_t x = __builtin_bswap32(fdp.ConsumeIntegral<uint32_t>());
            val.assign(reinterpret_cast<char *>(&x), 4);
            break;
        }
        case BLOBMSG_TYPE_INT64: {
            uint64_t x = __builtin_bswap64(fdp.ConsumeIntegral<uint64_t>());
            val.assign(reinterpret_cast<char *>(&x), 8);
            break;
        }
        case BLOBMSG_TYPE_INT16: {
            uint16_t x = fdp.ConsumeIntegral<uint16_t>();
            val.assign(reinterpret_cast<char *>(&x), 2);
            break;
        }
        case BLOBMSG_TYPE_STRING:
            // Mostly terminated, as the server sends them; not always.
            val = fdp.ConsumeBool() ? std::string(fdp.PickValueInArray(TEXTS))
                                    : fdp.ConsumeRandomLengthString(512);
            if (fdp.ConsumeBool()) val.push_back('\0');
            break;
        default:
            val = fdp.ConsumeRandomLengthString(fdp.ConsumeBool() ? 64 : 8192);
            break;
        }
        blobmsg_put_field(&b, type, name, val.data(), val.size());
    }
    add_frame(out, vbyte, &b);
    if (kind == 8 && out->size() > 8) {
        // A frame cut short, or with a length it does not hold.
        size_t cut = fdp.ConsumeIntegralInRange<size_t>(0, 8);
        out->resize(out->size() - cut);
    }
    blob_buffer_release(&b);
}

// What the server side sends on the first connection, and its end of the
// pair; the input and session that later connections are made from.
std::string g_stream;
os_unique_fd g_peer;
FuzzedDataProvider *g_fdp = nullptr;
yxd_cli *g_cli = nullptr;
int g_conns = 0;

// A later connection: the session's reconnect, then the resume's steps.
std::string reconnect_stream()
{
    std::string out;
    FuzzedDataProvider &fdp = *g_fdp;
    if (!fdp.remaining_bytes()) return out;
    uint8_t kind = fdp.ConsumeIntegralInRange<uint8_t>(0, 3);
    if (kind == 0) return out; // the server is gone
    sound_login(&out);
    if (kind >= 2 && g_cli) {
        // Stop, run status, then the last request index the server saw: the
        // client's count, one behind it, or any.
        add_answer(&out, "");
        add_answer(&out, fdp.ConsumeBool() ? "0" : fdp.ConsumeRandomLengthString(8));
        uint64_t n = g_cli->cmd_send_count;
        switch (fdp.ConsumeIntegralInRange<int>(0, 2)) {
        case 0:
            add_answer(&out, std::to_string(n));
            break;
        case 1:
            add_answer(&out, std::to_string(n - 1));
            break;
        default:
            add_answer(&out, fdp.ConsumeRandomLengthString(24));
            break;
        }
        if (kind == 3) add_answer(&out, ""); // the attach
    }
    while (out.size() < 200000 && fdp.remaining_bytes() > 4 && fdp.ConsumeBool()) {
        if (fdp.ConsumeBool())
            add_answer(&out, std::to_string(g_cli ? g_cli->cmd_send_count : 0));
        else
            fuzzed_reply(&out, fdp);
    }
    return out;
}

void drain_peer()
{
    char buf[65536];
    while (g_peer && read(g_peer.get(), buf, sizeof buf) > 0) {
    }
}

int32_t pair_opener(net_conn *nc, const char *, sock_tcp_opts *, errp *e)
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        ERRP_SET(e, VERR_TIMEOUT, "no connection");
        return -1;
    }
    int big = 1 << 20;
    setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    setsockopt(sv[0], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    fcntl(sv[1], F_SETFL, O_NONBLOCK);
    if (g_conns++) g_stream = reconnect_stream();
    // As much of the stream as the pair holds; then the server has ended.
    size_t done = 0;
    while (done < g_stream.size()) {
        ssize_t w = write(sv[1], g_stream.data() + done, g_stream.size() - done);
        if (w <= 0) break;
        done += static_cast<size_t>(w);
    }
    g_stream.clear();
    shutdown(sv[1], SHUT_WR);
    g_peer.reset(sv[1]);
    nc->type = NET_SOCK_TYPE;
    nc->handle = static_cast<intptr_t>(sv[0]) + 1; // a socket handle is its descriptor + 1
    return 0;
}

// A clock that only sleeps move: the connect's round-trip probe waits
// between its pings, which would bound the runs per second.
uint64_t g_clock_us = 1;
uint64_t clock_now_us()
{
    return g_clock_us;
}
void clock_sleep_us(uint64_t us)
{
    g_clock_us += us;
}
const pl_clock_source CLOCK = {clock_now_us, nullptr, clock_sleep_us};

void setup()
{
    static bool done = false;
    if (done) return;
    done = true;
    fuzz_quiet_log();
    pl_clock_set_source(&CLOCK);
    yxd_cli_init();
    yxd_cli_set_opener(pair_opener);
}

// The calls, each bounded and small.
void run_calls(yxd_cli *cli, FuzzedDataProvider &fdp)
{
    yxd_cli_handle *h = nullptr;
    std::vector<uint8_t> buf(16384), canary(64, 0xa5);
    for (int i = 0; i < 16 && fdp.remaining_bytes(); i++) {
        size_t len = fdp.ConsumeIntegralInRange<size_t>(0, 8192);
        int64_t off = fdp.ConsumeBool() ? -1 : fdp.ConsumeIntegralInRange<int64_t>(0, 1 << 30);
        switch (fdp.ConsumeIntegralInRange<int>(0, 13)) {
        case 0:
            if (!h) h = yxd_cli_open(cli, "/f", fdp.ConsumeBool() ? 1 : 0x8 | 0x4);
            break;
        case 1:
            if (h) yxd_cli_read(h, buf.data(), len, off);
            break;
        case 2:
            if (h) {
                uint32_t packed = 0;
                size_t cap = fdp.ConsumeIntegralInRange<size_t>(0, buf.size());
                int64_t r = yxd_cli_read_raw(h, buf.data(), cap, len, &packed, off);
                FUZZ_CHECK(r < 0 || (static_cast<size_t>(r) <= len && packed <= cap));
            }
            break;
        case 3:
            if (h) {
                int64_t r = yxd_cli_write(h, buf.data(), len, off);
                FUZZ_CHECK(r <= static_cast<int64_t>(len));
            }
            break;
        case 4:
            if (yxd_cli_dir *d = yxd_cli_opendir_simple(cli, "/d")) {
                for (int k = 0; k < 8 && yxd_cli_readdir(d); k++) {
                }
                yxd_cli_closedir(d);
            }
            break;
        case 5: {
            os_file_stat st{};
            if (fdp.ConsumeBool())
                yxd_cli_stat(cli, "/f", &st);
            else
                yxd_cli_lstat(cli, "/f", &st);
            break;
        }
        case 6:
            if (h) {
                os_file_stat st{};
                yxd_cli_fstat(h, &st);
            }
            break;
        case 7: {
            yxd_cli_statfs_info vi{};
            yxd_cli_statfs(cli, "/", &vi);
            break;
        }
        case 8: {
            uint64_t v[11];
            yxd_cli_statvfs(cli, "/", v);
            uint32_t mask = 0;
            yxd_cli_umask(cli, 022, &mask);
            break;
        }
        case 9:
            if (h) {
                uint64_t caps = 0;
                yxd_cli_get_caps(h, &caps);
            }
            break;
        case 10: {
            uint32_t crc = 0;
            yxd_cli_get_crc32(cli, "/f", &crc);
            char text[64];
            memcpy(buf.data() + sizeof text, canary.data(), canary.size());
            yxd_cli_readlink(cli, "/l", reinterpret_cast<char *>(buf.data()), sizeof text);
            FUZZ_CHECK(memcmp(buf.data() + sizeof text, canary.data(), canary.size()) == 0);
            break;
        }
        case 11: {
            os_dirent de{};
            yxd_cli_file_ldirent(cli, "/f", 0, &de);
            break;
        }
        case 12: {
            char info[512];
            yxd_cli_info(cli, info, sizeof info);
            break;
        }
        case 13:
            if (h) {
                yxd_cli_file_info fi{};
                yxd_cli_finfo(h, &fi);
                yxd_cli_seek(h, off < 0 ? 0 : off, 0);
            }
            break;
        }
        drain_peer();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    setup();
    FuzzedDataProvider fdp(data, size);
    g_stream.clear();
    g_fdp = &fdp;
    g_cli = nullptr;
    g_conns = 0;
    bool sound = fdp.ConsumeBool();
    std::string pack = fdp.ConsumeBool() ? "lz4" : "none";
    bool resume = sound && fdp.ConsumeBool();
    if (sound) sound_connect(&g_stream, fdp);
    if (resume) {
        // Free on exit off, then the session id.
        add_answer(&g_stream, "0");
        add_answer(&g_stream, fdp.ConsumeBool() ? "7" : fdp.ConsumeRandomLengthString(24));
    }
    while (g_stream.size() < 200000 && fdp.remaining_bytes() > 4 && fdp.ConsumeBool())
        fuzzed_reply(&g_stream, fdp);
    errp e{};
    yxd_cli *cli =
        yxd_cli_connect_default(("yxp://admin:pw@127.0.0.1:1/?pack=" + pack).c_str(), &e);
    drain_peer();
    g_cli = cli;
    if (cli && resume) yxd_cli_enable_resume(cli);
    if (cli) {
        run_calls(cli, fdp);
        yxd_cli_exit(cli);
    }
    drain_peer();
    g_peer.reset();
    g_cli = nullptr;
    g_fdp = nullptr;
    return 0;
}
