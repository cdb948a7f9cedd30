// The debug shell's login message, shared by its client and its server:
// the first message of a TCP session is "login " and the Base64 of
// "user:password", ended by a NUL like every command line. The server
// answers an empty reply (one NUL) on success, else DBG_LOGIN_FAILED and
// closes the connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

struct ipcheck;

constexpr const char DBG_LOGIN_PREFIX[] = "login ";
constexpr const char DBG_LOGIN_FAILED[] = "error: login failed\r\n";
constexpr int32_t DBG_LOGIN_TIMEOUT_MS = 10000;
// The longest login message the server reads.
constexpr size_t DBG_LOGIN_MAX = 512;

// "login " + Base64("user:pass") into out: its length, or -1 when it does
// not fit.
int32_t dbg_login_message(const char *user, const char *pass, char *out, size_t size);
// Splits a login message into user and password (each terminated, cut to
// fit): true when it has the form.
bool dbg_login_parse(const char *msg, char *user, size_t user_size, char *pass, size_t pass_size);
// True for 127.0.0.0/8, ::1 and IPv4-mapped 127.0.0.0/8 given as text.
bool dbg_addr_is_loopback(const char *text);
// True when every address of a ";"- or ","-separated list is loopback
// (empty items are skipped).
bool dbg_addrs_loopback(const char *list);
// The addresses the debug servers listen on when none is configured.
constexpr const char DBG_LOOPBACK_ADDRS[] = "127.0.0.1;::1";

// The lock-out that the web console's and the debug shell's logins share:
// a failed attempt through either door counts for its address toward
// fail_count, after which the address is refused at both for fail_wait_m
// minutes. fail_count 0 turns it off. Set before the servers start (a new
// setting starts an empty table).
void dbg_login_set_lockout(int32_t fail_count, int32_t fail_wait_m);
// The table in force, or NULL when the lock-out is off; held by the caller
// for the duration of one check.
std::shared_ptr<ipcheck> dbg_login_lockout();
