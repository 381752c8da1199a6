// Seal workers: threads that seal keyed data blocks for the sender thread, one batch at a time,
// so that where a core is free the thread that paces the transfer does no cipher work.
#include <assert.h>
#include <linux/futex.h>
#include <sched.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "log/log.h"
#include "senddata/senddata.h"

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
                  std::atomic<uint32_t>::is_always_lock_free,
              "a futex word is a plain 32-bit integer");

// Raw futexes rather than a mutex and condition: the sender thread may be cancelled, and a
// cancelled condition wait would leave the mutex held for the workers' stop. Neither call is a
// cancellation point.
static void futexWait(std::atomic<uint32_t>* word, uint32_t expected) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, expected, nullptr,
            nullptr, 0);
}

static void futexWakeAll(std::atomic<uint32_t>* word) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr,
            nullptr, 0);
}

// A batch takes tens of microseconds: a spin of a few microseconds catches a hand-over that is
// about to come without a sleep and a wake-up, and costs little when it does not come.
constexpr int SPIN_ROUNDS = 256;
// Blocks claimed at a time: few enough that workers and the sender thread share a batch evenly.
constexpr int CLAIM_BLOCKS = 4;

static inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// The claim word: hand-over number, side, blocks, next block.
static uint64_t claimWord(uint32_t generation, int side, int blocks) {
    return uint64_t(generation & 0x7fff) << 49 | uint64_t(side) << 48 | uint64_t(blocks) << 32;
}

static bool sealOne(SealWorkers* pool, evp_cipher_ctx_st* ctx, BatchSide* side, int k) {
    const SealJob* job = &side->jobs[size_t(k)];
    uint8_t* out = side->sealed.data() + size_t(k) * size_t(pool->segmentSize);
    iovec plain[2] = {{side->headers[size_t(k)].data(), DATA_HEADER_SIZE},
                      {const_cast<uint8_t*>(job->payload), size_t(job->length)}};
    ssize_t n = sealGatheredAt(pool->key, ctx, SEAL_KIND_MESSAGE, job->counter, plain, 2, out);
    return n == ssize_t(DATA_HEADER_SIZE + SEAL_OVERHEAD) + job->length;
}

// Claims a run of blocks and seals it; false once nothing is left to claim. The claim names its
// batch, which cannot be done before this run is counted sealed.
static bool sealClaim(SealWorkers* pool, evp_cipher_ctx_st* ctx) {
    uint64_t word = pool->claims.fetch_add(CLAIM_BLOCKS);
    int first = int(uint32_t(word));
    int blocks = int((word >> 32) & 0xffff);
    if (first >= blocks)
        return false;
    BatchSide* side = &pool->sides[(word >> 48) & 1];
    int end = first + CLAIM_BLOCKS < blocks ? first + CLAIM_BLOCKS : blocks;
    for (int k = first; k < end; k++)
        if (!sealOne(pool, ctx, side, k))
            pool->failed.store(1);
    uint32_t done = pool->sealed.fetch_add(uint32_t(end - first)) + uint32_t(end - first);
    if (done == uint32_t(blocks) && pool->senderWaits.load() != 0)
        futexWakeAll(&pool->sealed);
    return true;
}

// Waits until `generation` moves past `seen`; returns the new value.
static uint32_t awaitGeneration(SealWorkers* pool, uint32_t seen) {
    for (int i = 0; i < SPIN_ROUNDS; i++) {
        uint32_t g = pool->generation.load();
        if (g != seen)
            return g;
        cpuRelax();
    }
    for (;;) {
        pool->sleepers.fetch_add(1);
        uint32_t g = pool->generation.load();
        if (g == seen)
            futexWait(&pool->generation, seen);
        pool->sleepers.fetch_sub(1);
        g = pool->generation.load();
        if (g != seen)
            return g;
    }
}

static void* workerMain(void* arg) {
    SealWorkerSlot* slot = static_cast<SealWorkerSlot*>(arg);
    SealWorkers* pool = slot->pool;
    uint32_t seen = 0;
    for (;;) {
        seen = awaitGeneration(pool, seen);
        if (pool->stop.load())
            return nullptr;
        while (sealClaim(pool, slot->ctx)) {
        }
    }
}

