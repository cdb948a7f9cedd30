// Whole-file reading for the digest helpers.
#include "libpal/hash/digest_file.h"

#include "libpal/memory/mem.h"
#include "libpal/memory/unique.h"
#include "libpal/os/open_flags.h"
#include "libpal/os/os_file.h"

int32_t digest_read_file(const char *path, void (*piece)(void *arg, const uint8_t *p, uint32_t n),
                         void *arg)
{
    constexpr uint32_t PIECE = 2u << 20;
    os_file_ptr f(os_file_open(path, PL_OF_RO | PL_OF_POPEN | PL_OF_SEQUENTIAL));
    if (!f)
        return -1;
    os_unique<uint8_t> buf(static_cast<uint8_t *>(os_malloc(PIECE)));
    if (!buf)
        return -1;
    for (;;) {
        int32_t n = os_file_read(f.get(), buf.get(), PIECE);
        if (n < 0)
            return -1;
        if (n == 0)
            return 0;
        piece(arg, buf.get(), uint32_t(n));
    }
}
