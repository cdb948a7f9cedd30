// The "smif" driver: forensic and virtual-machine disk images read through
// their image libraries (VMDK, VHD/VHDX, EWF, split raw, QCOW), and new EWF
// images written front to back. Each library is reached through one
// operation table, chosen by the image's file name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "libblock/block.h"

// Format ids of the tables.
enum : int32_t {
    SMIF_VMDK = 1,
    SMIF_VHDI = 2,
    SMIF_EWF = 3,
    SMIF_SMRAW = 4,
    SMIF_QCOW = 5,
};

// Number of slots of the table registry.
constexpr int32_t SMIF_OPS_MAX = 8;

// Handles and error objects of every library are intptr_t underneath, so
// one set of slot types holds all of them. Each library function returns 1
// on success (close: 0) and -1 on failure with a new error object in *err,
// which the caller frees with error_free.
//
// Slot contract: every table fills version, error_sprint,
// error_backtrace_sprint, error_free, handle_init, handle_free, close,
// media_size and read_at; a table opens its images through exactly one of
// open (one file) or open_list (a list made by glob or glob_fmt, released
// by glob_free). open_extents and set_extent_path are filled by libraries
// whose image is a descriptor with separate data files; bytes_per_sector by
// those that record a sector size. The write slots are filled only by a
// library that creates images (EWF); set_compression_method stays empty
// where deflate is the only method. The checksum slots are filled by a
// library that keeps chunk checksums.
struct smif_ops {
    int32_t id;
    const char *name;
    const char *patterns; // ";"-separated globs, matched without case

    const char *(*version)();
    int (*error_sprint)(intptr_t *err, char *text, size_t size);
    int (*error_backtrace_sprint)(intptr_t *err, char *text, size_t size);
    void (*error_free)(intptr_t **err);
    int (*handle_init)(intptr_t **handle, intptr_t **err);
    int (*handle_free)(intptr_t **handle, intptr_t **err);
    int (*glob)(const char *name, size_t len, char ***names, int *count, intptr_t **err);
    int (*glob_fmt)(const char *name, size_t len, uint8_t format, char ***names, int *count,
                    intptr_t **err);
    int (*glob_free)(char **names, int count, intptr_t **err);
    int (*open)(intptr_t *handle, const char *name, int access, intptr_t **err);
    int (*open_list)(intptr_t *handle, char *const names[], int count, int access,
                     intptr_t **err);
    int (*open_extents)(intptr_t *handle, intptr_t **err);
    int (*close)(intptr_t *handle, intptr_t **err);
    int (*set_extent_path)(intptr_t *handle, const char *path, size_t len, intptr_t **err);
    int (*bytes_per_sector)(intptr_t *handle, uint32_t *bps, intptr_t **err);
    int (*media_size)(intptr_t *handle, uint64_t *size, intptr_t **err);
    ssize_t (*read_at)(intptr_t *handle, void *buf, size_t len, int64_t offset, intptr_t **err);

    // Creation (EWF).
    ssize_t (*write_at)(intptr_t *handle, const void *buf, size_t len, int64_t offset,
                        intptr_t **err);
    int (*set_media_size)(intptr_t *handle, uint64_t size, intptr_t **err);
    ssize_t (*write_finalize)(intptr_t *handle, intptr_t **err);
    int (*get_header_value)(intptr_t *handle, const uint8_t *id, size_t id_len, uint8_t *value,
                            size_t size, intptr_t **err);
    int (*set_header_value)(intptr_t *handle, const uint8_t *id, size_t id_len,
                            const uint8_t *value, size_t len, intptr_t **err);
    int (*get_hash_value)(intptr_t *handle, const uint8_t *id, size_t id_len, uint8_t *value,
                          size_t size, intptr_t **err);
    int (*set_hash_value)(intptr_t *handle, const uint8_t *id, size_t id_len,
                          const uint8_t *value, size_t len, intptr_t **err);
    int (*set_maximum_segment_size)(intptr_t *handle, uint64_t size, intptr_t **err);
    int (*get_offset)(intptr_t *handle, int64_t *offset, intptr_t **err);
    int (*set_bytes_per_sector)(intptr_t *handle, uint32_t bps, intptr_t **err);
    int (*set_compression_method)(intptr_t *handle, uint16_t method, intptr_t **err);
    int (*set_compression_values)(intptr_t *handle, int8_t level, uint8_t flags,
                                  intptr_t **err);
    int (*set_format)(intptr_t *handle, uint8_t format, intptr_t **err);

    // Chunks whose checksum failed on reading (EWF): the library hands
    // them out as zeros, so a read that met one is failed.
    int (*checksum_errors)(intptr_t *handle, uint32_t *count, intptr_t **err);
    int (*checksum_error)(intptr_t *handle, uint32_t index, uint64_t *first_sector,
                          uint64_t *sectors, intptr_t **err);

    // Whether an opened image lacks sections a finished one has (EWF: the
    // writer stopped before its close): 1 yes, 0 no, -1 failure. A table
    // that fills it refuses such images.
    int (*segments_corrupted)(intptr_t *handle, intptr_t **err);
};

// Fills and registers the five library tables in the order of their ids;
// 0, or -1 when a table found no free slot.
int32_t libyal_smif_init();
// The first free slot's index, or -1 when all are taken.
int32_t smif_ops_register(const smif_ops *ops);
// Frees the slot that holds ops; 0, or -1 when none does.
int32_t smif_ops_unregister(const smif_ops *ops);
// The table whose patterns match the path, searched from the last slot down.
const smif_ops *smif_ops_find(const char *path);
// The pattern lists of all tables, each after a ';', into buf; returns buf.
char *smif_ops_patterns(char *buf, size_t size);
// The part of a library's error text after its first ':' (leading blanks
// skipped), or the whole text when it has none.
const char *smif_err_text(const char *text);

// QCOW files are checked before the library reads them: 0, or -1 with the
// reason in why when a table or data cluster passes the file's end.
int32_t smif_qcow_check(const char *path, char *why, size_t size);

bd_driver *bd_smif_init();
