// Release by scope for NBD clients (see libpal/memory/unique.h).
#pragma once

#include "libnbd/nbd_client.h"
#include "libpal/memory/unique.h"

using nbdcli_ptr = std::unique_ptr<nbdcli, pl_closer<nbdcli_close>>;
