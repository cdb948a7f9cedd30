// Record types: the built-in schemas and the registry of record types that
// the record pipes serve.
#pragma once

#include <atomic>
#include <cstdint>

#include "libbsv/bsv_value.h"

enum : int32_t {
    BSV_TYPE_LOG = 1,      // log record, host order
    BSV_TYPE_LOG_SWAP = 2, // log record, other order
    BSV_TYPE_LOG_CPU = 3,  // log record with processor fields
    BSV_TYPE_NET = 5,      // network envelope
    BSV_TYPE_NET_SWAP = 6, // network envelope, other order
};

constexpr const char *BSV_LOG_SCHEMA =
    "sec-u64,usec-u32,pid-u32,tid-u32,level-u8,tag|tid_name|file|line|func|msg-str";
constexpr const char *BSV_LOG_CPU_SCHEMA = "sec-u64,usec-u32,pid-u32,tid-u32,cpu_num-u16,irql-u8,"
                                           "level-u8,tag|tid_name|file|line|func|msg-str";
constexpr const char *BSV_NET_SCHEMA = "sid-u64,bid-u64,stime-u64,ver_id-u32,app_id-u16,os_id-u8,"
                                       "arch_id-u8,type_id-u16,hostname|data-str";

constexpr int32_t BSV_TYPE_REG_MAX = 8;    // registered record types
constexpr uint32_t BSV_LOG_REC_MAX = 1472; // largest log record kept by a reader slot

// A registered record type. The record pipes own the reader slots.
struct bsv_type_reg {
    const char *name;
    const char *schema;
    int32_t type_id;
    int32_t endian; // 0 host order, 1 swapped
    uint32_t max_len;
    int32_t reader_slots;
    std::atomic<int32_t> open_readers;
    void **readers;
};

// Schema text of a built-in type; NULL (logged) for any other.
const char *bsv_type_schema(int32_t type);
// Schema context of a built-in type (NULL when there is none).
bsv_value *bsv_type_open_value(int32_t type);
// 1 for the swapped log type, 0 for the others.
int32_t bsv_type_get_os_endian(int32_t type);

// Adds a type to the registry: 0 (also when it is there already), -1 when
// the registry is full.
int32_t bsv_type_register(bsv_type_reg *reg);
// The registered type of that name, or NULL.
bsv_type_reg *bsv_type_find(const char *name);

// The "log" type: registered once; its type id.
int32_t bsv_reg_log();
int32_t bsv_get_log_type();
bsv_type_reg *bsv_log_type_reg();
