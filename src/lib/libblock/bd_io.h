// Block I/O on an open bd_dev: positional and sequential reads and writes,
// the sector engine of fixed-size devices, encryption, positions inside the
// window, size changes and the control call with its codes.
//
// Offsets are window-relative signed 64-bit values; -1 is the current
// position, which such a call advances. A partition window is a hard bound:
// reads are cut at its end and writes crossing it fail with -2.
#pragma once

#include <cstdint>

#include "libblock/block.h"

struct os_file_info;

enum : int32_t {
    BD_IOCTL_SYNC = 5,
    BD_IOCTL_SET_OFFSET = 6,
    BD_IOCTL_SEEK = 7,
    BD_IOCTL_GET_OFFSET = 8,
    BD_IOCTL_SET_SIZE = 9,
    BD_IOCTL_GET_SECTOR_SIZE = 10,
    BD_IOCTL_GET_SIZE_TYPE = 11,
    BD_IOCTL_FINISH = 12,
    BD_IOCTL_GET_PACK_TYPE = 13,
    BD_IOCTL_GET_ZINFO = 14,
    BD_IOCTL_SET_ZINFO = 15,
    BD_IOCTL_GET_WINDOW = 16,
    BD_IOCTL_IS_FILE = 17,
    BD_IOCTL_CHAIN_READ = 18,
    BD_IOCTL_CHAIN_WRITE = 19,
    BD_IOCTL_PWRITEX = 20,
    BD_IOCTL_HASH_INIT = 21,
    BD_IOCTL_HASH_CAL = 22,
    BD_IOCTL_HASH_GET = 23,
    BD_IOCTL_HASH_GET2 = 24,
    BD_IOCTL_BCOUNT_INIT = 25,
    BD_IOCTL_BCOUNT_CAL = 26,
    BD_IOCTL_PWRITEX_INIT = 27,
    BD_IOCTL_GET_HASH_CAPS = 28,
    BD_IOCTL_GET_DRV_INFO = 29,
    BD_IOCTL_GET_DEV_INFO = 30,
    BD_IOCTL_GET_LAST_ERROR = 31,
    BD_IOCTL_GET_PATH = 32,
    BD_IOCTL_CACHE_NAME = 33,
    BD_IOCTL_GET_OS_FILE = 34,
    BD_IOCTL_SET_READ_TIMEOUT = 35,
    BD_IOCTL_SET_WRITE_TIMEOUT = 36,
};

struct bd_dev_info {
    uint32_t type;
    uint32_t size_type;
    uint32_t sector_size;
    uint64_t win_start;
    uint64_t size;
    uint64_t offset;
    const char *size_type_name;
    char drv_name[64];
    char kind_name[64];
    char info[128];
};

struct bd_window {
    uint64_t win_start;
    uint64_t win_size;
};

// Code 7.
struct bd_seek_arg {
    uint64_t result;
    uint64_t offset;
    uint32_t whence;
};

// Codes 18 and 19: a chained request (libpal/tframe/file_chain.h; its base is
// window-relative) and the buffer for the answer, whose length comes back in
// out_len.
struct bd_chain_arg {
    const void *req;
    uint32_t req_len;
    void *out;
    uint32_t out_size;
    int32_t out_len;
};

// Code 20; written gets the bytes written.
struct bd_pwritex_arg {
    const void *data;
    uint64_t offset;
    uint32_t length;
    int64_t written;
};

// Code 27.
struct bd_pwritex_init_arg {
    int32_t pattern; // fill byte 0-255, or 256 for random data
    uint32_t length; // chunk length
};

// Code 28.
struct bd_hash_caps {
    uint32_t mask;
    uint32_t reserved;
};

// Code 33 (no handle).
struct bd_cache_name_arg {
    const char *url;
    char *buf;
    uint32_t size;
};

// Hash and byte-count set-up records (codes 21 and 25).
struct bd_hash_setup {
    uint32_t flags;
    uint32_t block_size;
    uint8_t mode;
    uint8_t local;
    char state[8194];
};
struct bd_bcount_setup {
    uint32_t flags;
    uint32_t block_size;
    uint8_t mode;
    uint8_t local;
    char state[4098];
};

