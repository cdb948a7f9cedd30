// Path-level file helpers.
#include "libpal/os/os_file_util.h"

#include <cstring>

#include "libpal/os/assert.h"
#include "libpal/string/str_buf.h"

int os_fskip_bom(FILE *f)
{
    unsigned char bom[3];
    if (fread(bom, 1, 3, f) == 3 && bom[0] == 0xEF && bom[1] == 0xBB && bom[2] == 0xBF)
        return fseek(f, 3, SEEK_SET);
    return fseek(f, 0, SEEK_SET);
}

char *os_cat(const char *path)
{
    PL_CHK_ASSERT(path, nullptr);
    FILE *f = fopen(path, "re");
    if (!f) return nullptr;
    str_buf *b = str_buf_new();
    if (!b) {
        fclose(f);
        return nullptr;
    }
    os_fskip_bom(f);
    char block[4096 + 1];
    for (;;) {
        size_t n = fread(block, 1, 4096, f);
        block[n] = '\0';
        if (n && str_buf_cat(b, block) != 0) break;
        if (n < 4096) break;
    }
    fclose(f);
    return str_buf_detach(b);
}
