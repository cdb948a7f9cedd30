// URL parsing and printing, query getters and rewrites.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz_check.h"
#include "libpal/log/log2.h"
#include "libpal/memory/mem.h"
#include "libpal/string/str_map.h"
#include "libpal/utils/url.h"

namespace
{

struct rec {
    std::string proto, user, passwd, host, path, query, hash;
    int port;
    bool operator==(const rec &) const = default;
};

rec fields(const pl_url &u)
{
    return {u.proto, u.user, u.passwd, u.host, u.path, u.query, u.hash, u.port};
}

void check_round_trip(const std::string &text)
{
    std::vector<char> buf(URL_BUF_SIZE);
    pl_url u{};
    if (url_parse(&u, buf.data(), uint32_t(buf.size()), text.c_str()) != 0) return;
    std::vector<char> out(URL_BUF_SIZE * 4);
    url_fmt(&u, out.data(), out.size());
    std::string printed = out.data();
    // The parser trims the text and drops enclosing quotes; a printed text
    // that would lose them is not a text the parser can be asked to keep.
    std::string norm = printed;
    url_normalize(norm.data());
    if (strcmp(norm.c_str(), printed.c_str()) != 0 || printed.size() >= URL_BUF_SIZE) return;
    std::vector<char> buf2(URL_BUF_SIZE);
    pl_url again{};
    FUZZ_CHECK(url_parse(&again, buf2.data(), uint32_t(buf2.size()), printed.c_str()) == 0);
    if (!(fields(again) == fields(u)))
        fprintf(stderr, "text [%s]\nprinted [%s]\nhost [%s] [%s] path [%s] [%s]\n", text.c_str(),
                printed.c_str(), u.host, again.host, u.path, again.path);
    FUZZ_CHECK(fields(again) == fields(u));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    log2_set_level(nullptr, 1); // crit only: the log lines are not under test
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider in(data, size);
    std::string key = in.ConsumeRandomLengthString(16);
    std::string val = in.ConsumeRandomLengthString(64);
    int32_t mode = in.ConsumeIntegralInRange<int32_t>(0, 5);
    bool escape = in.ConsumeBool();
    size_t small = in.ConsumeIntegralInRange<size_t>(1, 64);
    std::string text = in.ConsumeRemainingBytesAsString();
    text = text.substr(0, strlen(text.c_str()));

    check_round_trip(text);

    // Parsing into a small buffer stays inside it.
    std::vector<char> tiny(small);
    pl_url u{};
    url_parse(&u, tiny.data(), uint32_t(tiny.size()), text.c_str());

    // Getters and shapes.
    char v[64];
    url_query_get(text.c_str(), key.c_str(), "d", v, sizeof v);
    url_query_get(text.c_str(), "key", "", v, 4);
    os_free(url_query_get_dup(text.c_str(), key.c_str(), ""));
    url_query_get_int(text.c_str(), key.c_str(), 1);
    url_query_get_ll(text.c_str(), "vol_idx", 1);
    url_query_get_size(text.c_str(), "sector_size", 1);
    int32_t i32;
    int64_t i64;
    uint64_t u64;
    url_query_get_int_chk(text.c_str(), key.c_str(), 0, &i32);
    url_query_get_ll_chk(text.c_str(), key.c_str(), 0, &i64);
    url_query_get_size_chk(text.c_str(), key.c_str(), 0, &u64);
    url_query_has(text.c_str(), key.c_str());
    if (str_map *m = url_query_to_map(text.c_str())) str_map_free(m);
    std::vector<char> out(URL_BUF_SIZE);
    url_log_fmt(text.c_str(), out.data());
    url_safe_hide_fmt(text.c_str(), out.data());
    url_get_path(text.c_str(), out.data(), small);
    url_strip_query(text.c_str(), out.data(), small);
    char root[32];
    url_split_root_path(text.c_str(), root, sizeof root, out.data(), out.size());
    url_split_name_path(text.c_str(), root, sizeof root, out.data(), small, escape);
    url_proto_type(text.c_str());
    str_is_url(text.c_str());

    // Rewrites never grow past the buffer and change nothing when they fail.
    std::vector<char> url(URL_BUF_SIZE);
    memcpy(url.data(), text.c_str(), std::min(text.size(), URL_BUF_SIZE - 1));
    std::string before = url.data();
    int32_t rc = url_set_query(url.data(), key.c_str(), val.c_str(), escape, mode);
    FUZZ_CHECK(strnlen(url.data(), URL_BUF_SIZE) < URL_BUF_SIZE);
    if (rc != 0) FUZZ_CHECK(before == url.data());
    before = url.data();
    if (url_add_query_str(url.data(), val.c_str()) != 0) FUZZ_CHECK(before == url.data());
    before = url.data();
    if (url_add_path(url.data(), key.c_str()) != 0) FUZZ_CHECK(before == url.data());
    FUZZ_CHECK(strnlen(url.data(), URL_BUF_SIZE) < URL_BUF_SIZE);
    return 0;
}
