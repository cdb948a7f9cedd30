// Network packets of binary records.
#include "libbsv/bsv_net.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "libbsv/bsv_type.h"
#include "libpal/log/log2.h"
#include "libpal/hash/crc.h"
#include "libpal/hash/hash_misc.h"
#include "libpal/memory/mem_str.h"
#include "libpal/os/os_dlopen.h"
#include "libpal/string/str_safe.h"

namespace
{

constexpr uint32_t PACK_MAX_CRC = BSV_NET_MAX - BSV_NET_ENV_LEN - 1; // 1429
constexpr uint32_t PACK_MAX_PLAIN = PACK_MAX_CRC + 1;                // 1430

std::mutex mu; // app info and key
bool info_ready = false;
bsv_app_info info;
uint16_t app_id = 0;
uint8_t key[BSV_NET_KEY_LEN];
bool key_default = true;
std::atomic<bool> encrypt{false};

void info_init_locked()
{
    if (info_ready) return;
    memset(&info, 0, sizeof info);
    str_safecopy_trunc(info.app_name, sizeof info.app_name, "yxd");
    info.ver_id = 0x01081002;
    info.os_id = 2;   // linux
    info.arch_id = 2; // x64
    os_get_hostname(info.hostname, sizeof info.hostname);
    app_id = bsv_app_id_of(info.app_name);
    memcpy(key, bsv_net_default_key, sizeof key);
    info_ready = true;
}

int hex_val(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

const char *table_name(const bsv_id_name *tab, size_t n, const char *id)
{
    if (!id || !*id) return "unknown";
    char *end = nullptr;
    long v = strtol(id, &end, 10);
    if (*end) return "unknown";
    for (size_t i = 0; i < n; i++)
        if (tab[i].id == v) return tab[i].name;
    return "unknown";
}

} // namespace

void bsv_get_app_info(bsv_app_info *out)
{
    std::lock_guard<std::mutex> g(mu);
    info_init_locked();
    *out = info;
}

int32_t bsv_net_set_key_hex(const char *hex)
{
    if (!hex || strlen(hex) != 2 * BSV_NET_KEY_LEN) return -1;
    uint8_t k[BSV_NET_KEY_LEN];
    for (uint32_t i = 0; i < BSV_NET_KEY_LEN; i++) {
        int hi = hex_val(hex[2 * i]), lo = hex_val(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return -1;
        k[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    std::lock_guard<std::mutex> g(mu);
    info_init_locked();
    memcpy(key, k, sizeof key);
    key_default = memcmp(k, bsv_net_default_key, sizeof k) == 0;
    return 0;
}

bool bsv_net_key_is_default()
{
    std::lock_guard<std::mutex> g(mu);
    return key_default;
}

void bsv_net_set_encrypt(bool on)
{
    encrypt.store(on);
}

bool bsv_net_get_encrypt()
{
    return encrypt.load();
}

int32_t bsv_net_packet_make(uint8_t *pkt, int32_t type, const void *rec, uint32_t len)
{
    if (!pkt || (!rec && len)) return -1;
    bool enc = encrypt.load(std::memory_order_relaxed);
    uint8_t flags = enc ? BSV_NF_CRC | BSV_NF_RC4 : BSV_NF_CRC;
    bsv_app_info ai;
    uint16_t aid;
    uint8_t k[BSV_NET_KEY_LEN];
    {
        std::lock_guard<std::mutex> g(mu);
        info_init_locked();
        ai = info;
        aid = app_id;
        memcpy(k, key, sizeof k);
    }
    memcpy(pkt, "bsv", 3);
    pkt[3] = flags;
    mem_put_u16(0, pkt, 6, BSV_TYPE_NET);
    mem_put_u64(0, pkt, 8, ai.sid);
    mem_put_u64(0, pkt, 16, ai.bid);
    mem_put_u64(0, pkt, 24, ai.stime);
    mem_put_u32(0, pkt, 32, ai.ver_id);
    mem_put_u16(0, pkt, 36, aid);
    pkt[38] = ai.os_id;
    pkt[39] = ai.arch_id;
    mem_put_u16(0, pkt, 40, static_cast<uint16_t>(type > 0 ? type : BSV_TYPE_LOG));

    // Host name and record, cut to what the packet holds (the cut record
    // then ends in a NUL).
    uint32_t room = (flags & BSV_NF_CRC) ? PACK_MAX_CRC : PACK_MAX_PLAIN;
    uint8_t *p = pkt + BSV_NET_ENV_LEN;
    size_t hl = strnlen(ai.hostname, sizeof ai.hostname - 1);
    memcpy(p, ai.hostname, hl);
    p[hl] = '\0';
    uint32_t used = static_cast<uint32_t>(hl + 1);
    uint32_t n = len < room - used ? len : room - used;
    if (n) memcpy(p + used, rec, n);
    if (n < len && n > 0) p[used + n - 1] = '\0';
    used += n;

    uint32_t total = BSV_NET_ENV_LEN + used;
    if (flags & BSV_NF_CRC) {
        if (total + 1 > BSV_NET_MAX) return -1;
        total += 1;
        mem_put_u16(0, pkt, 4, static_cast<uint16_t>(total));
        pkt[total - 1] = hash_crc8(pkt + 3, total - 4, 0);
    } else {
        mem_put_u16(0, pkt, 4, static_cast<uint16_t>(total));
    }
    if (flags & BSV_NF_RC4) {
        rc4_state st;
        rc4_init(&st, k, sizeof k);
        rc4_crypt(&st, pkt + 4, pkt + 4, total - 4);
    }
    return static_cast<int32_t>(total);
}

int32_t bsv_parse_net_type(void *pkt_, int32_t len)
{
    auto *pkt = static_cast<uint8_t *>(pkt_);
    if (!pkt || len < 16) {
        log_debug("len=%d error: len<16 \n", len);
        return -1;
    }
    if (memcmp(pkt, "bsv", 3) != 0) {
        log_debug("magic 0x%x-0x%x-0x%x error\n", pkt[0], pkt[1], pkt[2]);
        return -1;
    }
    uint8_t flags = pkt[3];
    if (flags >= 16) {
        log_debug("ver=%d not supportd\n", flags >> 4);
        return -1;
    }
    if (flags & BSV_NF_RC4) {
        uint8_t k[BSV_NET_KEY_LEN];
        {
            std::lock_guard<std::mutex> g(mu);
            info_init_locked();
            memcpy(k, key, sizeof k);
        }
        rc4_state st;
        rc4_init(&st, k, sizeof k);
        rc4_crypt(&st, pkt + 4, pkt + 4, static_cast<uint32_t>(len - 4));
    }
    if ((flags & BSV_NF_CRC) &&
        hash_crc8(pkt + 3, static_cast<uint32_t>(len - 4), 0) != pkt[len - 1]) {
        log_debug("crc check failed\n");
        return -1;
    }
    int32_t swap = flags & BSV_NF_BIG_ENDIAN;
    uint16_t dlen = mem_get_u16(swap, pkt, 4);
    if (dlen != len) {
        log_debug("len=%d dlen=%d endian=%d error: len!=dlen\n", len, dlen, swap);
        return -1;
    }
    return mem_get_u16(swap, pkt, 6);
}

int32_t bsv_net_env_read(const void *pkt_, int32_t len, bsv_net_env *out)
{
    auto *pkt = static_cast<const uint8_t *>(pkt_);
    if (!pkt || !out || len < static_cast<int32_t>(BSV_NET_ENV_LEN) + 1) return -1;
    uint8_t flags = pkt[3];
    uint32_t end = static_cast<uint32_t>(len) - ((flags & BSV_NF_CRC) ? 1 : 0);
    if (end <= BSV_NET_ENV_LEN) return -1;
    const void *nul = memchr(pkt + BSV_NET_ENV_LEN, 0, end - BSV_NET_ENV_LEN);
    if (!nul) return -1;
    int32_t swap = (flags & BSV_NF_BIG_ENDIAN) ? 1 : 0;
    int32_t env_swap = mem_get_u16(swap, pkt, 6) == BSV_TYPE_NET_SWAP ? 1 : 0;
    out->sid = mem_get_u64(env_swap, pkt, 8);
    out->bid = mem_get_u64(env_swap, pkt, 16);
    out->stime = mem_get_u64(env_swap, pkt, 24);
    out->ver_id = mem_get_u32(env_swap, pkt, 32);
    out->app_id = mem_get_u16(env_swap, pkt, 36);
    out->os_id = pkt[38];
    out->arch_id = pkt[39];
    out->type_id = mem_get_u16(env_swap, pkt, 40);
    out->hostname = reinterpret_cast<const char *>(pkt + BSV_NET_ENV_LEN);
    out->data = static_cast<const uint8_t *>(nul) + 1;
    out->data_len = static_cast<uint32_t>(pkt + end - out->data);
    return 0;
}

const char *bsv_app_id_name(const char *id)
{
    return table_name(bsv_app_ids, bsv_app_ids_count, id);
}

const char *bsv_os_id_name(const char *id)
{
    return table_name(bsv_os_ids, bsv_os_ids_count, id);
}

const char *bsv_arch_id_name(const char *id)
{
    return table_name(bsv_arch_ids, bsv_arch_ids_count, id);
}

uint16_t bsv_app_id_of(const char *name)
{
    for (size_t i = 0; name && i < bsv_app_ids_count; i++)
        if (strcmp(bsv_app_ids[i].name, name) == 0) return static_cast<uint16_t>(i);
    return 0;
}
