// The "curl" driver (id 6): a file on an HTTP, HTTPS, FTP or FTPS server
// (SCP and SFTP when a known-hosts file lies next to the executable) as a
// read-only device, read by ranges where the server offers them.
#pragma once

#include "libblock/block.h"

bd_driver *bd_curl_init();
// Ends the transfer library when an open started it.
void bd_curl_exit();
// The scheme bit of a URL (1 http, 2 https, 4 ftp, 8 ftps, 16 scp, 32 sftp),
// or -1.
int32_t bd_curl_scheme(const char *url);
// Test seam: the folder searched for "curl-ca-bundle.crt" and
// "curl-known-hosts" instead of the executable's (NULL: the executable's).
void bd_curl_test_trust_dir(const char *dir);
