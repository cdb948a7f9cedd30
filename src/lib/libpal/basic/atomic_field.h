// Atomic access to plain fields of C-style records.
//
// Records that are zeroed with memset or os_malloc0, or embedded by their
// users (net_conn, qd_conf, ...), cannot hold std::atomic members. A field of
// such a record that other threads read or write while it is in use goes
// through these calls, which wrap std::atomic_ref. Flags that live on their
// own are std::atomic instead.
#pragma once

#include <atomic>

template <class T>
inline T pl_atomic_load(const T &field, std::memory_order order = std::memory_order_seq_cst)
{
    // A load does not write: the cast only satisfies atomic_ref's signature.
    return std::atomic_ref<T>(const_cast<T &>(field)).load(order);
}

template <class T, class V>
inline void pl_atomic_store(T &field, V value, std::memory_order order = std::memory_order_seq_cst)
{
    std::atomic_ref<T>(field).store(static_cast<T>(value), order);
}

// Adds delta and returns the new value.
template <class T, class V>
inline T pl_atomic_add(T &field, V delta, std::memory_order order = std::memory_order_seq_cst)
{
    return std::atomic_ref<T>(field).fetch_add(static_cast<T>(delta), order) + static_cast<T>(delta);
}

// Stores desired when the field holds expected; true when it did.
template <class T, class V>
inline bool pl_atomic_cas(T &field, T expected, V desired)
{
    return std::atomic_ref<T>(field).compare_exchange_strong(expected, static_cast<T>(desired));
}
