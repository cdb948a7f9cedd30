// Block buffering shared by the block digests (MD5, SHA-1, SM3, SHA-256,
// SHA-512): each keeps a partial block in its context, runs whole blocks
// straight from the caller's data and ends with 0x80, zeros and the length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "libpal/memory/mem_str.h"

// Feeds len bytes to a context that holds `used` bytes of a B-byte block in
// buffer: the partial block is filled and run first, whole blocks are run
// from the data in place and the tail is kept. blocks(p, n) runs n blocks.
// Returns the bytes now held.
template <uint32_t B, class Blocks>
inline uint32_t digest_absorb(uint8_t *buffer, uint32_t used, const uint8_t *p, uint32_t len,
                              Blocks blocks)
{
    static_assert((B & (B - 1)) == 0, "block size is a power of two");
    if (used) {
        const uint32_t take = B - used;
        if (len < take) {
            memcpy(buffer + used, p, len);
            return used + len;
        }
        memcpy(buffer + used, p, take);
        blocks(buffer, size_t(1));
        p += take;
        len -= take;
    }
    if (len >= B) {
        blocks(p, size_t(len / B));
        p += len & ~(B - 1);
        len &= B - 1;
    }
    if (len)
        memcpy(buffer, p, len);
    return len;
}

// 0x80 and the zeros of the padding.
template <uint32_t B>
inline constexpr uint8_t digest_pad[B] = {0x80};

// Bytes of padding after `used` bytes of a B-byte block, so that an L-byte
// length ends the last block.
template <uint32_t B, uint32_t L>
constexpr uint32_t digest_pad_len(uint32_t used)
{
    return used < B - L ? B - L - used : 2 * B - L - used;
}

// Ends a message: the padding, then the L bytes of its length, each handed to
// the digest's own update(p, n).
template <uint32_t B, uint32_t L, class Update>
inline void digest_pad_final(uint32_t used, const uint8_t (&length)[L], Update update)
{
    update(digest_pad<B>, digest_pad_len<B, L>(used));
    update(length, L);
}

// Words in big-endian byte order into out.
template <class W>
inline void digest_put_be(uint8_t *out, const W *v, size_t n)
{
    static_assert(sizeof(W) == 4 || sizeof(W) == 8);
    for (size_t i = 0; i < n; i++) {
        if constexpr (sizeof(W) == 4)
            mem_put_be32(out, sizeof(W) * i, v[i]);
        else
            mem_put_be64(out, sizeof(W) * i, v[i]);
    }
}
