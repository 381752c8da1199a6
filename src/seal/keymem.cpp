// Key memory: one arena of pages kept out of core dumps, holding the pre-shared key's copies and
// every libcrypto context made from a key (cipher key schedules, HMAC states of the extract);
// every block is wiped when freed.
#include <openssl/crypto.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include <atomic>

#include "log/log.h"
#include "seal/seal.h"
#include "seal/seal_internal.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

// Reserved, not committed: only the pages used are ever backed. A derived key takes about
// 1.25 KiB, so a sender with every peer slot admitted uses about 2.6 MiB.
constexpr size_t ARENA_BYTES = size_t(16) << 20;
// Every block starts with its class, so that a payload stays 16-aligned as malloc's are.
constexpr size_t BLOCK_HEADER = 16;
constexpr size_t SMALLEST_BLOCK = 32;
constexpr int CLASSES = 11; // 32 bytes to 32 KiB, header included

struct FreeBlock {
    FreeBlock* next;
};

static struct {
    pthread_mutex_t lock;
    std::atomic<uint8_t*> base; // null until the first key; then mapped for good
    size_t carved;
    FreeBlock* free[CLASSES];
} arena = {PTHREAD_MUTEX_INITIALIZER, nullptr, 0, {}};

// Depth of the key scopes open on this thread: libcrypto's allocations go to the arena while
// it is above 0.
static thread_local int keyScopes;

static size_t blockSize(int c) {
    return SMALLEST_BLOCK << c;
}

static int classFor(size_t n) {
    for (int c = 0; c < CLASSES; c++)
        if (blockSize(c) - BLOCK_HEADER >= n)
            return c;
    return -1;
}

// Called with the lock held. The mapping is never undone: libcrypto may free into it up to the
// last exit handler.
static uint8_t* mapArena() {
    void* p = mmap(nullptr, ARENA_BYTES, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED)
        return nullptr;
    if (madvise(p, ARENA_BYTES, MADV_DONTDUMP) < 0) {
        munmap(p, ARENA_BYTES);
        return nullptr;
    }
#if defined(__SANITIZE_ADDRESS__)
    // The leak checker scans only what it knows: libcrypto's objects here point into the heap.
    __lsan_register_root_region(p, ARENA_BYTES);
#endif
    return static_cast<uint8_t*>(p);
}

// A block of at least n bytes in the arena, or null (too large, arena full, no mapping).
static void* arenaAlloc(size_t n) {
    int c = classFor(n);
    if (c < 0)
        return nullptr;
    pthread_mutex_lock(&arena.lock);
    uint8_t* base = arena.base.load(std::memory_order_relaxed);
    if (!base && (base = mapArena()))
        arena.base.store(base, std::memory_order_release);
    uint8_t* block = nullptr;
    if (arena.free[c]) {
        block = reinterpret_cast<uint8_t*>(arena.free[c]) - BLOCK_HEADER;
        arena.free[c] = arena.free[c]->next;
    } else if (base && arena.carved + blockSize(c) <= ARENA_BYTES) {
        block = base + arena.carved;
        arena.carved += blockSize(c);
    }
    pthread_mutex_unlock(&arena.lock);
    if (!block)
        return nullptr;
    block[0] = uint8_t(c);
    memset(block + BLOCK_HEADER, 0, sizeof(FreeBlock));
    return block + BLOCK_HEADER;
}

static bool arenaHolds(const void* p) {
    const uint8_t* base = arena.base.load(std::memory_order_acquire);
    auto* q = static_cast<const uint8_t*>(p);
    return base && q >= base && q < base + ARENA_BYTES;
}

static size_t payloadSize(const void* p) {
    return blockSize(static_cast<const uint8_t*>(p)[-int(BLOCK_HEADER)]) - BLOCK_HEADER;
}

static void arenaFree(void* p) {
    int c = static_cast<uint8_t*>(p)[-int(BLOCK_HEADER)];
    OPENSSL_cleanse(p, payloadSize(p));
    pthread_mutex_lock(&arena.lock);
    auto* f = static_cast<FreeBlock*>(p);
    f->next = arena.free[c];
    arena.free[c] = f;
    pthread_mutex_unlock(&arena.lock);
}

// ---- libcrypto's allocator ----

// libcrypto's own CRYPTO_malloc gives null for 0 bytes; these keep that.
static void* keyMalloc(size_t n, const char*, int) {
    if (n == 0)
        return nullptr;
    void* p = keyScopes > 0 ? arenaAlloc(n) : nullptr;
    return p ? p : malloc(n);
}

static void keyFree(void* p, const char*, int) {
    if (arenaHolds(p))
        arenaFree(p);
    else
        free(p);
}

