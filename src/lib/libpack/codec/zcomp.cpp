// The codec registry and the compressor handle.
#include "libpack/codec/zcomp.h"

#include <climits>
#include <cstring>

#include <lz4.h>

#include "libpal/log/log2.h"
#include "libpal/memory/mem.h"
#include "libpal/os/assert.h"

namespace
{

constexpr int32_t LZ4_ACCEL = 17;

int32_t none_dummy;

void *none_create(void *)
{
    return &none_dummy;
}

void none_destroy(void *) {}

int32_t none_copy(void *, const void *src, size_t len, void *dst, size_t cap)
{
    if (len > cap || len > INT32_MAX) return -1;
    if (len) memmove(dst, src, len);
    return static_cast<int32_t>(len);
}

void *lz4_create(void *)
{
    return LZ4_createStream();
}

void lz4_destroy(void *state)
{
    LZ4_freeStream(static_cast<LZ4_stream_t *>(state));
}

inline int clamp_cap(size_t cap)
{
    return cap > INT_MAX ? INT_MAX : static_cast<int>(cap);
}

int32_t lz4_compress(void *state, const void *src, size_t len, void *dst, size_t cap)
{
    if (len > static_cast<size_t>(LZ4_MAX_INPUT_SIZE)) return -1;
    int r =
        LZ4_compress_fast_extState(state, static_cast<const char *>(src), static_cast<char *>(dst),
                                   static_cast<int>(len), clamp_cap(cap), LZ4_ACCEL);
    // 0 means the output did not fit: a failure, not an empty result.
    if (r <= 0) return -1;
    return r;
}

int32_t lz4_decompress(void *, const void *src, size_t len, void *dst, size_t cap)
{
    if (len > INT_MAX) return -1;
    int r = LZ4_decompress_safe(static_cast<const char *>(src), static_cast<char *>(dst),
                                static_cast<int>(len), clamp_cap(cap));
    return r < 0 ? -1 : r;
}

const zcomp_codec codecs[] = {
    {"none", 0, none_create, none_destroy, none_copy, none_copy},
    {"lz4", 1, lz4_create, lz4_destroy, lz4_compress, lz4_decompress},
};

} // namespace

int64_t zcomp_bound(int64_t n)
{
    if (n < 0 || n > ZCOMP_MAX_INPUT) return 0;
    return n + n / 255 + 16;
}

int32_t zcomp_init()
{
    return 0;
}

zcomp_inst *zcomp_codec_instance_new(const zcomp_codec *codec, void *param)
{
    PL_CHK_ASSERT(codec, nullptr);
    void *state = codec->create(param);
    if (!state) return nullptr;
    auto *inst = static_cast<zcomp_inst *>(os_malloc0(sizeof(zcomp_inst)));
    if (!inst) {
        codec->destroy(state);
        return nullptr;
    }
    inst->codec = codec;
    inst->state = state;
    return inst;
}

void zcomp_codec_instance_free(zcomp_inst *inst)
{
    if (!inst) return;
    inst->codec->destroy(inst->state);
    os_free(inst);
}

int32_t zcomp_inst_id(const zcomp_inst *inst)
{
    return inst ? inst->codec->id : -1;
}

zcomp_inst *zcomp_find_by_name(const char *name, void *param)
{
    if (!name) return nullptr;
    for (const auto &c : codecs)
        if (strcmp(c.name, name) == 0) return zcomp_codec_instance_new(&c, param);
    return nullptr;
}

zcomp_inst *zcomp_find_by_id(int32_t id, void *param)
{
    for (const auto &c : codecs)
        if (c.id == id) return zcomp_codec_instance_new(&c, param);
    return nullptr;
}

int32_t zcomp_open_ex(zcomp *h)
{
    PL_CHK_ASSERT(h, -1);
    zcomp_codec_instance_free(h->inst);
    h->inst = nullptr;
    h->name[ZCOMP_NAME_SIZE - 1] = '\0';
    zcomp_inst *inst =
        h->name[0] ? zcomp_find_by_name(h->name, h->param) : zcomp_find_by_id(h->id, h->param);
    if (!inst) {
        log_debug("codec [%s] id=%d not found", h->name, h->id);
        return -1;
    }
    h->inst = inst;
    h->id = inst->codec->id;
    return 0;
}

int32_t zcomp_close(zcomp *h)
{
    if (!h) return 0;
    zcomp_codec_instance_free(h->inst);
    h->inst = nullptr;
    os_free_align(h->work);
    h->work = nullptr;
    h->work_size = 0;
    return 0;
}

void *zcomp_alloc_align_pagesize(zcomp *h, int64_t n)
{
    PL_CHK_ASSERT(h, nullptr);
    int32_t page = mem_pagesize;
    if (page <= 1) {
        log_warn("align must >=2");
        return nullptr;
    }
    if (n < 0 || n > ZCOMP_MAX_INPUT) return nullptr;
    if (!h->work || h->work_size < static_cast<size_t>(n)) {
        // At least one page, and whole pages, so that n = 0 has a real buffer.
        size_t size = (static_cast<size_t>(n) + page - 1) / page * page;
        if (size == 0) size = static_cast<size_t>(page);
        void *p = os_malloc_align(size, static_cast<size_t>(page));
        if (!p) {
            log_error("malloc %zu failed", size);
            return nullptr;
        }
        os_free_align(h->work);
        h->work = p;
        h->work_size = size;
    }
    static_cast<uint8_t *>(h->work)[0] = 0;
    return h->work;
}

int32_t zcomp_compress(zcomp *h, const void *src, size_t len, void *dst, size_t cap)
{
    if (!h || !h->inst || (!src && len) || (!dst && cap)) return -1;
    int32_t r = h->inst->codec->compress(h->inst->state, src, len, dst, cap);
    return r < 0 ? -1 : r;
}

int32_t zcomp_decompress(zcomp *h, const void *src, size_t len, void *dst, size_t cap)
{
    if (!h || !h->inst || (!src && len) || (!dst && cap)) return -1;
    int32_t r = h->inst->codec->decompress(h->inst->state, src, len, dst, cap);
    return r < 0 ? -1 : r;
}

int32_t zcomp_unpack2_ex(zcomp *h, const void *src, size_t len, void **out, int64_t expected)
{
    if (!h || !h->inst || !out) return -1;
    void *buf = zcomp_alloc_align_pagesize(h, expected);
    if (!buf) return -1;
    int32_t r = zcomp_decompress(h, src, len, buf, static_cast<size_t>(expected));
    if (r < 0 || r != expected) return -1;
    *out = buf;
    return 0;
}
