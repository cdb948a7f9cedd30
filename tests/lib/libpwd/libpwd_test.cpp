#include "libpwd/libpwd.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "common/log_capture.h"
#include "common/test_regex.h"
#include "pwd_env.h"

using namespace pwd_test;

namespace
{

struct pwd_store {
    libpwd_ctx *ctx;
    explicit pwd_store(const libpwd_init_opts &o) : ctx(libpwd_init(&o)) {}
    pwd_store(const char *u, const char *p, int32_t fail_count = 5)
    {
        libpwd_init_opts o{};
        o.user = u;
        o.passwd = p;
        o.fail_count = fail_count;
        o.fail_wait_m = 60;
        o.reversible = 1;
        ctx = libpwd_init(&o);
    }
    ~pwd_store() { libpwd_free(ctx); }
};

std::string hex(const std::string &s)
{
    std::string out;
    char b[3];
    for (unsigned char c : s) {
        snprintf(b, sizeof(b), "%02x", c);
        out += b;
    }
    return out;
}

int64_t failing_random(void *, uint32_t)
{
    return -1;
}

} // namespace

TEST(libpwd, stored_digest_matches_openssl_and_logs_in_with_either_form)
{
    for (std::string pwd : {"s3cret", "x", "a-much-longer-password-with-digits-0123456789"}) {
        char sha[LIBPWD_SHA_TEXT_SIZE];
        pwd_sha_text(pwd.c_str(), sha, sizeof(sha));
        std::string peer = "{SHA}" + run("openssl dgst -sha1 -binary | base64", pwd);
        EXPECT_EQ(sha, peer);
        EXPECT_EQ(strlen(sha), 33u);
        pwd_store s("admin", pwd.c_str());
        char stored[64], err[LIBPWD_ERR_SIZE];
        ASSERT_EQ(libpwd_test_user_texts(s.ctx, "admin", stored, sizeof(stored), nullptr, 0), 0);
        EXPECT_EQ(std::string(stored), peer);
        EXPECT_EQ(libpwd_check_user_pwd(s.ctx, "10.0.0.1", "admin", pwd.c_str(), err), 0);
        EXPECT_EQ(libpwd_check_user_pwd(s.ctx, "10.0.0.1", "admin", sha, err), 0);
        EXPECT_EQ(libpwd_check_user_pwd(s.ctx, "10.0.0.1", "admin", "wrong", err), 1);
        EXPECT_STREQ(err, "Wrong user or password");
    }
    char sha[LIBPWD_SHA_TEXT_SIZE];
    EXPECT_STREQ(pwd_sha_text("", sha, sizeof(sha)), "");
}

TEST(libpwd, login_key_matches_sha1sum)
{
    char key[LIBPWD_KEY_SIZE];
    std::string cert(256, 'a');
    libpwd_build_key("bob", "pw1", cert.c_str(), key, sizeof(key));
    std::string peer =
        run("sha1sum | cut -d' ' -f1", std::string(LIBPWD_KEY_PREFIX) + "bob" + "pw1" + cert);
    EXPECT_EQ(key, peer);
    EXPECT_EQ(strlen(LIBPWD_KEY_PREFIX), 5u);
}

// RC4 of stdin under argv[1] in base64: cryptography's ARC4 where it takes
// the key length, else a plain RC4 checked against it.
const char *ARC4_PY =
    "import sys,base64\n"
    "try:\n"
    "  from cryptography.hazmat.decrepit.ciphers.algorithms import ARC4\n"
    "except ImportError:\n"
    "  from cryptography.hazmat.primitives.ciphers.algorithms import ARC4\n"
    "from cryptography.hazmat.primitives.ciphers import Cipher\n"
    "def rc4(k,d):\n"
    "  S=list(range(256));j=0\n"
    "  for i in range(256):\n"
    "    j=(j+S[i]+k[i%len(k)])%256;S[i],S[j]=S[j],S[i]\n"
    "  i=j=0;o=bytearray()\n"
    "  for b in d:\n"
    "    i=(i+1)%256;j=(j+S[i])%256;S[i],S[j]=S[j],S[i];o.append(b^S[(S[i]+S[j])%256])\n"
    "  return bytes(o)\n"
    "k=sys.argv[1].encode();d=sys.stdin.buffer.read()\n"
    "if len(k) in (5,7,8,10,16,24,32):\n"
    "  r=Cipher(ARC4(k),mode=None).encryptor().update(d)\n"
    "  assert r==rc4(k,d)\n"
    "else:\n"
    "  t=b'k'*32;assert Cipher(ARC4(t),mode=None).encryptor().update(d)==rc4(t,d)\n"
    "  r=rc4(k,d)\n"
    "print(base64.b64encode(r).decode())\n";

std::string arc4_peer(const std::string &key, const std::string &plain)
{
    tmp_dir d;
    write_file(d.file("arc4.py"), ARC4_PY);
    return run("python3 " + d.file("arc4.py") + " '" + key + "'", plain);
}

