#include "raid_test_util.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace
{

mem_member *of(void *h)
{
    return static_cast<mem_member *>(h);
}

bool inject(mem_member *m, bool write)
{
    if (m->fail_after < 0 || (m->fail_writes_only && !write)) return false;
    if (m->fail_after > 0) {
        m->fail_after--;
        return false;
    }
    m->last_code = m->fail_code;
    return true;
}

void *t_open(const char *name, uint32_t, errp *e)
{
    auto it = mem_members().find(name);
    if (it == mem_members().end()) {
        ERRP_SET(e, VERR_FILE_NOT_FOUND, "%s", verr2str(VERR_FILE_NOT_FOUND));
        return nullptr;
    }
    return &it->second;
}
void t_close(void *) {}
void t_err_copy(void *h, errp *e)
{
    ERRP_SET(e, of(h)->last_code, "%s", verr2str(of(h)->last_code));
}
int32_t t_info(void *h, uint64_t *size, uint32_t *ss, errp *)
{
    *size = of(h)->size;
    *ss = of(h)->sector_size;
    return 0;
}
int64_t t_pwrite(void *h, const void *buf, uint32_t len, uint64_t off)
{
    mem_member *m = of(h);
    m->log.push_back({true, off, len});
    if (inject(m, true)) return -1;
    if (off % m->sector_size || len % m->sector_size || off + len > m->size) {
        m->last_code = VERR_INVALID_PARAMETER;
        return -1;
    }
    if (m->data.size() < off + len) m->data.resize(off + len);
    memcpy(m->data.data() + off, buf, len);
    return len;
}
int64_t t_pread(void *h, void *buf, uint32_t len, uint64_t off)
{
    mem_member *m = of(h);
    if (m->on_read) m->on_read();
    m->log.push_back({false, off, len});
    if (inject(m, false)) return -1;
    if (off % m->sector_size || len % m->sector_size || off + len > m->size) {
        m->last_code = VERR_INVALID_PARAMETER;
        return -1;
    }
    memset(buf, 0, len);
    if (off < m->data.size())
        memcpy(buf, m->data.data() + off, std::min<uint64_t>(len, m->data.size() - off));
    return len;
}
int32_t t_flush(void *)
{
    return 0;
}

} // namespace

std::map<std::string, mem_member> &mem_members()
{
    static std::map<std::string, mem_member> m;
    return m;
}

const raid_io_ops raid_test_ops = {t_open,   t_close, t_err_copy, t_info,
                                   t_pwrite, t_pread, t_flush,    true};

std::string raid_cfg_name(const raid_cfg &c)
{
    return "l" + std::to_string(c.level) + "_y" + std::to_string(c.layout) + "_n" +
           std::to_string(c.n) + "_c" + std::to_string(c.chunk);
}

std::vector<uint64_t> raid_cfg_sizes(const raid_cfg &c)
{
    // A few full stripes per member; a multiple of 8 sectors, so members with
    // 4096-byte sectors hold them too.
    const uint64_t rows = c.chunk == 1 ? 40 : c.chunk == 8 ? 6 : 2;
    std::vector<uint64_t> s(size_t(c.n), rows * c.chunk);
    if (c.level == RAID_LEVEL_JBOD)
        for (int32_t i = 0; i < c.n; i++)
            s[size_t(i)] = 64 * (uint64_t(i) * 3 + 5);
    return s;
}

uint64_t raid_cfg_capacity(const raid_cfg &c)
{
    const auto s = raid_cfg_sizes(c);
    const uint64_t m = s[0] * 512, n = uint64_t(c.n);
    switch (c.level) {
    case RAID_LEVEL_JBOD: {
        uint64_t sum = 0;
        for (uint64_t v : s)
            sum += v * 512;
        return sum;
    }
    case 0:
        return n * m;
    case 1:
        return m;
    case 10:
        return n / 2 * m;
    case 4:
    case 5:
        return (n - 1) * m;
    default:
        return (n - 2) * m;
    }
}

namespace
{

// One generator process per test process, fed one line per set: python's
// start-up is the costly part on a loaded machine.
struct gen_server {
    pid_t pid = -1;
    FILE *to = nullptr;
    FILE *from = nullptr;
    ~gen_server()
    {
        if (to) fclose(to);
        if (from) fclose(from);
        if (pid > 0) waitpid(pid, nullptr, 0);
    }
    bool start()
    {
        int in[2], out[2];
        if (pipe(in) || pipe(out)) return false;
        pid = fork();
        if (pid < 0) return false;
        if (pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[1]);
            close(out[0]);
            const std::string script =
                std::string(YXD_TEST_SRCDIR) + "/tests/lib/libraid/raid_gen.py";
            execlp("python3", "python3", script.c_str(), "serve", (char *)nullptr);
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        to = fdopen(in[1], "w");
        from = fdopen(out[0], "r");
        return to && from;
    }
};

} // namespace

bool raid_gen(const raid_cfg &c, const std::string &src, const std::string &prefix)
{
    static gen_server g;
    if (g.pid < 0 && !g.start()) return false;
    std::string sizes;
    for (uint64_t v : raid_cfg_sizes(c))
        sizes += (sizes.empty() ? "" : ",") + std::to_string(v);
    fprintf(g.to, "%d %d %u %s %s %s %d\n", c.level, c.layout, c.chunk, sizes.c_str(), src.c_str(),
            prefix.c_str(), c.n);
    fflush(g.to);
    char line[512] = {};
    if (!fgets(line, sizeof(line), g.from)) return false;
    if (strncmp(line, "ok", 2)) fprintf(stderr, "generator: %s", line);
    return !strncmp(line, "ok", 2);
}

std::string raid_read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void raid_write_file(const std::string &path, const std::string &data)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(data.data(), std::streamsize(data.size()));
}
