// The file requests on a logged-in session over the memory connection: the
// bodies of the open, stat, information, directory and handle requests and
// the texts of the restore sub-commands of ioctl (10038-10043), for an
// account without the shell right (rules: the scratch folder) and one with
// it (both held to the scratch folder by their rules), with an open file
// and an open directory. Every
// request must be answered or refused without harm: replies are well-formed
// frames, and nothing outside the scratch folder changes for the
// restricted account.
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz_session.h"
#include "libpal/os/sysinfo.h"
#include "libyxd/proto/yxd_proto.h"
#include "libyxd/server/qd_comm.h"

namespace
{

namespace fs = std::filesystem;

std::string g_root;    // holds the scratch folder and a file outside it
std::string g_scratch; // the restricted account's folder
user_rights g_restricted{};
user_rights g_full{};

enum kind : char { S = 's', I32 = '4', I64 = '8', BIN = 'b' };
struct field {
    const char *name;
    kind k;
};
struct request {
    int32_t code;
    std::vector<field> fields;
};

const std::vector<request> &requests()
{
    static const std::vector<request> r = {
        {YXD_REQ_OPEN, {{"path", S}, {"mode", I64}}},
        {YXD_REQ_OPEN2, {{"path", S}, {"flag", I32}, {"mode", I32}}},
        {YXD_REQ_WOPEN,
         {{"path", S},
          {"desire_access", I32},
          {"share_mode", I32},
          {"sec_attrib", S},
          {"creat_disp", I32},
          {"flag_attrib", I32},
          {"temp_handle", I64}}},
        {YXD_REQ_STAT, {{"path", S}}},
        {YXD_REQ_STAT2, {{"path", S}}},
        {YXD_REQ_LSTAT2, {{"path", S}}},
        {YXD_REQ_STATFS, {{"path", S}}},
        {YXD_REQ_FSTAT, {{"fd", I64}}},
        {YXD_REQ_FSTAT2, {{"fd", I64}}},
        {YXD_REQ_FINFO, {{"fd", I64}}},
        {YXD_REQ_CLOSE, {{"fd", I64}}},
        {YXD_REQ_FSYNC, {{"fd", I64}}},
        {YXD_REQ_CLOSEDIR, {{"fd", I64}}},
        {YXD_REQ_INFO, {}},
        {YXD_REQ_LSBLK, {}},
        {YXD_REQ_OPENDIR, {{"path", S}, {"pattern", S}}},
        {YXD_REQ_OPENDIR2, {{"path", S}, {"pattern", S}, {"flag", I32}}},
        {YXD_REQ_READDIR, {{"fd", I64}, {"len", I32}}},
        {YXD_REQ_READDIR2, {{"fd", I64}, {"len", I32}}},
        {YXD_REQ_SEEK, {{"fd", I64}, {"offset", I64}, {"mode", I64}}},
        {YXD_REQ_FTRUNCATE, {{"fd", I64}, {"len", I64}}},
        {YXD_REQ_FLOCK, {{"fd", I64}, {"type", I32}, {"offset", I64}, {"len", I64}}},
        {YXD_REQ_FUTIME,
         {{"fd", I64}, {"time_access", I64}, {"time_write", I64}, {"time_create", I64}}},
        {YXD_REQ_FUTIME2,
         {{"fd", I64},
          {"time_access", I64},
          {"time_write", I64},
          {"time_create", I64},
          {"time_access_ns", I32},
          {"time_write_ns", I32},
          {"time_create_ns", I32}}},
        {YXD_REQ_PWRITX, {{"fd", I64}, {"mode", I32}, {"len", I32}, {"offset", I64}}},
        {YXD_REQ_LSETXATTR,
         {{"path", S}, {"name", S}, {"flags", I32}, {"len", I32}, {"data", BIN}}},
        {YXD_REQ_IOCTL, {{"fd", I64}, {"cmd", I32}, {"len", I32}, {"data", BIN}}},
    };
    return r;
}

void make_tree()
{
    std::error_code ec;
    fs::remove_all(g_scratch, ec);
    fs::create_directories(g_scratch + "/d/sub", ec);
    FILE *f = fopen((g_scratch + "/f").c_str(), "w");
    if (f) {
        fputs("some bytes of a file\n", f);
        fclose(f);
    }
    fclose(fopen((g_scratch + "/d/a.txt").c_str(), "w"));
    fs::create_symlink("f", g_scratch + "/l", ec);
    fs::create_symlink(g_root + "/outside", g_scratch + "/out", ec);
}

fuzz_outside g_outside;

void setup()
{
    static bool done = false;
    if (done) return;
    done = true;
    fuzz_limit_file_size();
    g_root = fuzz_yxd_setup("yxd_file_fuzz_");
    g_scratch = g_root + "/s";
    g_outside.make(g_root);
    // No mount table: "statfs" answers from the path alone and never starts
    // the label program (a process per request would slow the run).
    std::string none = g_root + "/none";
    mkdir(none.c_str(), 0700);
    static std::string roots = none;
    os_sysinfo_set_roots(roots.c_str(), roots.c_str(), roots.c_str());
    os_sysinfo_set_label_prog("true");
    // Both accounts are held to the scratch folder: the fuzzer never
    // reaches the machine's own files.
    fuzz_rights(&g_restricted, g_scratch);
    fuzz_rights(&g_full, g_scratch, "", true, true);
}

std::string pick_path(FuzzedDataProvider &p)
{
    static const char *const tails[] = {"/f", "/d", "/l", "/d/a.txt", "/out", "/d/sub/", "/new",
                                        "/f\\0X\\0user.k", "/f\\0X\\0security.capability"};
    switch (p.ConsumeIntegralInRange(0, 3)) {
    case 0: return g_scratch + tails[p.ConsumeIntegralInRange<size_t>(0, 8)];
    case 1: return g_scratch + "/" + p.ConsumeRandomLengthString(64);
    case 2: return p.ConsumeRandomLengthString(128);
    default: return g_root + "/outside";
    }
}

// Texts of the restore sub-commands: tab-separated typed values.
std::string pick_text(FuzzedDataProvider &p)
{
    if (p.ConsumeBool()) return p.ConsumeRandomLengthString(256);
    std::string t;
    int n = p.ConsumeIntegralInRange(7, 11);
    for (int i = 0; i < n; i++) {
        if (i) t += '\t';
        if (i == 0 && p.ConsumeBool())
            t += pick_path(p);
        else if (p.ConsumeBool())
            t += std::to_string(p.ConsumeIntegral<uint32_t>() % 0x200000);
        else
            t += p.ConsumeRandomLengthString(16);
    }
    return t;
}

int64_t pick_fd(FuzzedDataProvider &p)
{
    switch (p.ConsumeIntegralInRange(0, 4)) {
    case 0: return 1;
    case 1: return QD_DIR_FD_BASE + 1;
    case 2: return p.ConsumeIntegralInRange(0, 4);
    case 3: return QD_DIR_FD_BASE + p.ConsumeIntegralInRange(0, 4);
    default: return p.ConsumeIntegral<int64_t>();
    }
}

// One request frame of the fuzzed fields (or bytes) into the connection.
void put_request(fuzz_session &s, FuzzedDataProvider &p)
{
    const auto &all = requests();
    const request &r = all[p.ConsumeIntegralInRange<size_t>(0, all.size() - 1)];
    blob_buf b{};
    FUZZ_CHECK(blob_buffer_reset(&b, BLOBMSG_TYPE_TABLE) == 0);
    bool raw = p.ConsumeIntegralInRange(0, 9) == 0;
    std::string data;
    for (const field &f : r.fields) {
        if (p.ConsumeIntegralInRange(0, 15) == 0) continue; // a missing attribute
        switch (f.k) {
        case S:
            blobmsg_add_string(&b, f.name,
                               !strcmp(f.name, "path") ? pick_path(p).c_str()
                                                       : p.ConsumeRandomLengthString(64).c_str());
            break;
        case I32: {
            uint32_t v = p.ConsumeIntegral<uint32_t>();
            if (!strcmp(f.name, "cmd")) v = YXD_IOCTL_SET_FILE_STAT + v % 6;
            // Mostly modest lengths: huge ones are refused or cut by the
            // file-size limit, and cost time.
            if (!strcmp(f.name, "len") && p.ConsumeIntegralInRange(0, 7) != 0) v %= 0x10000;
            blobmsg_add_u32(&b, f.name, v);
            break;
        }
        case I64:
            blobmsg_add_u64(&b, f.name,
                            !strcmp(f.name, "fd") ? static_cast<uint64_t>(pick_fd(p))
                                                  : p.ConsumeIntegral<uint64_t>());
            break;
        case BIN: {
            if (r.code == YXD_REQ_IOCTL) {
                data = pick_text(p);
                data.push_back('\0');
            } else if (p.ConsumeBool()) {
                std::string v = p.ConsumeRandomLengthString(128);
                data.resize(static_cast<size_t>(zcomp_bound(static_cast<int64_t>(v.size()))) + 1);
                int32_t c = zcomp_compress(&s.ctx->pack, v.data(), v.size(), data.data(), data.size());
                data.resize(c > 0 ? static_cast<size_t>(c) : 0);
            } else {
                data = p.ConsumeRandomLengthString(128);
            }
            blobmsg_put_field(&b, BLOBMSG_TYPE_BINARY, f.name, data.data(), data.size());
            break;
        }
        }
    }
    if (raw) {
        // The body as bytes: a root word of the fuzzed length, then bytes.
        std::string body = p.ConsumeRandomLengthString(512);
        uint32_t len = static_cast<uint32_t>(body.size() + 4);
        std::string all = {static_cast<char>(BLOBMSG_TYPE_TABLE), static_cast<char>(len >> 16),
                           static_cast<char>(len >> 8), static_cast<char>(len)};
        all += body;
        s.send(static_cast<uint8_t>(r.code), all.data(), all.size());
    } else {
        s.send(static_cast<uint8_t>(r.code), &b);
    }
    blob_buffer_release(&b);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    setup();
    make_tree();
    FuzzedDataProvider p(data, size);
    bool full = p.ConsumeBool();
    {
        fuzz_session s(full ? &g_full : &g_restricted, "lz4", true);
        errp e;
        FUZZ_CHECK(vf_open(s.ctx, (g_scratch + "/f").c_str(), 0x4, &e));
        FUZZ_CHECK(vf_opendir(s.ctx, (g_scratch + "/d").c_str(), "", 0, &e));
        s.serve(p, put_request);
    }
    // The restricted account never reaches outside its folder.
    if (!full) g_outside.check();
    return 0;
}