TEST(libpwd, reversible_copy_matches_rc4_peers)
{
    pwd_store s("admin", "Pa55-word");
    char pkey[64], copy[256];
    libpwd_test_process_key(s.ctx, pkey, sizeof(pkey));
    ASSERT_EQ(strlen(pkey), 32u);
    for (char c : std::string(pkey)) {
        EXPECT_TRUE(c >= 0x21 && c <= 0x7E);
    }
    ASSERT_EQ(libpwd_test_user_texts(s.ctx, "admin", nullptr, 0, copy, sizeof(copy)), 0);
    // The whole 32-character key keys RC4 (cryptography's ARC4 takes 256 bits).
    std::string key(pkey);
    if (key.find('\'') == std::string::npos) {
        EXPECT_EQ(copy, arc4_peer(key, "Pa55-word"));
    }
    // openssl enc keys RC4 with 16 bytes: the same construction under a
    // 16-character key.
    char out[64];
    ASSERT_EQ(libpwd_rc4_base64("Pa55-word", "0123456789abcdef", out, sizeof(out)), 0);
    EXPECT_EQ(out, run("openssl enc -rc4 -K " + hex("0123456789abcdef") +
                           " -nosalt -provider legacy -provider default | base64 -w0",
                       "Pa55-word"));
    // Another pwd_store draws another process key.
    pwd_store s2("admin", "Pa55-word");
    char pkey2[64];
    libpwd_test_process_key(s2.ctx, pkey2, sizeof(pkey2));
    EXPECT_STRNE(pkey, pkey2);
}

TEST(libpwd, base64_rc4_decode_matches_python_rc4)
{
    std::string key = "3f786850e387550fdab836ed7e6dc881de23001b"; // a login key
    for (std::string plain : {"newadmin", "p@ss with blanks", "x"}) {
        std::string enc = arc4_peer(key, plain);
        ASSERT_FALSE(enc.empty());
        char out[256];
        ASSERT_EQ(libpwd_base64_rc4_decode(enc.c_str(), key.c_str(), out, sizeof(out)), 0);
        EXPECT_EQ(out, plain);
        char back[256];
        ASSERT_EQ(libpwd_rc4_base64(plain.c_str(), key.c_str(), back, sizeof(back)), 0);
        EXPECT_EQ(back, enc);
    }
    char out[8];
    EXPECT_EQ(libpwd_base64_rc4_decode("!!notbase64", key.c_str(), out, sizeof(out)), -1);
    EXPECT_EQ(libpwd_base64_rc4_decode("QUFBQUFBQUFBQUFB", key.c_str(), out, sizeof(out)), -1);
}

TEST(libpwd, empty_and_unsafe_accounts_are_refused)
{
    log_capture cap;
    {
        pwd_store s("", "");
        EXPECT_EQ(libpwd_user_count(s.ctx), 0u);
        char err[LIBPWD_ERR_SIZE];
        EXPECT_EQ(libpwd_check_user_pwd(s.ctx, "1.2.3.4", "", "", err), 1);
        EXPECT_EQ(libpwd_check_user_pwd(s.ctx, "1.2.3.4", nullptr, nullptr, err), 1);
    }
    EXPECT_TRUE(cap.contains("create_user_pwd=1"));
    {
        pwd_store s("admin", "");
        EXPECT_EQ(libpwd_user_count(s.ctx), 0u);
        char err[LIBPWD_ERR_SIZE];
        EXPECT_EQ(libpwd_check_user_pwd(s.ctx, "1.2.3.4", "admin", "", err), 1);
    }
    pwd_store s("admin", "pw");
    struct row {
        const char *user, *pwd, *err;
    } rows[] = {
        {"", "pw", "user is invalid, Can't be empty"},
        {"bob", "", "passwd is invalid, Can't be empty"},
        {"b\tob", "pw", "user is invalid, Cannot use [\\x09]"},
        {"b:o/b", "pw", "user is invalid, Cannot use [:/]"},
        {"bob", "p\nw", "passwd is invalid, Cannot use [\\x0a]"},
        {"bob", "p;w;", "passwd is invalid, Cannot use [;]"},
        {"admin", "pw2", "User [admin] already exists"},
    };
    for (auto &r : rows) {
        char err[LIBPWD_ERR_SIZE] = "";
        EXPECT_EQ(libpwd_user_add(s.ctx, r.user, r.pwd, nullptr, err), -1) << r.user;
        EXPECT_STREQ(err, r.err);
    }
    char err[LIBPWD_ERR_SIZE];
    EXPECT_EQ(libpwd_user_add(s.ctx, std::string(300, 'u').c_str(), "pw", nullptr, err), -1);
    EXPECT_EQ(libpwd_user_set_pwd(s.ctx, "admin", "", err), -1);
    EXPECT_EQ(libpwd_user_set_pwd(s.ctx, "nosuch", "x", err), -1);
    EXPECT_STREQ(err, "User [nosuch] not exists");
    EXPECT_EQ(libpwd_user_set_pwd(s.ctx, "admin", "new", err), 0);
    EXPECT_EQ(libpwd_check_user_pwd(s.ctx, "1.1.1.1", "admin", "new", err), 0);
    EXPECT_EQ(libpwd_check_user_pwd(s.ctx, "1.1.1.1", "admin", "pw", err), 1);
    // No log line holds a password.
    for (auto &l : cap.lines())
        EXPECT_EQ(l.text.find("p;w;"), std::string::npos);
}

