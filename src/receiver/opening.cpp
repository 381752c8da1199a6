// Keyed mode: the followed session's data blocks opened on worker threads while the receiving
// thread reads the next batch. What an open leads to (the replay window, the slices) and every
// other datagram stay on the receiving thread, in arrival order.
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <new>

#include "receiver/session.h"

// Fewer data blocks than this in a batch are opened on the receiving thread: waking a worker and
// waiting for it (two futex calls and a switch, several microseconds) would cost that thread
// about as much as the opens (0.6 to 0.8 us each).
constexpr int OFFLOAD_MIN = 16;
// Jobs a worker claims at a time: few, so that workers share a batch; more than one, so that
// claiming stays rare beside the opens.
constexpr int CLAIM_CHUNK = 4;
// A receive holds at most 44 of the sender's datagrams (64 KiB of segments); datagrams beyond
// this in one batch are opened on the receiving thread.
constexpr int JOBS_MAX = RX_BATCH * 48;
constexpr int WORKERS_MAX = 64;
// By default: four workers open about 6 GB/s with AES-NI, more than a 10 Gbit/s link brings, and
// a batch wakes every worker.
constexpr int WORKERS_AUTOMATIC_MAX = 4;

struct RxOpenWorker {
    RxOpenPool* pool;
    pthread_t thread;
    SealKey key; // a copy of the followed session's key, re-copied only while no batch is out
};

// One batch of buffers with its jobs. A set is free, or out: read, shown to the hook, its jobs
// (if any) in the workers' hands, and waiting to be handled.
struct RxOpenSet {
    RxBatch* batch;
    int receives; // 0: free
    bool out;
    bool opened; // the workers are done with its jobs
    int jobCount;
    RxOpenJob* jobs; // JOBS_MAX
};

struct RxOpenPool {
    int workers;
    RxOpenWorker* worker;
    bool keysValid;
    uint64_t keysSession;
    pthread_mutex_t lock;
    pthread_cond_t work, done;
    // Under the lock: the batch out and its number; the workers' stop.
    uint32_t generation;
    bool stop;
    RxOpenJob* jobs;
    int count;
    // The generation in the top half, so that a worker that woke for an earlier batch claims
    // nothing of a later one; the next job in the bottom half.
    std::atomic<uint64_t> claim;
    std::atomic<int> finished;
    RxOpenSet sets[2];
    int fill;    // the set the next read goes into
    int pending; // the set read before it and not handled yet, -1 none
};

int rxOpeningWorkers(int threads) {
    if (threads >= 0)
        return std::min(threads, WORKERS_MAX);
    cpu_set_t cpus;
    if (sched_getaffinity(0, sizeof cpus, &cpus) != 0)
        return 0;
    return std::min(std::max(CPU_COUNT(&cpus) - 1, 0), WORKERS_AUTOMATIC_MAX);
}

// Opens the jobs claimed under `generation` until none is left.
static void openClaimed(RxOpenPool* p, RxOpenWorker* w, uint32_t generation, RxOpenJob* jobs,
                        int count) {
    uint64_t c = p->claim.load(std::memory_order_acquire);
    for (;;) {
        if (uint32_t(c >> 32) != generation || int(uint32_t(c)) >= count)
            return;
        if (!p->claim.compare_exchange_weak(c, c + CLAIM_CHUNK, std::memory_order_acq_rel))
            continue;
        int from = int(uint32_t(c)), to = std::min(from + CLAIM_CHUNK, count);
        for (int i = from; i < to; i++)
            jobs[i].opened = int32_t(sealOpen(&w->key, std::span<uint8_t>(jobs[i].at, jobs[i].len)));
        if (p->finished.fetch_add(to - from, std::memory_order_acq_rel) + (to - from) == count) {
            pthread_mutex_lock(&p->lock);
            pthread_cond_signal(&p->done);
            pthread_mutex_unlock(&p->lock);
        }
        c = p->claim.load(std::memory_order_acquire);
    }
}

static void* workerMain(void* arg) {
    RxOpenWorker* w = static_cast<RxOpenWorker*>(arg);
    RxOpenPool* p = w->pool;
    uint32_t seen = 0;
    pthread_mutex_lock(&p->lock);
    for (;;) {
        while (!p->stop && p->generation == seen)
            pthread_cond_wait(&p->work, &p->lock);
        if (p->stop)
            break;
        seen = p->generation;
        RxOpenJob* jobs = p->jobs;
        int count = p->count;
        pthread_mutex_unlock(&p->lock);
        openClaimed(p, w, seen, jobs, count);
        pthread_mutex_lock(&p->lock);
    }
    pthread_mutex_unlock(&p->lock);
    return nullptr;
}

// Starts the workers with every signal blocked: the receiving thread handles them. Returns how
// many started.
static int startWorkers(RxOpenPool* p, int wanted) {
    sigset_t all, saved;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &saved);
    int started = 0;
    for (; started < wanted; started++) {
        RxOpenWorker* w = &p->worker[started];
        w->pool = p;
        if (pthread_create(&w->thread, nullptr, workerMain, w) != 0)
            break;
        pthread_setname_np(w->thread, "rx-open");
    }
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    return started;
}

static void freeSets(RxOpenPool* p) {
    for (RxOpenSet& s : p->sets) {
        rxFreeBatch(s.batch);
        free(s.jobs);
    }
}

