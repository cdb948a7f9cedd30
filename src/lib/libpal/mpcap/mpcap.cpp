// Writer of classic pcap capture files. Logs under the binary-record tag.
#undef LOG_TAG
#define LOG_TAG "bsv"

#include "libpal/mpcap/mpcap.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "libpal/memory/mem.h"
#include "libpal/memory/mem_str.h"
#include "libpal/os/assert.h"
#include "libpal/os/posix/os_wrappers.h"

namespace
{

static_assert(offsetof(pcap_hdr, magic) == PCAP_H_MAGIC &&
                  offsetof(pcap_hdr, version_major) == PCAP_H_VERSION_MAJOR &&
                  offsetof(pcap_hdr, version_minor) == PCAP_H_VERSION_MINOR &&
                  offsetof(pcap_hdr, thiszone) == PCAP_H_THISZONE &&
                  offsetof(pcap_hdr, sigfigs) == PCAP_H_SIGFIGS &&
                  offsetof(pcap_hdr, snaplen) == PCAP_H_SNAPLEN &&
                  offsetof(pcap_hdr, network) == PCAP_H_NETWORK,
              "pcap_hdr holds the global header as the file does");

// The global header as the 24 bytes of the file.
void hdr_bytes(const pcap_hdr *h, uint8_t out[PCAP_FILE_HDR_SIZE])
{
    memcpy(out, h, PCAP_FILE_HDR_SIZE);
}

void rec_bytes(const pcap_pkthdr *h, bool big, uint8_t out[PCAP_REC_HDR_SIZE])
{
    mem_put_ord32(big, out, PCAP_R_TS_SEC, h->ts_sec);
    mem_put_ord32(big, out, PCAP_R_TS_USEC, h->ts_usec);
    mem_put_ord32(big, out, PCAP_R_INCL_LEN, h->incl_len);
    mem_put_ord32(big, out, PCAP_R_ORIG_LEN, h->orig_len);
}

// incl_len of a record header read from the file.
uint32_t rec_incl_len(const uint8_t rec[PCAP_REC_HDR_SIZE], bool big)
{
    return mem_get_ord32(big, rec, PCAP_R_INCL_LEN);
}

bool read_at(FILE *fp, int64_t off, void *buf, size_t n)
{
    return fseeko(fp, off, SEEK_SET) == 0 && fread(buf, 1, n, fp) == n;
}

int64_t file_end(FILE *fp)
{
    if (fseeko(fp, 0, SEEK_END) != 0) return -1;
    return ftello(fp);
}

// Offset just past the last whole record of the records from offset 24 up
// to size (the point where a torn record begins); -1 on a read error.
int64_t whole_records_end(FILE *fp, int64_t size, bool big)
{
    int64_t off = PCAP_FILE_HDR_SIZE;
    uint8_t rec[PCAP_REC_HDR_SIZE];
    while (off + int64_t(PCAP_REC_HDR_SIZE) <= size) {
        if (!read_at(fp, off, rec, sizeof rec)) return -1;
        int64_t next = off + int64_t(PCAP_REC_HDR_SIZE) + rec_incl_len(rec, big);
        if (next > size) break;
        off = next;
    }
    return off;
}

pcap_dumper *dumper_new(pcap_hdr *hdr, const char *path)
{
    auto *d = static_cast<pcap_dumper *>(os_malloc0(sizeof(pcap_dumper)));
    if (!d) return nullptr;
    d->hdr = hdr;
    d->kind = PCAP_DUMP_FILE;
    d->path = os_strdup(path);
    if (!d->path) {
        os_free(d);
        return nullptr;
    }
    return d;
}

bool write_header(pcap_dumper *d)
{
    uint8_t b[PCAP_FILE_HDR_SIZE];
    hdr_bytes(d->hdr, b);
    return fwrite(b, sizeof b, 1, d->fp) == 1;
}

// Brings an existing file into a state where records can be appended under
// this header: false when it is not a capture with the same header.
bool check_existing(pcap_dumper *d, int64_t size)
{
    uint8_t want[PCAP_FILE_HDR_SIZE];
    uint8_t have[PCAP_FILE_HDR_SIZE];
    hdr_bytes(d->hdr, want);
    size_t n = size < int64_t(sizeof have) ? size_t(size) : sizeof have;
    if (!read_at(d->fp, 0, have, n)) {
        log_error_eno("read [%s] error: ", d->path);
        return false;
    }
    if (memcmp(have, want, n) != 0) {
        log_error("[%s] is not a capture file with this header, not appended\n", d->path);
        return false;
    }
    int64_t keep = 0; // a header cut short by a crash is written again
    if (n == sizeof have) {
        keep = whole_records_end(d->fp, size, d->hdr->swap != 0);
        if (keep < 0) {
            log_error_eno("read [%s] error: ", d->path);
            return false;
        }
    }
    if (keep != size) {
        log_warn("[%s] torn record at offset=%lld cut\n", d->path, static_cast<long long>(keep));
        fflush(d->fp);
        if (ftruncate(fileno(d->fp), keep) != 0) {
            log_error_eno("ftruncate [%s] error: ", d->path);
            return false;
        }
    }
    if (keep == 0 && !write_header(d)) return false;
    return fseeko(d->fp, 0, SEEK_END) == 0;
}

pcap_dumper *open_imp(pcap_hdr *hdr, const char *path, bool append)
{
    PL_CHK_ASSERT(hdr != nullptr && path != nullptr, nullptr);
    pcap_dumper *d = dumper_new(hdr, path);
    if (!d) return nullptr;
    // Both modes can read, which the cap needs.
    d->fp = os_fopen2(path, append ? "ab+" : "wb+");
    bool ok = d->fp != nullptr;
    if (ok && append) {
        int64_t size = file_end(d->fp);
        ok = size == 0 ? write_header(d) : size > 0 && check_existing(d, size);
    } else if (ok) {
        ok = write_header(d);
    }
    if (!ok) {
        pcap_dump_close(d);
        return nullptr;
    }
    return d;
}

} // namespace