// Code 22 and 26 (offsets window-relative).
struct bd_hash_cal_arg {
    uint64_t offset;
    uint32_t length;
    char *state;
    uint32_t state_size;
    char *records;
    uint32_t records_size;
};
struct bd_count_cal_arg {
    uint64_t offset;
    uint32_t length;
    char *counts;
    uint32_t counts_size;
    char *state;
    uint32_t state_size;
};
// Code 23 and 24.
struct bd_hash_get_arg {
    uint32_t alg;
    void *out;
    uint32_t size;
};
struct bd_hash_get2_arg {
    char *text;
    uint32_t text_size;
    char *records;
    uint32_t records_size;
};

// ---- data ----
int32_t bd_pread(bd_dev *dev, void *buf, uint32_t len, int64_t offset);
int32_t bd_read(bd_dev *dev, void *buf, uint32_t len);
int32_t bd_pwrite(bd_dev *dev, const void *buf, uint32_t len, int64_t offset);
int32_t bd_write(bd_dev *dev, const void *buf, uint32_t len);
int32_t bd_preadz(bd_dev *dev, void *buf, uint32_t cap, uint32_t *word, int64_t offset);
int32_t bd_readz(bd_dev *dev, void *buf, uint32_t cap, uint32_t *word);
int32_t bd_pwritez(bd_dev *dev, const void *buf, uint32_t len, uint32_t word, int64_t offset);
int32_t bd_writez(bd_dev *dev, const void *buf, uint32_t len, uint32_t word);
int32_t bd_pread_buf(bd_dev *dev, void *buf, uint32_t len, int64_t offset);

// ---- positions and size ----
int32_t bd_set_offset(bd_dev *dev, int64_t offset);
int32_t bd_seek(bd_dev *dev, int64_t offset);
// The new relative position, or -1.
int64_t bd_seek2(bd_dev *dev, int64_t offset, int32_t whence);
// Window size, else the device size less the window start; -1 (all ones)
// for an invalid handle.
uint64_t bd_size(bd_dev *dev);
// Window-relative; refused (-2) on a partition window.
int32_t bd_ftruncate(bd_dev *dev, uint64_t size);
int32_t bd_fsync(bd_dev *dev);
int32_t bd_extend_test(bd_dev *dev, int64_t offset, uint64_t length);

// ---- control ----
int32_t bd_ioctl(bd_dev *dev, int32_t code, void *arg, uint32_t arg_len);
int32_t bd_get_sector_size(bd_dev *dev);
uint8_t bd_is_file(bd_dev *dev);
int32_t bd_chain_read(bd_dev *dev, bd_chain_arg *arg);
int32_t bd_chain_write(bd_dev *dev, bd_chain_arg *arg);
int32_t bd_pwritex_init(bd_dev *dev, int32_t pattern, uint32_t length);
int64_t bd_pwritex(bd_dev *dev, const void *data, uint32_t length, int64_t offset);
int32_t bd_get_window(bd_dev *dev, bd_window *w);
int32_t bd_get_dev_info_raw(bd_dev *dev, os_file_info *info);
int32_t bd_get_info(bd_dev *dev, bd_dev_info *info);
int32_t bd_cache_name(const char *url, char *buf, uint32_t size);
int32_t bd_get_zinfo(bd_dev *dev, void *rec16);
int32_t bd_get_pack_type(bd_dev *dev);

// ---- compressed copies ----
struct bd_zcopy_rec {
    uint32_t on;
    uint32_t sector_size;
    uint32_t block_len;
};
int32_t bd_zcopy_setup(bd_dev *src, bd_dev *dst, bd_zcopy_rec *rec);
void bd_zcopy_clear(bd_dev *src, bd_dev *dst);

// ---- hashing and counting ----
int32_t bd_hash_init(bd_dev *dev, const bd_hash_setup *setup);
int32_t bd_hash_cal(bd_dev *dev, int64_t offset, uint32_t length, char *state,
                    uint32_t state_size, char *records, uint32_t records_size);
int32_t bd_hash_get(bd_dev *dev, uint32_t alg, void *out, uint32_t size);
int32_t bd_hash_get2(bd_dev *dev, char *text, uint32_t text_size, char *records,
                     uint32_t records_size);
int32_t bd_bcount_init(bd_dev *dev, const bd_bcount_setup *setup);
int32_t bd_count_cal(bd_dev *dev, int64_t offset, uint32_t length, char *counts,
                     uint32_t counts_size, char *state, uint32_t state_size);

bool bd_is_optical_image(const char *path);
