// The session pool as the server's own files see it: the records by id and
// their counts under one lock. qd_ctx.cpp keeps it; the pre-login loop
// (qd_prelogin.cpp) puts sessions in it with their first request.
#pragma once

#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "libyxd/server/qd_ctx.h"

struct cmder;

struct qd_pool {
    std::mutex mu;
    std::unordered_map<uint64_t, qd_ctx *> items;
    // Sessions by how they count (QD_SHARE_*).
    uint32_t waiting = 0, authed = 0, detached = 0;
    uint64_t seq = 0; // orders the sessions' moves between counts
    bool alive = false;
    bool stopping = false;
    cmder *timer = nullptr;
};

extern qd_pool g_qd_pool;

// Moves a session to another count, under the pool lock.
void pool_set_share_locked(qd_ctx *c, uint8_t to);
// Gives the record a fresh id and puts it in the pool, under its lock.
bool pool_insert_locked(qd_ctx *ctx);
// What max_clients compares to, under the pool lock.
uint32_t pool_logged_in_locked(int32_t max_clients);
// max_clients, the one place it is decided: whether the logged-in sessions
// leave no room for one more, under the pool lock; false when max_clients
// is 0 (no limit).
bool pool_max_clients_full_locked(int32_t max_clients);