static void* keyRealloc(void* p, size_t n, const char* file, int line) {
    if (!p)
        return keyMalloc(n, file, line);
    if (!arenaHolds(p))
        return realloc(p, n);
    if (n == 0) {
        arenaFree(p);
        return nullptr;
    }
    size_t old = payloadSize(p);
    if (n <= old)
        return p;
    void* q = arenaAlloc(n);
    if (!q && !(q = malloc(n)))
        return nullptr;
    memcpy(q, p, old);
    arenaFree(p);
    return q;
}

// libcrypto takes allocation functions only before its first allocation: at load time, before
// main, nothing has used it yet. Were they refused, its contexts would stay in the heap, still
// wiped by libcrypto when freed but not kept out of core dumps.
__attribute__((constructor)) static void routeKeyMemory() {
    (void)CRYPTO_set_mem_functions(keyMalloc, keyRealloc, keyFree);
}

// ---- Registers ----

// Key bytes pass through vector registers in every copy (memcpy, a record's assignment,
// libcrypto's key schedules), and whatever saves the registers later (the dynamic linker's first
// call of a function, a signal) writes them to the stack, where they outlive the wipe of the
// memory they were copied from. Zeroing the registers once a key is handled leaves nothing for
// such a save. Not inlined: its callers then treat every vector register as changed.
__attribute__((noinline)) static void wipeVectorRegisters() {
#if defined(__x86_64__)
    // The C library copies with registers 16 to 31 where it can, which VZEROALL leaves alone.
    if (__builtin_cpu_supports("avx512f"))
        asm volatile("vpxord %%zmm16, %%zmm16, %%zmm16\n\tvpxord %%zmm17, %%zmm17, %%zmm17\n\t"
                     "vpxord %%zmm18, %%zmm18, %%zmm18\n\tvpxord %%zmm19, %%zmm19, %%zmm19\n\t"
                     "vpxord %%zmm20, %%zmm20, %%zmm20\n\tvpxord %%zmm21, %%zmm21, %%zmm21\n\t"
                     "vpxord %%zmm22, %%zmm22, %%zmm22\n\tvpxord %%zmm23, %%zmm23, %%zmm23\n\t"
                     "vpxord %%zmm24, %%zmm24, %%zmm24\n\tvpxord %%zmm25, %%zmm25, %%zmm25\n\t"
                     "vpxord %%zmm26, %%zmm26, %%zmm26\n\tvpxord %%zmm27, %%zmm27, %%zmm27\n\t"
                     "vpxord %%zmm28, %%zmm28, %%zmm28\n\tvpxord %%zmm29, %%zmm29, %%zmm29\n\t"
                     "vpxord %%zmm30, %%zmm30, %%zmm30\n\tvpxord %%zmm31, %%zmm31, %%zmm31" ::
                         : "memory");
    if (__builtin_cpu_supports("avx"))
        asm volatile("vzeroall" ::
                         : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8",
                           "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15");
    else
        asm volatile("pxor %%xmm0, %%xmm0\n\tpxor %%xmm1, %%xmm1\n\tpxor %%xmm2, %%xmm2\n\t"
                     "pxor %%xmm3, %%xmm3\n\tpxor %%xmm4, %%xmm4\n\tpxor %%xmm5, %%xmm5\n\t"
                     "pxor %%xmm6, %%xmm6\n\tpxor %%xmm7, %%xmm7\n\tpxor %%xmm8, %%xmm8\n\t"
                     "pxor %%xmm9, %%xmm9\n\tpxor %%xmm10, %%xmm10\n\tpxor %%xmm11, %%xmm11\n\t"
                     "pxor %%xmm12, %%xmm12\n\tpxor %%xmm13, %%xmm13\n\tpxor %%xmm14, %%xmm14\n\t"
                     "pxor %%xmm15, %%xmm15" ::
                         : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8",
                           "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15");
#endif
}

// ---- The module's calls ----

SealKeyScope::SealKeyScope() {
    keyScopes++;
}

SealKeyScope::~SealKeyScope() {
    keyScopes--;
}

uint8_t* sealKeyBytesNew(const uint8_t* from, size_t n) {
    void* p = arenaAlloc(n);
    if (!p)
        p = allocZeroed(n);
    memcpy(p, from, n);
    wipeVectorRegisters();
    return static_cast<uint8_t*>(p);
}

void sealKeyBytesFree(uint8_t* p, size_t n) {
    if (!p)
        return;
    OPENSSL_cleanse(p, n);
    keyFree(p, nullptr, 0);
}

void sealWipe(void* p, size_t n) {
    OPENSSL_cleanse(p, n);
    wipeVectorRegisters();
}
