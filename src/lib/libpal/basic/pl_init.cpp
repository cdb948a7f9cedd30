// Start and stop of the platform library.
#include "libpal/basic/pl_init.h"

#include <csignal>

bool os_socket_init_env()
{
    signal(SIGPIPE, SIG_IGN);
    return true;
}