void sealWorkersHandOver(SealWorkers* pool, int side, int blocks) {
    assert(blocks > 0 && blocks <= MAX_BATCH_DATAGRAMS && "a batch");
    assert(pool->sealed.load() == uint32_t(pool->blocks) && "the batch before was waited for");
    uint32_t next = pool->generation.load() + 1;
    pool->blocks = blocks;
    pool->sealed.store(0);
    pool->claims.store(claimWord(next, side, blocks));
    pool->generation.store(next);
    if (pool->sleepers.load() != 0)
        futexWakeAll(&pool->generation);
}

bool sealWorkersWait(SealWorkers* pool) {
    uint32_t all = uint32_t(pool->blocks);
    while (pool->sealed.load() != all && sealClaim(pool, pool->key->ctx)) {
    }
    // Only runs that workers claimed are left: a few seals at most, unless a worker was preempted.
    for (int i = 0; i < SPIN_ROUNDS && pool->sealed.load() != all; i++)
        cpuRelax();
    for (uint32_t done; (done = pool->sealed.load()) != all;) {
        pool->senderWaits.store(1);
        if (pool->sealed.load() == done)
            futexWait(&pool->sealed, done);
        pool->senderWaits.store(0);
    }
    return pool->failed.load() == 0;
}

int sealWorkersWanted(const SenderConfig* c) {
    if (!c->seal)
        return 0;
    if (c->cryptoThreads >= 0)
        return c->cryptoThreads < MAX_SEAL_WORKERS ? c->cryptoThreads : MAX_SEAL_WORKERS;
    cpu_set_t set;
    CPU_ZERO(&set);
    int cores = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    int n = cores - 1;
    if (n > DEFAULT_SEAL_WORKERS_MAX)
        n = DEFAULT_SEAL_WORKERS_MAX;
    return n < 0 ? 0 : n;
}

static bool startWorker(SealWorkers* pool, int i) {
    SealWorkerSlot* slot = &pool->slots[size_t(i)];
    slot->pool = pool;
    slot->ctx = sealContextCopy(pool->key);
    if (!slot->ctx) {
        logLine(globalLogFile, "Sealing on the sending thread: no cipher context for a worker\n");
        return false;
    }
    int err = pthread_create(&slot->thread, nullptr, workerMain, slot);
    if (err != 0) {
        sealContextFree(slot->ctx);
        slot->ctx = nullptr;
        logLine(globalLogFile, "Sealing on the sending thread: pthread_create: %s\n",
                strerror(err));
        return false;
    }
    pthread_setname_np(slot->thread, "seal");
    return true;
}

void startSealWorkers(EngineState* st) {
    SealWorkers* pool = &st->sealWorkers;
    int wanted = sealWorkersWanted(st->config);
    // One block a batch leaves nothing to overlap: a hand-over per datagram costs more than the
    // seal.
    if (pool->count != 0 || wanted == 0 || st->batch.limit < 2)
        return;
    pool->key = &st->config->seal->own;
    pool->segmentSize = st->batch.segmentSize;
    pool->sides = st->batch.sides.data();
    int started = 0;
    while (started < wanted && startWorker(pool, started))
        started++;
    pool->count = started;
    if (started > 0)
        logLine(globalLogFile, "Sealing data blocks on %d threads beside the sending thread\n",
                started);
}

void stopSealWorkers(EngineState* st) {
    SealWorkers* pool = &st->sealWorkers;
    if (pool->count == 0)
        return;
    pool->stop.store(true);
    pool->generation.fetch_add(1);
    futexWakeAll(&pool->generation);
    for (int i = 0; i < pool->count; i++) {
        SealWorkerSlot* slot = &pool->slots[size_t(i)];
        pthread_join(slot->thread, nullptr);
        sealContextFree(slot->ctx);
        slot->ctx = nullptr;
    }
    pool->count = 0;
    pool->stop.store(false);
}
