// Request threads of the HTTP listener. The accept callback runs on the
// poller thread: it counts the request in under the lock (or closes the
// socket when the listener stops or HTTPD_MAX_REQUESTS are in flight) and
// starts a detached "http_cli" thread for it. The thread reads and serves
// the request, then, under the lock, removes its connection and counts
// itself out; it touches nothing of the listener after that. The stop
// marks the listener stopping, sets req_stop on every live connection and
// waits for the count to reach zero before it frees.
#include "libhttpd/httpd_listen.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "libpal/log/log2.h"
#include "libnet/sock_server.h"
#include "libpal/basic/thread_name.h"
#include "libpal/network/ipaddr.h"

struct httpd_listener {
    httpd_server *srv = nullptr;
    sock_server *sock = nullptr;
    int32_t port = 0;
    std::mutex lock;
    std::condition_variable idle;
    bool stopping = false;
    int32_t in_flight = 0;
    std::set<httpd_conn *> live;
};

static void serve_one(httpd_listener *l, httpd_conn *c)
{
    os_thread_name_set("http_cli");
    if (httpdReadRequest(l->srv, c) == 0) httpdProcessRequest(l->srv, c);
    {
        std::lock_guard<std::mutex> g(l->lock);
        l->live.erase(c);
    }
    httpd_conn_free(c);
    os_thread_name_del();
    std::lock_guard<std::mutex> g(l->lock);
    l->in_flight--;
    l->idle.notify_all();
}

static int32_t on_accept(os_socket sock, const os_ipaddr *peer, void *user)
{
    auto *l = static_cast<httpd_listener *>(user);
    char addr[80] = "";
    os_ipaddr_host_cstr(peer, addr, sizeof addr);
    os_unique_socket owned(sock); // closed unless a connection takes it
    std::unique_lock<std::mutex> g(l->lock);
    if (l->stopping || l->in_flight >= HTTPD_MAX_REQUESTS) {
        g.unlock();
        log_warn("http connection from %s closed: %d requests in flight\n", addr,
                 HTTPD_MAX_REQUESTS);
        return -1;
    }
    httpd_conn *c = httpdAccpetConnection(l->srv, sock);
    if (!c) {
        g.unlock();
        return -1;
    }
    owned.release();
    snprintf(c->client_addr, sizeof c->client_addr, "%s", addr);
    try {
        std::thread(serve_one, l, c).detach();
    } catch (const std::system_error &) {
        g.unlock();
        log_error("http request thread could not start\n");
        httpd_conn_free(c);
        return -1;
    }
    l->in_flight++;
    l->live.insert(c);
    return 0;
}

httpd_listener *httpd_listen_open(httpd_server *srv, const char *addrs, int32_t port, errp *e)
{
    auto *l = new (std::nothrow) httpd_listener;
    if (!l) return nullptr;
    l->srv = srv;
    sock_server_conf conf{};
    conf.name = "http";
    conf.reuse = 1;
    conf.accept_cb = on_accept;
    conf.err = e;
    conf.user = l;
    l->sock = sock_server_bind_tcp(addrs, port, &conf);
    if (!l->sock) {
        delete l;
        return nullptr;
    }
    l->port = conf.port;
    return l;
}

int32_t httpd_listen_port(const httpd_listener *l)
{
    return l ? l->port : 0;
}

int32_t httpd_listen_in_flight(httpd_listener *l)
{
    std::lock_guard<std::mutex> g(l->lock);
    return l->in_flight;
}

int32_t httpd_listen_close(httpd_listener *l)
{
    if (!l) return 0;
    sock_server_close(l->sock); // no accept callback runs after this
    l->sock = nullptr;
    std::unique_lock<std::mutex> g(l->lock);
    l->stopping = true;
    for (httpd_conn *c : l->live)
        net_set_req_stop(&c->nc);
    if (!l->idle.wait_for(g, std::chrono::milliseconds(HTTPD_STOP_WAIT_MS),
                          [l] { return l->in_flight == 0; })) {
        log_error("%d http requests still running at stop; their memory is kept\n", l->in_flight);
        return -1;
    }
    g.unlock();
    delete l;
    return 0;
}
