// Release by scope for VMDK writers (see libpal/memory/unique.h): the owner
// frees the writer without writing its footer.
#pragma once

#include "libpal/memory/unique.h"
#include "libvmdk/image/vmdk_writer.h"

using vmdk_writer_ptr = std::unique_ptr<vmdk_writer, pl_closer<vmdk_free>>;
