// Start and stop of the platform library.
#include "libpal/basic/pl_init.h"

#include <sys/random.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>

#include "libpal/basic/clock.h"
#include "libpal/basic/thread_name.h"
#include "libpal/hash/hash_misc.h"
#include "libpal/memory/mem.h"
#include "libpal/network/resolve.h"
#include "libpal/os/os_dlopen.h"
#include "libpal/os/os_stat.h"
#include "libpal/os/pl_file.h"
#include "libpal/os/posix/os_signal.h"
#include "libpal/os/posix/os_wrappers.h"
#include "libpal/tframe/app_frame.h"
#include "libpal/vfile/yxfile.h"
#include "libpal/log/log2.h"

namespace
{

bool init_done = false;
bool exit_done = false;

// Seeds from the system's secure source: the start time (published in
// "proc_start_time") would make every drawn key and name predictable.
void seed_generators()
{
    uint32_t words[3] = {};
    size_t got = 0;
    while (got < sizeof words) {
        ssize_t n = getrandom(reinterpret_cast<char *>(words) + got, sizeof words - got, 0);
        if (n > 0) {
            got += size_t(n);
        } else if (n < 0 && errno != EINTR) {
            break;
        }
    }
    if (got < sizeof words) {
        pl_rand_seed_random();
        srand(pl_rand_xorshift());
        return;
    }
    srand(words[0]);
    // pl_rand_seed keeps value - 1; a zero state takes the generator's fallback
    pl_rand_seed(int64_t((uint64_t(words[1]) << 32 | words[2]) + 1));
}

} // namespace

bool os_socket_init_env()
{
    signal(SIGPIPE, SIG_IGN);
    return true;
}

int32_t pl_os_init()
{
    os_default_ulimits();
    seed_generators();
    os_cwd_mutex_init();
    os_panic_init_signals();
    return 0;
}

int32_t pl_os_exit()
{
    os_sig_thread_stop();
    os_cwd_mutex_exit();
    return 0;
}

void pl_sysinfo_init()
{
    app_host_facts &h = g_app.host;
    h.os_name = APP_PLAT_NAME;
    h.arch_name = APP_ARCH_NAME;
    h.mac = os_mac_get();
    h.boot_time = os_boot_time();
    h.start_clock = os_clock_ms();
    os_get_hostname(h.host_name, sizeof h.host_name);
    h.start_time = int64_t(time(nullptr));
    h.os_id = 2;
    h.arch_id = 2;
    g_app.host_valid.store(1, std::memory_order_release);
}

int32_t pl_init()
{
    if (!init_done) os_fd_note_inherited(); // before anything of ours opens
    log_verb("==>\n");
    if (init_done) return 0;
    init_done = true;
    pl_os_init();
    if (!os_socket_init_env()) log_error("os_socket_init_env failed\n");
    mem_init();
    pl_file_init();
    yxfile_init();
    pl_sysinfo_init();
    return 0;
}

int32_t pl_exit()
{
    if (exit_done) return 0;
    exit_done = true;
    pl_os_exit();
    os_thread_name_exit();
    log2_exit(nullptr);
    yxfile_exit();
    pl_file_exit();
    return 0;
}