RxOpenPool* rxOpeningNew(int threads) {
    int wanted = rxOpeningWorkers(threads);
    if (wanted == 0)
        return nullptr;
    RxOpenPool* p = new (allocZeroed(sizeof(RxOpenPool))) RxOpenPool{};
    p->worker = static_cast<RxOpenWorker*>(allocZeroed(sizeof(RxOpenWorker) * size_t(wanted)));
    pthread_mutex_init(&p->lock, nullptr);
    pthread_cond_init(&p->work, nullptr);
    pthread_cond_init(&p->done, nullptr);
    for (RxOpenSet& s : p->sets) {
        s.batch = rxNewBatch();
        s.jobs = static_cast<RxOpenJob*>(allocZeroed(sizeof(RxOpenJob) * JOBS_MAX));
    }
    p->pending = -1;
    p->workers = startWorkers(p, wanted);
    if (p->workers > 0)
        return p;
    freeSets(p);
    free(p->worker);
    p->~RxOpenPool();
    free(p);
    return nullptr;
}

// Until the workers have opened every job of the set. The count of finished jobs is the batch's
// that went out last: once a set is seen done it is marked, as the next batch resets the count.
static void waitOpened(RxOpenPool* p, RxOpenSet* s) {
    if (!s->out || s->jobCount == 0 || s->opened)
        return;
    pthread_mutex_lock(&p->lock);
    while (p->finished.load(std::memory_order_acquire) < s->jobCount)
        pthread_cond_wait(&p->done, &p->lock);
    pthread_mutex_unlock(&p->lock);
    s->opened = true;
}

void rxOpeningFree(RxOpenPool* p) {
    if (!p)
        return;
    if (p->pending >= 0)
        waitOpened(p, &p->sets[p->pending]);
    pthread_mutex_lock(&p->lock);
    p->stop = true;
    pthread_cond_broadcast(&p->work);
    pthread_mutex_unlock(&p->lock);
    for (int i = 0; i < p->workers; i++) {
        pthread_join(p->worker[i].thread, nullptr);
        sealKeyFree(&p->worker[i].key);
    }
    freeSets(p);
    free(p->worker);
    pthread_mutex_destroy(&p->lock);
    pthread_cond_destroy(&p->work);
    pthread_cond_destroy(&p->done);
    p->~RxOpenPool();
    free(p);
}

// The workers' keys for the session followed now. Called only while no job is out, so no worker
// holds its key. False when a copy failed: that batch is opened on the receiving thread.
static bool keysForSession(RxOpenPool* p, const SealReceiver* s) {
    if (p->keysValid && p->keysSession == s->session)
        return true;
    p->keysValid = false;
    for (int i = 0; i < p->workers; i++)
        if (sealKeyCopy(&p->worker[i].key, &s->sender) < 0)
            return false;
    p->keysValid = true;
    p->keysSession = s->session;
    return true;
}

// Shows every datagram of the set to the hook, picks the followed session's data blocks out of
// it and hands them to the workers; the set is out from then on.
static void handOut(Receiver* r, RxOpenPool* p, RxOpenSet* set) {
    set->jobCount = 0;
    set->out = true;
    set->opened = false;
    rxForEachDatagram(set->batch, set->receives, [&](int i, std::span<uint8_t> piece) {
        if (r->hooks.datagram) {
            msghdr* mh = &set->batch->msgs[i].msg_hdr;
            RxArrival a = r->arrivalInfo ? rxArrivalOf(mh) : RxArrival{0, -1, 0};
            r->hooks.datagram(r->hooks.ctx, piece, &set->batch->from[i], &a);
        }
        if (set->jobCount < JOBS_MAX && sealReceiverOpensElsewhere(r->seal, piece))
            set->jobs[set->jobCount++] = RxOpenJob{piece.data(), uint32_t(piece.size()), -1};
        return true;
    });
    if (set->jobCount < OFFLOAD_MIN || !keysForSession(p, r->seal)) {
        set->jobCount = 0;
        return;
    }
    pthread_mutex_lock(&p->lock);
    p->jobs = set->jobs;
    p->count = set->jobCount;
    p->finished.store(0, std::memory_order_relaxed);
    p->generation++;
    p->claim.store(uint64_t(p->generation) << 32, std::memory_order_release);
    pthread_cond_broadcast(&p->work);
    pthread_mutex_unlock(&p->lock);
}

// Handles a set that is out once its jobs are opened; the set is free afterwards.
static void handleSet(Receiver* r, RxOpenPool* p, RxOpenSet* set, int64_t now, int* datagrams) {
    waitOpened(p, set);
    rxHandleBatch(r, set->batch, set->receives, set->jobs, set->jobCount, true, now, datagrams);
    set->receives = 0;
    set->out = false;
    set->jobCount = 0;
}

int rxReceiveOpening(Receiver* r, int64_t now, int* datagrams) {
    RxOpenPool* p = r->opening;
    RxOpenSet* in = &p->sets[p->fill];
    RxOpenSet* before = p->pending >= 0 ? &p->sets[p->pending] : nullptr;
    int n = rxReadBatch(r, in->batch);
    // The new set goes out as soon as the workers are done with the one before, so that they
    // open it while this thread handles that one.
    if (before)
        waitOpened(p, before);
    p->pending = -1;
    if (n > 0) {
        in->receives = n;
        handOut(r, p, in);
        p->pending = p->fill;
        p->fill ^= 1;
    }
    if (before)
        handleSet(r, p, before, now, datagrams);
    // A short batch: nothing more is waiting in the socket, so the loop may sleep; nothing it
    // brought may wait with it.
    if (n > 0 && n < RX_BATCH && r->t.phase != RX_PHASE_DONE) {
        handleSet(r, p, in, now, datagrams);
        p->pending = -1;
    }
    return n;
}
