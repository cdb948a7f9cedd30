// The ini dictionary: entries kept in slot order (the order of the file),
// each with its value, its key and the comment and blank lines that stood
// before it in the file.
//
// A section entry has the section name as key and no value; a key entry has
// "<section>\t<key>" as key and a value (possibly empty). Keys that stand
// before the first section header have an empty section: "\t<key>".
#pragma once

#include <cstddef>
#include <cstdint>

struct dictionary_index;

struct dictionary {
    int32_t n;               // entries in use
    int32_t size;            // slots, at least 128, doubled when full
    char **val;              // value texts (own copies), NULL for a section entry
    char **key;              // key texts (own copies), NULL for an empty slot
    char **comment;          // comment and blank lines before the entry, or NULL
    uint32_t *hash;          // one-at-a-time hash of the key
    char *end;               // comment and blank lines after the last entry, or NULL
    dictionary_index *index; // key -> slot, for lookups without a scan
};

// Jenkins one-at-a-time over the key's bytes taken as signed values.
uint32_t dictionary_hash(const char *key);

dictionary *dictionary_new(size_t size_hint);
void dictionary_del(dictionary *d);

// Value of key, or def when there is no such entry (a section entry gives
// NULL, its value).
const char *dictionary_get(const dictionary *d, const char *key, const char *def);
// Slot of key, or -1.
int32_t dictionary_find(const dictionary *d, const char *key);
// Sets key to a copy of val (NULL for a section entry). An existing entry
// keeps its place and its comment; a new one takes comment (copied, may be
// NULL) and goes to the first free slot at or after n. 0, or -1 without
// memory (nothing changed).
int32_t dictionary_set(dictionary *d, const char *key, const char *val, const char *comment);
// Removes key; 0, or -1 when absent.
int32_t dictionary_unset(dictionary *d, const char *key);
// Gives the entry at slot a new key (rehashed, value and comment stay); 0,
// or -1 without memory or when the new key is taken by another entry.
int32_t dictionary_rekey(dictionary *d, int32_t slot, const char *key);
// Removes the entry at slot.
void dictionary_unset_slot(dictionary *d, int32_t slot);
// Replaces the end text (copied; NULL clears it). 0 or -1.
int32_t dictionary_set_end(dictionary *d, const char *text);

// Key entries of a section ("" for the keys before the first header).
int32_t dictionary_get_sec_nkeys(const dictionary *d, const char *sec);
// Removes the section entry and every key entry of the section; 0, or -2
// when nothing matched.
int32_t dictionary_del_sec(dictionary *d, const char *sec);
// Gives a section a new name, its keys included; 0, -1 when an entry named
// new exists (nothing changes), -2 when nothing matched.
int32_t dictionary_rename_sec(dictionary *d, const char *old_name, const char *new_name);