pcap_hdr *pcap_open_dead(uint32_t linktype, uint32_t snaplen, int32_t byte_order)
{
    auto *h = static_cast<pcap_hdr *>(os_malloc0(sizeof(pcap_hdr)));
    if (!h) return nullptr;
    bool big = byte_order == 1;
    uint8_t b[PCAP_FILE_HDR_SIZE] = {};
    mem_put_ord32(big, b, PCAP_H_MAGIC, PCAP_MAGIC);
    mem_put_ord16(big, b, PCAP_H_VERSION_MAJOR, 2);
    mem_put_ord16(big, b, PCAP_H_VERSION_MINOR, 4);
    mem_put_ord32(big, b, PCAP_H_SNAPLEN, snaplen);
    mem_put_ord32(big, b, PCAP_H_NETWORK, linktype);
    memcpy(static_cast<void *>(h), b, PCAP_FILE_HDR_SIZE);
    h->swap = big ? 1 : 0;
    return h;
}

void pcap_close(pcap_hdr *hdr)
{
    os_free(hdr);
}

pcap_dumper *pcap_dump_open(pcap_hdr *hdr, const char *path)
{
    return open_imp(hdr, path, false);
}

pcap_dumper *pcap_dump_open_append(pcap_hdr *hdr, const char *path)
{
    return open_imp(hdr, path, true);
}

int32_t pcap_dump(pcap_dumper *d, const pcap_pkthdr *h, const void *data)
{
    PL_CHK_ASSERT(d != nullptr && h != nullptr, 0);
    PL_CHK_ASSERT(data != nullptr || h->incl_len == 0, 0);
    if (!d->fp) return 0;
    uint8_t rec[PCAP_REC_HDR_SIZE];
    rec_bytes(h, d->hdr->swap != 0, rec);
    if (fwrite(rec, sizeof rec, 1, d->fp) != 1) return 0;
    if (h->incl_len == 0) return 1;
    return int32_t(fwrite(data, h->incl_len, 1, d->fp));
}

int32_t pcap_dump_flush(pcap_dumper *d)
{
    PL_CHK_ASSERT(d != nullptr, -1);
    if (d->kind == PCAP_DUMP_PIPE || d->kind == PCAP_DUMP_PIPE2) return d->pipe_status;
    if (!d->fp) return -1;
    return fflush(d->fp);
}

void pcap_dump_close(pcap_dumper *d)
{
    if (!d) return;
    if (d->fp) fclose(d->fp);
    os_free(d->path);
    os_free(d);
}

