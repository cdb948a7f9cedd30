// Writer of classic pcap capture files (format version 2.4) with a size cap.
#pragma once

#include <cstdint>
#include <cstdio>

constexpr uint32_t PCAP_MAGIC = 0xa1b2c3d4;
constexpr size_t PCAP_FILE_HDR_SIZE = 24;
constexpr size_t PCAP_REC_HDR_SIZE = 16;

// The global header and a record header by byte offset, every field in the
// file's byte order (the magic tells which).
enum : uint32_t {
    PCAP_H_MAGIC = 0,         // u32 PCAP_MAGIC
    PCAP_H_VERSION_MAJOR = 4, // u16 2
    PCAP_H_VERSION_MINOR = 6, // u16 4
    PCAP_H_THISZONE = 8,      // s32
    PCAP_H_SIGFIGS = 12,      // u32
    PCAP_H_SNAPLEN = 16,      // u32
    PCAP_H_NETWORK = 20,      // u32 link type
    PCAP_R_TS_SEC = 0,        // u32
    PCAP_R_TS_USEC = 4,       // u32
    PCAP_R_INCL_LEN = 8,      // u32 bytes stored behind the record header
    PCAP_R_ORIG_LEN = 12,     // u32
};

// The 24-byte global header exactly as it is written to the file (the
// PCAP_H_* fields in the file's byte order), then the swap flag (1: a
// big-endian file).
struct pcap_hdr {
    uint32_t magic;
    uint16_t version_major;
    uint16_t version_minor;
    int32_t thiszone;
    uint32_t sigfigs;
    uint32_t snaplen;
    uint32_t network;
    int32_t swap;
};

// One packet's record header, in host order.
struct pcap_pkthdr {
    uint32_t ts_sec;
    uint32_t ts_usec;
    uint32_t incl_len; // bytes stored
    uint32_t orig_len; // bytes of the packet before capture
};

enum : int32_t {
    PCAP_DUMP_FILE = 0,
    PCAP_DUMP_PIPE = 2, // named-pipe outputs: reserved, never created here
    PCAP_DUMP_PIPE2 = 3,
};

struct pcap_dumper {
    pcap_hdr *hdr; // not owned
    int32_t kind;
    FILE *fp; // NULL after a failed trim
    int32_t pipe_status;
    char *path;
    int32_t connected;
};

// byte_order 0: little-endian file, 1: big-endian. NULL when memory is short.
pcap_hdr *pcap_open_dead(uint32_t linktype, uint32_t snaplen, int32_t byte_order);
void pcap_close(pcap_hdr *hdr);
// Creates or truncates the file and writes the global header; NULL on failure.
pcap_dumper *pcap_dump_open(pcap_hdr *hdr, const char *path);
// Appends to the file. An empty file gets the header. A non-empty one must
// begin with this very header (else NULL and the file is left alone); a
// torn last record, left by a crash, is cut off first.
pcap_dumper *pcap_dump_open_append(pcap_hdr *hdr, const char *path);
// Writes one record: 1 on success, 0 when a write failed or there is no stream.
int32_t pcap_dump(pcap_dumper *d, const pcap_pkthdr *h, const void *data);
int32_t pcap_dump_flush(pcap_dumper *d);
void pcap_dump_close(pcap_dumper *d);
int32_t pcap_dump_reset(pcap_dumper *d);
int32_t pcap_dump_unblock(pcap_dumper *d);
// Caps the file at fsize bytes: once it reaches the cap, the oldest records
// are dropped so that about half the cap remains (see the source), never
// the newest one. 0 when nothing had to change or the trim succeeded, -1
// otherwise.
int32_t pcap_dump_set_fsize(pcap_dumper *d, uint32_t fsize);
