// The file-RPC frame, written once for the server and the client: an 8-byte
// head whose last word is the first word (id_len, big-endian) of the
// message's root attribute, then the rest of the root, padded to a multiple
// of 4. Requests carry version 1 and their request code; replies version 2
// and the code 0xFF. The head's first four bytes go in front of the root, in
// the headroom a blob_buf keeps (BLOB_BUF_HEADROOM), so head and message
// leave in one write.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpack/msg/blobmsg.h"
#include "libpal/memory/mem_str.h"

enum : uint32_t {
    YX_FRAME_MAGIC = 0,     // "YX"
    YX_FRAME_VERSION = 2,   // u8
    YX_FRAME_CODE = 3,      // u8
    YX_FRAME_ROOT_WORD = 4, // u32 big-endian: the root's id_len
    YX_FRAME_HEAD_SIZE = 8,
};
constexpr uint8_t YX_FRAME_REQUEST_VERSION = 1;
constexpr uint8_t YX_FRAME_REPLY_VERSION = 2;
constexpr uint8_t YX_FRAME_REPLY_CODE = 0xff;
static_assert(BLOB_BUF_HEADROOM >= YX_FRAME_ROOT_WORD, "the head fits in front of the root");

// The head's bytes in front of the root word: magic, version, code.
inline void yx_frame_put_prefix(uint8_t *head, uint8_t version, uint8_t code)
{
    head[YX_FRAME_MAGIC] = 'Y';
    head[YX_FRAME_MAGIC + 1] = 'X';
    head[YX_FRAME_VERSION] = version;
    head[YX_FRAME_CODE] = code;
}

inline bool yx_frame_magic_ok(const uint8_t *head)
{
    return head[YX_FRAME_MAGIC] == 'Y' && head[YX_FRAME_MAGIC + 1] == 'X';
}

// The root's length, its id_len word included, from a head or from a
// message that starts with the root word.
inline size_t yx_frame_root_len(const uint8_t *word)
{
    return mem_get_be32(word) & BLOB_ATTR_LEN_MASK;
}
