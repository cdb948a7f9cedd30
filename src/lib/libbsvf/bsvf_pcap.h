// Binary records stored as a pcap capture: one packet per record, on the
// user link type of its record type, stamped with the record's own time.
#pragma once

#include <cstdint>

struct pcap_hdr;
struct pcap_dumper;
struct bsv_value;

constexpr uint32_t BSVF_SNAPLEN = 65536;
constexpr uint32_t BSVF_REC_SKIP = 12; // sec and usec: the packet's time stamp

struct bsvf_pcap {
    pcap_hdr *hdr;
    pcap_dumper *out;
    bsv_value *ctx;
    int32_t type;
};

// Link type of a record type (1-15 -> 147-161), or -1 (logged).
int32_t bsvf_type_2_dlt(int32_t type);

bsvf_pcap *bsvf_pcap_create_imp(const char *path, int32_t append, int32_t type);
// A new file, or appending to one (the header only when it is empty).
bsvf_pcap *bsvf_pcap_create(const char *path, int32_t type);
bsvf_pcap *bsvf_pcap_create_append(const char *path, int32_t type);
// 1 when the packet was written, 0 when the write failed, -1 for a record
// of 12 bytes or less.
int32_t bsvf_pcap_write(bsvf_pcap *w, const void *rec, uint32_t len);
// Caps the file: at the cap, the header and the newest packets from the
// first packet boundary past half the cap remain; the newest packet
// remains even when it alone passes the cap.
int32_t bsvf_pcap_set_fsize(bsvf_pcap *w, uint32_t bytes);
int32_t bsvf_pcap_flush(bsvf_pcap *w);
int32_t bsvf_pcap_close(bsvf_pcap *w);
// Named-pipe outputs only: -1 for files.
int32_t bsvf_pcap_reset(bsvf_pcap *w);
int32_t bsvf_pcap_unblock(bsvf_pcap *w);
