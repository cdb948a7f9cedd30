// Remote block devices end to end: a live server on loopback opens one
// partition of a disk image that an NBD server and a web server export, for
// the python3 protocol client, which reads it whole.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/server_proc.h"
#include "lib/libyxd/server/rw_server.h"

using namespace yxd_test;

namespace
{

TEST(qd_bdev_url, partition_of_an_nbd_export_and_a_web_file)
{
    rw_server s;
    ASSERT_TRUE(s.started);
    std::string img = s.d.file("d.img");
    run("head -c 40M /dev/urandom > " + sq(img));
    run("printf 'label: dos\\n2048,16384,83\\n18432,,5\\n20480,8192,83\\n30720,8192,83\\n' | "
        "sfdisk -q " + sq(img));
    // d.img5, the second volume in list order, as dd cuts it.
    std::string start = run("sfdisk -J " + sq(img) +
                            " | jq '.partitiontable.partitions[] | select(.node|endswith(\"5\")) "
                            "| .start'");
    std::string size = run("sfdisk -J " + sq(img) +
                           " | jq '.partitiontable.partitions[] | select(.node|endswith(\"5\")) "
                           "| .size'");
    ASSERT_FALSE(start.empty());
    std::string want = run("dd if=" + sq(img) + " bs=512 skip=" + start + " count=" + size +
                           " status=none | sha256sum | cut -d' ' -f1");

    int nbd_port = free_port();
    server_proc nbd({"nbdkit", "-f", "-r", "-i", "127.0.0.1", "-p", std::to_string(nbd_port),
                     "file", img},
                    s.d.file("nbdkit.log"));
    int web_port = free_port();
    std::string conf = s.d.file("lighttpd.conf");
    write_file(conf, "server.document-root = \"" + s.d.str() + "\"\nserver.bind = \"127.0.0.1\"\n" +
                         "server.port = " + std::to_string(web_port) + "\nserver.errorlog = \"" +
                         s.d.file("lighttpd.err") + "\"\n");
    server_proc web({"lighttpd", "-D", "-f", conf}, s.d.file("lighttpd.out"));
    ASSERT_TRUE(wait_port(nbd_port));
    ASSERT_TRUE(wait_port(web_port));

    std::string bdevs = "[\"nbd://127.0.0.1:" + std::to_string(nbd_port) +
                        "/exp?vol_idx=2\", \"http://127.0.0.1:" + std::to_string(web_port) +
                        "/d.img?vol_idx=2\"]";
    EXPECT_EQ("ok", s.client("bdev_sha", ", \"bdevs\": " + bdevs + ", \"sha\": \"" + want + "\""));
}

} // namespace
