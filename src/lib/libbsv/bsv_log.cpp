// Log records in binary form and the record hook of the log function.
#include "libbsv/bsv_log.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "libbsv/bsv_net.h"
#include "libbsv/bsv_type.h"
#include "libpal/basic/clock.h"
#include "libpal/basic/thread_name.h"
#include "libpal/memory/mem_str.h"

namespace
{

std::mutex carrier_mu; // the carrier slots, and every call of a carrier
bsv_udp_send_fn udp_fn = nullptr;
void *udp_sender = nullptr;
bsv_pcap_fn pcap_fn = nullptr;
void *pcap_owner = nullptr;
std::atomic<bool> have_udp{false};
std::atomic<bool> have_pcap{false};
std::atomic<bsv_pipe_write_fn> pipe_fn{nullptr};

thread_local bool t_in_hook = false;

struct piece {
    const char *p;
    size_t n;
};

// The strings, each with its NUL, into (dst, size); a string that does not
// fit is cut, the last byte becomes a NUL and packing stops.
uint32_t pack_strings(uint8_t *dst, uint32_t size, const piece *s, int count)
{
    uint32_t used = 0;
    for (int i = 0; i < count; i++) {
        size_t n = s[i].n;
        if (used + n + 1 <= size) {
            memcpy(dst + used, s[i].p, n);
            used += static_cast<uint32_t>(n);
            dst[used++] = '\0';
            continue;
        }
        uint32_t room = size - used;
        if (room > 0) {
            memcpy(dst + used, s[i].p, room - 1);
            dst[size - 1] = '\0';
            used = size;
        }
        break;
    }
    return used;
}

uint32_t make_imp(uint8_t *buf, const bsv_log_fields *f, bool cpu)
{
    mem_put_u64(0, buf, BSV_LOG_OFF_SEC, f->sec);
    mem_put_u32(0, buf, BSV_LOG_OFF_USEC, f->usec);
    mem_put_u32(0, buf, BSV_LOG_OFF_PID, f->pid);
    mem_put_u32(0, buf, BSV_LOG_OFF_TID, f->tid);
    uint32_t off = BSV_LOG_OFF_LEVEL;
    if (cpu) {
        mem_put_u16(0, buf, off, 1); // cpu_num
        buf[off + 2] = 2;            // irql
        off += 3;
    }
    buf[off++] = f->level;
    char line[16];
    int ln = snprintf(line, sizeof line, "%d", f->line);
    auto s = [](const char *t) { return piece{t ? t : "", t ? strlen(t) : 0}; };
    piece p[6] = {s(f->tag),  s(f->tid_name),
                  s(f->file), {line, static_cast<size_t>(ln > 0 ? ln : 0)},
                  s(f->func), {f->msg ? f->msg : "", f->msg ? f->msg_len : 0}};
    return off + pack_strings(buf + off, BSV_LOG_STR_MAX, p, 6);
}

} // namespace

uint32_t bsv_log_record_make(uint8_t *buf, const bsv_log_fields *f)
{
    return make_imp(buf, f, false);
}

uint32_t bsv_log_record_make_cpu(uint8_t *buf, const bsv_log_fields *f)
{
    return make_imp(buf, f, true);
}

void bsv_set_udp_sender(bsv_udp_send_fn fn, void *sender)
{
    std::lock_guard<std::mutex> g(carrier_mu);
    udp_fn = fn;
    udp_sender = fn ? sender : nullptr;
    have_udp.store(fn != nullptr);
}

void bsv_clear_udp_sender(void *sender)
{
    std::lock_guard<std::mutex> g(carrier_mu);
    if (udp_sender != sender) return;
    udp_fn = nullptr;
    udp_sender = nullptr;
    have_udp.store(false);
}

void bsv_set_pcap_hook(bsv_pcap_fn fn, void *file_part)
{
    std::lock_guard<std::mutex> g(carrier_mu);
    pcap_fn = fn;
    pcap_owner = fn ? file_part : nullptr;
    have_pcap.store(fn != nullptr);
}

void bsv_clear_pcap_hook(void *file_part)
{
    std::lock_guard<std::mutex> g(carrier_mu);
    if (pcap_owner != file_part) return;
    pcap_fn = nullptr;
    pcap_owner = nullptr;
    have_pcap.store(false);
}

void bsv_set_pipe_writer(bsv_pipe_write_fn fn)
{
    pipe_fn.store(fn);
}

bool bsv_in_hook()
{
    return t_in_hook;
}

void bsv_log_hook(int32_t level_word, const char *module, const char *file, int32_t line,
                  const char *func, const char *msg, size_t msg_len)
{
    if (t_in_hook) return;
    if (module && (strcmp(module, "bsv") == 0 || strcmp(module, "net") == 0)) return;
    // The record is built only when some carrier takes it.
    bool udp = (level_word & 0xc00) && have_udp.load(std::memory_order_acquire);
    bool pcap = have_pcap.load(std::memory_order_acquire);
    bsv_type_reg *lt = bsv_log_type_reg();
    bsv_pipe_write_fn pw = pipe_fn.load(std::memory_order_acquire);
    bool pipe = pw && lt->open_readers.load(std::memory_order_acquire) > 0;
    if (!udp && !pcap && !pipe) return;
    bsv_reg_log();

    size_t plen = strlen(BSV_SRC_PREFIX);
    if (file && strncmp(file, BSV_SRC_PREFIX, plen) == 0) file += plen;
    os_timespec ts;
    os_clock_realtime(&ts);
    char tname[256];
    os_thread_name_get(tname, sizeof tname);
    bsv_log_fields f{static_cast<uint64_t>(ts.tv_sec),
                     static_cast<uint32_t>(ts.tv_nsec / 1000),
                     static_cast<uint32_t>(os_getpid()),
                     static_cast<uint32_t>(os_gettid()),
                     static_cast<uint8_t>(level_word & 0xff),
                     module,
                     tname,
                     file,
                     line,
                     func,
                     msg,
                     msg_len};
    uint8_t rec[BSV_LOG_REC_LEN_MAX];
    uint32_t len = bsv_log_record_make(rec, &f);

    t_in_hook = true;
    if (udp || pcap) {
        std::lock_guard<std::mutex> g(carrier_mu);
        if (udp && udp_fn) {
            uint8_t pkt[BSV_NET_MAX];
            int32_t n = bsv_net_packet_make(pkt, BSV_TYPE_LOG, rec, len);
            if (n > 0) udp_fn(udp_sender, pkt, static_cast<uint32_t>(n), level_word);
        }
        if (pcap_fn) pcap_fn(pcap_owner, rec, len);
    }
    if (pipe) pw(lt->type_id, rec, len);
    t_in_hook = false;
}