int32_t pcap_dump_reset(pcap_dumper *d)
{
    PL_CHK_ASSERT(d != nullptr, -1);
    if (d->kind != PCAP_DUMP_PIPE) return -1;
    d->connected = 0;
    d->pipe_status = 0;
    return 0;
}

int32_t pcap_dump_unblock(pcap_dumper *d)
{
    PL_CHK_ASSERT(d != nullptr, -1);
    if (d->kind != PCAP_DUMP_PIPE) return -1;
    // Releasing a waiting named-pipe writer has nothing to do on this platform.
    return 0;
}

// Once the file reaches fsize bytes, the records before the first record
// boundary at or past fsize / 2 (at least one record) are dropped, but never
// the newest one, even when it alone passes the cap (as a log file keeps its
// newest line): a file of one record stays as it is. The rest
// goes with the file's own header into a temporary file beside it, which
// then replaces the file, so that a crash never leaves a half-written
// capture. Only the records kept are read.
int32_t pcap_dump_set_fsize(pcap_dumper *d, uint32_t fsize)
{
    PL_CHK_ASSERT(d != nullptr, -1);
    if (!d->fp) return -1;
    FILE *fp = d->fp;
    int64_t size = file_end(fp);
    if (size < 0) {
        log_error_eno("ftell error: ");
        return -1;
    }
    if (size < int64_t(fsize)) return 0;

    bool big = d->hdr->swap != 0;
    const int64_t half = fsize / 2;
    int64_t cut = PCAP_FILE_HDR_SIZE;
    bool stepped = false;
    bool failed = false;
    uint8_t rec[PCAP_REC_HDR_SIZE];
    while (!stepped || cut < half) {
        if (cut + int64_t(PCAP_REC_HDR_SIZE) > size || !read_at(fp, cut, rec, sizeof rec)) {
            failed = true;
            break;
        }
        int64_t next = cut + int64_t(PCAP_REC_HDR_SIZE) + rec_incl_len(rec, big);
        if (next > size) {
            cut = next;
            failed = true;
            break;
        }
        if (next == size) break; // the newest record stays
        cut = next;
        stepped = true;
    }
    if (failed) {
        log_error("file error offset=%lld fsize=%lld\n", static_cast<long long>(cut),
                  static_cast<long long>(size));
        fseeko(fp, 0, SEEK_END);
        return -1;
    }
    if (!stepped) {
        fseeko(fp, 0, SEEK_END);
        return 0;
    }

    uint8_t head[PCAP_FILE_HDR_SIZE];
    if (!read_at(fp, 0, head, sizeof head)) {
        log_error_eno("read [%s] error: ", d->path);
        fseeko(fp, 0, SEEK_END);
        return -1;
    }
    std::string tmpl = std::string(d->path) + ".XXXXXX";
    int fd = mkstemp(tmpl.data());
    FILE *out = fd >= 0 ? fdopen(fd, "wb+") : nullptr;
    if (!out) {
        log_error_eno("fopen error: ");
        if (fd >= 0) {
            close(fd);
            unlink(tmpl.c_str());
        }
        fseeko(fp, 0, SEEK_END);
        return -1;
    }
    struct stat st {
    };
    if (fstat(fileno(fp), &st) == 0) fchmod(fd, st.st_mode & 07777);

    bool ok = fwrite(head, sizeof head, 1, out) == 1 && fseeko(fp, cut, SEEK_SET) == 0;
    std::vector<char> buf(64 * 1024);
    for (int64_t left = size - cut; ok && left > 0;) {
        size_t n = left < int64_t(buf.size()) ? size_t(left) : buf.size();
        ok = fread(buf.data(), 1, n, fp) == n && fwrite(buf.data(), 1, n, out) == n;
        left -= int64_t(n);
    }
    ok = ok && fflush(out) == 0 && fsync(fileno(out)) == 0;
    if (ok && rename(tmpl.c_str(), d->path) != 0) {
        log_error_eno("rename [%s] error: ", d->path);
        ok = false;
    } else if (!ok) {
        log_error_eno("write [%s] error: ", tmpl.c_str());
    }
    if (!ok) {
        fclose(out);
        unlink(tmpl.c_str());
        fseeko(fp, 0, SEEK_END);
        return -1;
    }
    fclose(fp);
    d->fp = out; // now the capped file, positioned at its end
    return 0;
}
