// The readers of the race rows, shared by the read and the exact-read rows:
// who reads (a local pread, the project's client with or without resume,
// the raw client of yxd_rw.py) and the project's client as a reader.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include "libpal/os/open_flags.h"
#include "libyxd/client/qd_client.h"

namespace yxd_test
{

enum class race_by { local, client, resume, raw };

// A reader's name in the printed rows, e.g. "client yxps resume".
inline std::string race_reader_name(race_by by, const std::string &channel)
{
    static const char *const by_name[] = {"local pread", "client", "client", "raw"};
    return std::string(by_name[static_cast<int>(by)]) + (channel.empty() ? "" : " ") + channel +
           (by == race_by::resume ? " resume" : "");
}

// The project's client, with or without resume, on a channel's URL: one
// exchange per read of up to block bytes whatever block size it measured; a
// session whose read failed is left and another logged in.
struct race_client {
    std::string url, file;
    bool resume;
    uint32_t block;
    errp e{};
    yxd_cli *cli = nullptr;
    yxd_cli_handle *h = nullptr;

    race_client(std::string u, std::string f, bool r, uint32_t block_bytes)
        : url(std::move(u)), file(std::move(f)), resume(r), block(block_bytes)
    {
    }
    ~race_client()
    {
        if (cli) yxd_cli_exit(cli);
    }
    race_client(const race_client &) = delete;
    race_client &operator=(const race_client &) = delete;

    void leave()
    {
        if (cli) yxd_cli_exit_nologout(cli);
        cli = nullptr;
        h = nullptr;
    }
    // Bytes read, -1 (why told) for a failed read, -2 when no login.
    int64_t read(uint8_t *buf, int32_t len, int64_t off, std::string *why)
    {
        if (!cli) {
            cli = yxd_cli_connect_default(url.c_str(), &e);
            if (cli && (!resume || yxd_cli_enable_resume(cli) == 0)) {
                cli->block_size = std::max<uint32_t>(cli->block_size, block);
                h = yxd_cli_open(cli, file.c_str(), PL_OF_RO);
            }
            if (!h) {
                *why = std::string("login: ") + errp_str(&e);
                leave();
                return -2;
            }
        }
        const int64_t n = yxd_cli_read(h, buf, static_cast<size_t>(len), off);
        if (n >= 0) return n;
        *why = errp_str(&e);
        leave();
        return -1;
    }
};

} // namespace yxd_test
