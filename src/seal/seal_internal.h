// Inside the seal module: opening an envelope whose header was read already (envelope.cpp defines
// it for parties.cpp), the key memory (keymem.cpp), the extract cache's cleanup, and the derived
// key's bytes for the known-answer test.
#pragma once

#include "seal/seal.h"

// sealOpen for msg, whose header sealReadHeader has read into h: the envelope layers read it
// once to choose the key and then open with it.
[[nodiscard]] ssize_t sealOpenRead(SealKey* k, const SealHeader* h, std::span<uint8_t> msg);

// The derived key's bytes themselves, as sealKeyDerive loads them (out is the caller's to wipe):
// what the known-answer test compares. 0, or -1 when the library fails.
[[nodiscard]] int sealDeriveBytes(const uint8_t psk[SEAL_KEY_BYTES], uint64_t session,
                                  uint64_t party, uint8_t out[SEAL_KEY_BYTES]);

// While one is alive on a thread, what libcrypto allocates on that thread goes to the key memory:
// pages out of core dumps, every block wiped when freed (on any thread). Open one around every
// libcrypto call that makes or loads a key; an allocation the key memory cannot take (larger
// than 32 KiB, or the 16 MiB full) still succeeds from the heap.
struct SealKeyScope {
    SealKeyScope();
    ~SealKeyScope();
    SealKeyScope(const SealKeyScope&) = delete;
    SealKeyScope& operator=(const SealKeyScope&) = delete;
};
// A copy of n key bytes in the key memory (the heap when it is full). Never null: memory
// exhaustion ends the process with the allocation helper's message.
[[nodiscard]] uint8_t* sealKeyBytesNew(const uint8_t* from, size_t n);
// Wipes and frees a copy made by sealKeyBytesNew; null is ignored.
void sealKeyBytesFree(uint8_t* p, size_t n);
// Drops every extract kept for the pre-shared key (its copies and HMAC states, wiped): called
// when a layer that holds the key is freed. Any thread.
void sealKeyForget(const uint8_t psk[SEAL_KEY_BYTES]);
