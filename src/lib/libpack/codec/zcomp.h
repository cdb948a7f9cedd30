// The codec registry "zcomp": one-call block codecs chosen by name or id
// ("none" 0, "lz4" 1, fixed for good: peers and stored images use them) and
// the compressor handle with its page-aligned work buffer.
#pragma once

#include <cstddef>
#include <cstdint>

// A codec. Every slot is required. The name and id are stored by peers and
// images: once used they never change.
struct zcomp_codec {
    const char *name;
    int32_t id;
    // A state for one thread (param is the codec's own, may be NULL), or
    // NULL without memory.
    void *(*create)(void *param);
    void (*destroy)(void *state);
    // Transforms len bytes of src into dst, which holds cap bytes: the bytes
    // written, or a negative value when they do not fit or the input is not
    // the codec's. Never a partial result; nothing is logged.
    int32_t (*compress)(void *state, const void *src, size_t len, void *dst, size_t cap);
    int32_t (*decompress)(void *state, const void *src, size_t len, void *dst, size_t cap);
};

struct zcomp_inst {
    const zcomp_codec *codec;
    void *state;
};

// The compressor handle, embedded in its owner and zeroed at creation. It
// belongs to one thread: its work buffer serves both directions.
constexpr size_t ZCOMP_NAME_SIZE = 16;
struct zcomp {
    zcomp_inst *inst;
    void *work; // page-aligned, grows only
    size_t work_size;
    int32_t id; // selects when name is empty; the selected codec's id after
    char name[ZCOMP_NAME_SIZE];
    void *param;
};

// The largest input of a codec, and so the largest work buffer.
constexpr int64_t ZCOMP_MAX_INPUT = 0x7E000000;

// n + n / 255 + 16, or 0 for n below 0 or above ZCOMP_MAX_INPUT.
int64_t zcomp_bound(int64_t n);

int32_t zcomp_init();
zcomp_inst *zcomp_codec_instance_new(const zcomp_codec *codec, void *param);
void zcomp_codec_instance_free(zcomp_inst *inst);
int32_t zcomp_inst_id(const zcomp_inst *inst);
// A new instance of the first codec named exactly name / of the id; NULL.
zcomp_inst *zcomp_find_by_name(const char *name, void *param = nullptr);
zcomp_inst *zcomp_find_by_id(int32_t id, void *param = nullptr);

// Selects the handle's codec by name, or by id when the name is empty.
int32_t zcomp_open_ex(zcomp *h);
int32_t zcomp_close(zcomp *h);
// The work buffer with at least n bytes (at least one page), page-aligned;
// NULL for n below 0 or above ZCOMP_MAX_INPUT, or without memory.
void *zcomp_alloc_align_pagesize(zcomp *h, int64_t n);
// Bytes written, or -1 (no codec, a failure, or no room).
int32_t zcomp_compress(zcomp *h, const void *src, size_t len, void *dst, size_t cap);
int32_t zcomp_decompress(zcomp *h, const void *src, size_t len, void *dst, size_t cap);
// Unpacks into the work buffer: 0 with *out set when exactly expected bytes
// came out, else -1.
int32_t zcomp_unpack2_ex(zcomp *h, const void *src, size_t len, void **out, int64_t expected);
