// State texts of the digest contexts.
#include "libpal/hash/digest_text.h"

#include <cerrno>

#include "libpal/string/str_codec.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_num.h"
#include "libpal/string/str_safe.h"

digest_text_writer::digest_text_writer(char *buf, int32_t size)
    : buf_(buf), size_(size > 0 ? size_t(size) : 0), ok_(buf && size > 0)
{
    if (ok_)
        buf_[0] = '\0';
}

// Items are joined by commas without a trailing one, so that a buffer of
// exactly the text's length and its NUL is enough.
void digest_text_writer::words32(const uint32_t *v, size_t n)
{
    for (size_t i = 0; i < n && ok_; i++, first_ = false)
        ok_ = strcat_printf(buf_, size_, first_ ? "%x" : ",%x", v[i]) >= 0;
}

void digest_text_writer::words64(const uint64_t *v, size_t n)
{
    for (size_t i = 0; i < n && ok_; i++, first_ = false)
        ok_ = strcat_printf(buf_, size_, first_ ? "%llx" : ",%llx",
                            static_cast<unsigned long long>(v[i])) >= 0;
}

void digest_text_writer::bytes(const uint8_t *v, size_t n)
{
    for (size_t i = 0; i < n && ok_; i++, first_ = false)
        ok_ = strcat_printf(buf_, size_, first_ ? "%x" : ",%x", v[i]) >= 0;
}

int32_t digest_text_writer::finish()
{
    if (!ok_) {
        if (buf_ && size_)
            buf_[0] = '\0'; // never hand out a cut state
        return -1;
    }
    return 0;
}

digest_text_reader::digest_text_reader(const char *text, uint32_t count)
{
    str_vector_init(&items_, 0);
    ok_ = text && str_vector_split(text, ",", &items_) == 0 && items_.count == count;
}

digest_text_reader::~digest_text_reader()
{
    str_vector_exit(&items_);
}

const char *digest_text_reader::next_item()
{
    if (!ok_ || next_ >= items_.count) {
        ok_ = false;
        return nullptr;
    }
    const char *s = items_.items[next_++];
    // The strict parsers give 0 for a text they reject; an empty item or one
    // with other chars than hex digits must not load as 0.
    if (!s || !s[0] || !str_chk_chrs(s, STR_CHK_XDIGIT)) {
        ok_ = false;
        return nullptr;
    }
    return s;
}

void digest_text_reader::words32(uint32_t *v, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        const char *s = next_item();
        if (!s)
            return;
        errno = 0;
        v[i] = str_ato32x(s);
        if (errno)
            ok_ = false;
    }
}

void digest_text_reader::words64(uint64_t *v, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        const char *s = next_item();
        if (!s)
            return;
        errno = 0;
        v[i] = str_ato64x(s);
        if (errno)
            ok_ = false;
    }
}

void digest_text_reader::bytes(uint8_t *v, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        const char *s = next_item();
        if (!s)
            return;
        errno = 0;
        v[i] = str_ato8x(s);
        if (errno)
            ok_ = false;
    }
}

void digest_hex(const uint8_t *d, size_t n, char *out, size_t size)
{
    str_hex_encode_buf(d, n, out, size);
}