TEST(libpwd, challenge_login_and_one_use_keys)
{
    pwd_store s("admin", "pw1");
    char err[LIBPWD_ERR_SIZE], cert[LIBPWD_CERT_SIZE], key[LIBPWD_KEY_SIZE];
    ASSERT_EQ(
        libpwd_challenge_key(s.ctx, "1.1.1.1", "admin", cert, sizeof(cert), key, sizeof(key), err),
        0);
    EXPECT_TRUE(re_whole(cert, "[0-9a-f]{256}"));
    char want[LIBPWD_KEY_SIZE];
    libpwd_build_key("admin", "pw1", cert, want, sizeof(want));
    EXPECT_STREQ(key, want);
    EXPECT_EQ(libpwd_check_key(s.ctx, "1.1.1.1", "admin", want, key, err), 0);
    EXPECT_EQ(libpwd_check_key(s.ctx, "1.1.1.1", "admin", "", "", err), 1);
    EXPECT_EQ(libpwd_check_key(s.ctx, "1.1.1.1", "admin", want, "", err), 1);

    // A well-formed unknown name gets a challenge that no key answers.
    ASSERT_EQ(
        libpwd_challenge_key(s.ctx, "1.1.1.2", "nosuch", cert, sizeof(cert), key, sizeof(key), err),
        0);
    EXPECT_EQ(strlen(cert), 256u);
    EXPECT_STREQ(key, "");
    // Ill-formed names are refused at once.
    for (std::string bad :
         {std::string(""), std::string(5000, 'n'), std::string("a\tb"), std::string("a\nb")}) {
        EXPECT_EQ(libpwd_challenge_key(s.ctx, "1.1.1.3", bad.c_str(), cert, sizeof(cert), key,
                                       sizeof(key), err),
                  1);
        EXPECT_STREQ(cert, "");
        EXPECT_STREQ(err, "Wrong user or password");
    }
}

TEST(libpwd, challenges_are_distinct_and_a_failing_source_refuses)
{
    pwd_store s("admin", "pw1", 0);
    std::set<std::string> seen;
    char err[LIBPWD_ERR_SIZE], cert[LIBPWD_CERT_SIZE], key[LIBPWD_KEY_SIZE];
    const std::string hex256 = "[0-9a-f]{256}";
    for (int i = 0; i < 10000; i++) {
        ASSERT_EQ(libpwd_challenge_key(s.ctx, "1.1.1.1", "admin", cert, sizeof(cert), key,
                                       sizeof(key), err),
                  0);
        if (i % 500 == 0) {
            EXPECT_TRUE(re_whole(cert, hex256));
        }
        seen.insert(cert);
    }
    EXPECT_EQ(seen.size(), 10000u);
    libpwd_test_set_random(failing_random);
    EXPECT_EQ(
        libpwd_challenge_key(s.ctx, "1.1.1.1", "admin", cert, sizeof(cert), key, sizeof(key), err),
        1);
    libpwd_test_set_random(nullptr);
    EXPECT_STREQ(cert, "");
    EXPECT_STREQ(key, "");
}

TEST(libpwd, store_without_copies_refuses_challenges)
{
    libpwd_init_opts o{};
    o.user = "admin";
    o.passwd = "pw";
    o.fail_count = 5;
    pwd_store s(o);
    char err[LIBPWD_ERR_SIZE], cert[LIBPWD_CERT_SIZE], key[LIBPWD_KEY_SIZE], copy[64] = "x";
    libpwd_test_user_texts(s.ctx, "admin", nullptr, 0, copy, sizeof(copy));
    EXPECT_STREQ(copy, "");
    EXPECT_EQ(
        libpwd_challenge_key(s.ctx, "1.1.1.1", "admin", cert, sizeof(cert), key, sizeof(key), err),
        1);
    EXPECT_STREQ(cert, "");
}

TEST(libpwd, rights_data_outlive_a_deleted_user)
{
    static int freed = 0;
    libpwd_init_opts o{};
    o.free_data = [](void *d) {
        freed++;
        delete static_cast<int *>(d);
    };
    pwd_store s(o);
    char err[LIBPWD_ERR_SIZE];
    int *data = new int(7);
    ASSERT_EQ(libpwd_user_add(s.ctx, "bob", "pw", data, err), 0);
    EXPECT_EQ(libpwd_user_get_data(s.ctx, "bob"), data);
    EXPECT_EQ(libpwd_user_del(s.ctx, "bob"), 0);
    EXPECT_EQ(*data, 7);
    EXPECT_EQ(freed, 0);
    libpwd_free(s.ctx);
    s.ctx = nullptr;
    EXPECT_EQ(freed, 1);
}
