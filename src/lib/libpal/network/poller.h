// The poller: watches sockets for readiness and calls the caller's function
// for each ready one; other threads can wake a running wait (spak) or end it
// (kill), and insert, remove and modify objects while it waits.
#pragma once

#include <cstdint>

#include "libpal/network/socket.h"

struct os_poller;

// Backend type of os_poller_init's poller.
constexpr uint16_t OS_POLLER_TYPE_SELECT = 5;

// Object kinds.
enum : uint8_t {
    OS_POLLER_OBJECT_SOCK = 1,
    OS_POLLER_OBJECT_PROC = 3, // refused
};

// Event bits.
enum : uint32_t {
    OS_POLLER_READ = 0x01,
    OS_POLLER_WRITE = 0x02,
    OS_POLLER_EDGE = 0x10,    // not supported by this backend
    OS_POLLER_ONESHOT = 0x20, // removed just before its event is delivered
    OS_POLLER_ERROR = 0x200,  // reported only: the socket has a pending error
};

struct os_poller_object {
    uint8_t type;
    os_socket sock;
};

// Called for each ready object with the reported event bits and the
// argument stored with it; the object is valid only during the call. The
// result is ignored.
using os_poller_proc = int32_t (*)(os_poller *poller, os_poller_object *object, uint32_t events,
                                   void *arg);

os_poller *os_poller_init(void *priv);
void *os_poller_priv(os_poller *poller);
uint16_t os_poller_type(os_poller *poller);
bool os_poller_support(os_poller *poller, uint32_t mask);
// False when 1024 objects are watched already (the poller's own wake-up
// socket counts as one).
bool os_poller_insert(os_poller *poller, const os_poller_object *object, uint32_t events,
                      void *arg);
// From another thread: returns once no wait can deliver the object any more,
// so its argument may be freed right after. A callback may remove its own.
bool os_poller_remove(os_poller *poller, const os_poller_object *object);
bool os_poller_modify(os_poller *poller, const os_poller_object *object, uint32_t events,
                      void *arg);
// The number of objects delivered; 0 on timeout or wake-up; -1 after a
// kill or on failure. timeout_ms -1 waits without limit.
int32_t os_poller_wait(os_poller *poller, os_poller_proc func, int32_t timeout_ms);
void os_poller_kill(os_poller *poller);
void os_poller_spak(os_poller *poller);
// Kills and frees the poller; no wait may run on it any more.
void os_poller_exit(os_poller *poller);
void os_poller_attach(os_poller *poller);

// The backend, normally reached through the functions above.
os_poller *os_poller_select_init();
void os_poller_select_exit(os_poller *poller);
void os_poller_select_kill(os_poller *poller);
void os_poller_select_spak(os_poller *poller);
bool os_poller_select_insert(os_poller *poller, const os_poller_object *object, uint32_t events,
                             void *arg);
bool os_poller_select_remove(os_poller *poller, const os_poller_object *object);
bool os_poller_select_modify(os_poller *poller, const os_poller_object *object, uint32_t events,
                             void *arg);
int32_t os_poller_select_wait(os_poller *poller, os_poller_proc func, int32_t timeout_ms);
