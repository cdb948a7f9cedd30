// Responses of any shape to the download's response reader over a memory
// connection: no crash, no body longer than its Content-Length, and a body
// only after the status line "HTTP/1.1 200 OK" (CRs dropped).
#include <cstring>
#include <string>

#include "../libpal/fuzz_check.h"
#include "../libpal/fuzz_common.h"
#include "libnet/http_get.h"
#include "libnet/net_conn.h"

namespace
{

struct sink_state {
    bool begun = false;
    uint64_t length = 0;
    uint64_t got = 0;
};

int32_t on_begin(void *ctx, uint64_t length)
{
    auto *s = static_cast<sink_state *>(ctx);
    FUZZ_CHECK(!s->begun);
    s->begun = true;
    s->length = length;
    return 0;
}

int32_t on_put(void *ctx, const void *, size_t len)
{
    auto *s = static_cast<sink_state *>(ctx);
    FUZZ_CHECK(s->begun);
    s->got += len;
    FUZZ_CHECK(s->got <= s->length);
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    net_conn nc{};
    errp e{};
    if (net_open3(&nc, "net://mem", nullptr, &e) != 0) return 0;
    if (size && net_write(&nc, data, size) != static_cast<int32_t>(size)) {
        net_close(&nc);
        return 0;
    }
    sink_state s;
    http_body_sink sink{on_begin, on_put, &s};
    // A small cap, so that the refusal of long bodies is reached as well.
    int64_t r = http_read_response(&nc, 4096, 0, nullptr, &sink);
    if (r >= 0) {
        FUZZ_CHECK(s.begun && s.got == s.length && uint64_t(r) == s.length);
        FUZZ_CHECK(s.length <= 4096);
        std::string first;
        for (size_t i = 0; i < size && data[i] != '\n'; i++)
            if (data[i] != '\r') first += static_cast<char>(data[i]);
        FUZZ_CHECK(first == "HTTP/1.1 200 OK");
    }
    net_close(&nc);
    return 0;
}
