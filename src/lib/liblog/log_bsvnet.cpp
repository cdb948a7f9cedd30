// The UDP record sender: binary log records, as network packets, to a
// collector. The thread "bsvnet" resolves the collector and opens the
// socket, so that no log call waits for name resolution; the first packet
// logged meanwhile is kept and sent once the socket is open.
#undef LOG_TAG
#define LOG_TAG "bsv"

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <strings.h>

#include "libbsv/bsv_log.h"
#include "libbsv/bsv_net.h"
#include "liblog/log_ctx.h"
#include "libpal/memory/mem.h"
#include "libpal/network/socket.h"
#include "libpal/os/os_thread.h"
#include "libpal/string/str_safe.h"
#include "libpal/utils/url.h"

constexpr size_t PENDING_MAX = 8192;
constexpr int32_t BSV_UDP_PORT_DEFAULT = 514;

// Shared by the context and the thread "bsvnet"; the last of the two to let
// go frees it.
struct log_bsv_sender {
    std::mutex mu; // socket, pending packet, starting, closed
    char target[LOG_TARGET_MAX];
    char host[LOG_TARGET_MAX];
    int32_t port = BSV_UDP_PORT_DEFAULT;
    os_socket sock = 0;
    bool starting = true;
    bool closed = false;
    uint8_t pending[PENDING_MAX];
    uint32_t pending_len = 0;
    int32_t pending_level = 0;
    std::atomic<int32_t> refs{1};
};

namespace
{

std::atomic<int32_t> live_threads{0};

void release(log_bsv_sender *s)
{
    if (s->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    if (s->sock) os_udp_close(s->sock);
    s->~log_bsv_sender();
    os_free(s);
}

void *bsvnet_main(void *arg)
{
    auto *s = static_cast<log_bsv_sender *>(arg);
    os_socket sock = os_udp_open(s->host, s->port);
    {
        std::lock_guard<std::mutex> g(s->mu);
        s->starting = false;
        if (s->closed) {
            if (sock) os_udp_close(sock);
        } else {
            s->sock = sock;
            if (sock && s->pending_len) os_udp_send(sock, s->pending, s->pending_len);
        }
        s->pending_len = 0;
    }
    release(s);
    live_threads.fetch_sub(1);
    return nullptr;
}

// Called by the record layer for each packet.
void sender_send(void *sender, const uint8_t *pkt, uint32_t len, int32_t level_word)
{
    auto *s = static_cast<log_bsv_sender *>(sender);
    if (!pkt || !len) return;
    std::lock_guard<std::mutex> g(s->mu);
    if (s->closed) return;
    if (s->starting) {
        if (s->pending_len == 0 && len <= sizeof s->pending) {
            memcpy(s->pending, pkt, len);
            s->pending_len = len;
            s->pending_level = level_word;
        }
        return;
    }
    if (s->sock) os_udp_send(s->sock, pkt, len);
}

} // namespace

int32_t log_bsv_udp_open(log2_ctx *ctx, const char *target)
{
    if (!target) return -1;
    char work[URL_BUF_SIZE];
    pl_url u;
    if (url_parse(&u, work, sizeof work, target) != 0 || !u.host || !u.host[0] ||
        strlen(u.host) >= LOG_TARGET_MAX ||
        (strcasecmp(u.proto, "udp") != 0 && strcasecmp(u.proto, "udps") != 0))
        return -2;
    void *mem = os_malloc(sizeof(log_bsv_sender));
    if (!mem) return -1;
    auto *s = new (mem) log_bsv_sender();
    str_safecopy_trunc(s->target, sizeof s->target, target);
    str_safecopy(s->host, sizeof s->host, u.host);
    if (u.port) s->port = u.port;
    log_bsv_udp_close(ctx);
    if (strcasecmp(u.proto, "udps") == 0) bsv_net_set_encrypt(true);
    s->refs.store(2);
    live_threads.fetch_add(1);
    os_thread *t = os_thread_init("bsvnet", bsvnet_main, s, 0);
    if (!t) {
        live_threads.fetch_sub(1);
        s->refs.store(1);
        release(s);
        return -1;
    }
    os_thread_free(t);
    ctx->udp = s;
    bsv_set_udp_sender(sender_send, s);
    return 0;
}

void log_bsv_udp_close(log2_ctx *ctx)
{
    log_bsv_sender *s = ctx->udp;
    if (!s) return;
    ctx->udp = nullptr;
    bsv_clear_udp_sender(s); // no packet reaches it once this returns
    {
        std::lock_guard<std::mutex> g(s->mu);
        s->closed = true;
        if (s->sock) {
            os_udp_close(s->sock);
            s->sock = 0;
        }
    }
    release(s); // a thread still resolving frees it when it ends
}

const char *log_bsv_udp_target(log2_ctx *ctx)
{
    return ctx->udp ? ctx->udp->target : "";
}

bool log_bsv_udp_ready(log2_ctx *ctx)
{
    log_ctx_lock g(ctx);
    log_bsv_sender *s = ctx->udp;
    if (!s) return false;
    std::lock_guard<std::mutex> sg(s->mu);
    return s->sock != 0;
}

int32_t log_bsv_udp_threads()
{
    return live_threads.load();
}
