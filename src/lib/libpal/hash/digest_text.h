// State texts of the digest contexts: every field in context order as
// lower-case hex without leading zeros, separated by commas.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/string/str_vector.h"

// Appends items to a caller buffer. Once an item does not fit, finish()
// empties the buffer and gives -1.
class digest_text_writer {
  public:
    digest_text_writer(char *buf, int32_t size);
    void words32(const uint32_t *v, size_t n);
    void words64(const uint64_t *v, size_t n);
    void bytes(const uint8_t *v, size_t n);
    int32_t finish();

  private:
    char *buf_;
    size_t size_;
    bool ok_;
    bool first_ = true;
};

// Splits a state text and parses its items in order. ok() is false when the
// number of items differs from the expected count or any item is rejected.
class digest_text_reader {
  public:
    digest_text_reader(const char *text, uint32_t count);
    ~digest_text_reader();
    digest_text_reader(const digest_text_reader &) = delete;
    digest_text_reader &operator=(const digest_text_reader &) = delete;

    void words32(uint32_t *v, size_t n);
    void words64(uint64_t *v, size_t n);
    void bytes(uint8_t *v, size_t n);
    bool ok() const { return ok_ && next_ == items_.count; }

  private:
    const char *next_item();
    str_vector items_;
    uint32_t next_ = 0;
    bool ok_;
};

// Lower-case hex of a digest into out (at least 2 n + 1 bytes).
void digest_hex(const uint8_t *d, size_t n, char *out, size_t size);
