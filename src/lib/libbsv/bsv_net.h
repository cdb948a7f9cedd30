// Network packets of binary records: the "bsv" header, the envelope that
// names the sending program and host, a CRC-8 trailer and optional RC4.
//
// The CRC-8 only catches damage in transit; it is no integrity check
// against anyone who can send packets. RC4 keyed afresh with the same key
// for every packet repeats one keystream: it keeps nothing secret from
// anyone who holds, or can recover, the key.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t BSV_NET_HDR_LEN = 8;  // "bsv", flags, length, type
constexpr uint32_t BSV_NET_ENV_LEN = 42; // header and the envelope's fixed fields
constexpr uint32_t BSV_NET_MAX = 1472;   // a packet, CRC byte included
constexpr uint32_t BSV_NET_KEY_LEN = 16;

enum : uint8_t {
    BSV_NF_BIG_ENDIAN = 0x1, // u16 header fields are big-endian
    BSV_NF_CRC = 0x2,        // a CRC-8 byte ends the packet
    BSV_NF_RC4 = 0x4,        // bytes 4 to the end are enciphered
};

// Who sends: the values of the envelope.
struct bsv_app_info {
    char app_name[64];
    uint64_t sid;
    uint64_t bid;
    uint64_t stime;
    uint32_t ver_id;
    uint8_t os_id;
    uint8_t arch_id;
    char hostname[129];
};

// The envelope values start as this program's ("yxd", 1.8.16.2, linux,
// x64, the host name); the application frame replaces them.
void bsv_get_app_info(bsv_app_info *out);

// The RC4 key of enciphered packets as 32 hex digits; 0, or -1 (the key
// stays) for any other text.
int32_t bsv_net_set_key_hex(const char *hex);
// True while the built-in key is in use.
bool bsv_net_key_is_default();
// Enciphers every packet of the process from now on (a "udps" sender).
void bsv_net_set_encrypt(bool on);
bool bsv_net_get_encrypt();

// Wraps a record of the given type (0: "log") into pkt (BSV_NET_MAX bytes):
// the packet length, or -1.
int32_t bsv_net_packet_make(uint8_t *pkt, int32_t type, const void *rec, uint32_t len);
// Checks a received packet and deciphers it in place: the record type of
// its payload, or -1.
int32_t bsv_parse_net_type(void *pkt, int32_t len);

struct bsv_net_env {
    uint64_t sid;
    uint64_t bid;
    uint64_t stime;
    uint32_t ver_id;
    uint16_t app_id;
    uint8_t os_id;
    uint8_t arch_id;
    uint16_t type_id;
    const char *hostname;
    const uint8_t *data;
    uint32_t data_len;
};

// The envelope of a packet that bsv_parse_net_type accepted: 0, or -1 when
// the packet is shorter than the envelope or its host name does not end
// inside it.
int32_t bsv_net_env_read(const void *pkt, int32_t len, bsv_net_env *out);

// Names of the id tables ("unknown" for an id not in them); the id given as
// decimal text.
const char *bsv_app_id_name(const char *id);
const char *bsv_os_id_name(const char *id);
const char *bsv_arch_id_name(const char *id);
// Index of a program name in the product table, 0 when absent.
uint16_t bsv_app_id_of(const char *name);

// The id tables (data).
struct bsv_id_name {
    int32_t id;
    const char *name;
};
extern const bsv_id_name bsv_app_ids[];
extern const size_t bsv_app_ids_count;
extern const bsv_id_name bsv_os_ids[];
extern const size_t bsv_os_ids_count;
extern const bsv_id_name bsv_arch_ids[];
extern const size_t bsv_arch_ids_count;
extern const uint8_t bsv_net_default_key[BSV_NET_KEY_LEN];
