// Id tables of the network envelope and the built-in packet key.
#include "libbsv/bsv_net.h"

// Twelve product identifiers; a program's app_id is its index here.
const bsv_id_name bsv_app_ids[] = {
    {0, "none"}, {1, "yxd"},   {2, "yx_client"}, {3, "yxsh"},  {4, "yxraid"},  {5, "yxz"},
    {6, "yxi"},  {7, "yxvdi"}, {8, "yxvmdk"},    {9, "yxnbd"}, {10, "yxsync"}, {11, "yxupd"},
};
const size_t bsv_app_ids_count = sizeof bsv_app_ids / sizeof bsv_app_ids[0];

const bsv_id_name bsv_os_ids[] = {
    {1, "windows"}, {2, "linux"}, {3, "macosx"}, {4, "iphone"}, {5, "freebsd"},
};
const size_t bsv_os_ids_count = sizeof bsv_os_ids / sizeof bsv_os_ids[0];

const bsv_id_name bsv_arch_ids[] = {
    {1, "x86"},   {2, "x64"},          {10, "arm64"},       {12, "armv4tl"},
    {20, "mips"}, {24, "loongarch32"}, {25, "loongarch64"}, {27, "s390x"},
};
const size_t bsv_arch_ids_count = sizeof bsv_arch_ids / sizeof bsv_arch_ids[0];

// "yxd.bsv.udp.key!": the key collectors use unless "bsvlog_key" says otherwise.
const uint8_t bsv_net_default_key[BSV_NET_KEY_LEN] = {
    0x79, 0x78, 0x64, 0x2e, 0x62, 0x73, 0x76, 0x2e, 0x75, 0x64, 0x70, 0x2e, 0x6b, 0x65, 0x79, 0x21,
};
