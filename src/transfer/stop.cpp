// The stopping thread: a signal that comes while the engine sends becomes the end of the
// transfer with its summary, then the end of the process by that signal.
#include "transfer/stop.h"

#include <errno.h>
#include <semaphore.h>
#include <signal.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "log/log.h"
#include "rendezvous/rendezvous.h"

enum : int32_t {
    STOP_IDLE,      // no engine: a signal ends the process at once
    STOP_SENDING,   // the engine runs: a signal stops it and writes the summary
    STOP_FINISHING, // the main thread writes the summary: a signal waits for it
    STOP_STOPPING,  // the stopping thread has the transfer
};

struct StopWatch {
    pthread_mutex_t lock;
    std::atomic<int32_t> phase; // changed under the lock; the handler reads it without
    int pendingSignal; // came while finishing
    StopTarget target;
    sem_t wake; // posted by the handler, the one async-signal-safe way to wake a thread
    std::atomic<int> signal;
};
static StopWatch watch = {PTHREAD_MUTEX_INITIALIZER, {STOP_IDLE}, 0, {}, {}, {0}};

[[noreturn]] static void waitForTheEnd() {
    for (;;)
        pause();
}

// Both the stopping thread and the main thread may come here: the first one ends the process.
[[noreturn]] static void endBySignal(int sig) {
    static std::atomic<bool> ending{false};
    if (ending.exchange(true))
        waitForTheEnd();
    // The JSON reader gets a moment for the last lines, not the power to hold the stop.
    jsonStreamClose(&jsonStatus, 1000);
    fflush(stderr);
    signal(sig, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    raise(sig);
    _exit(128 + sig); // not reached: the default action of these signals ends the process
}

// With no engine there is no summary to write: the signal ends the process at once, as without
// us, before an interrupted call on another thread can say anything.
static void onSignal(int sig) {
    if (watch.phase.load() == STOP_IDLE) {
        raise(sig);
        return;
    }
    watch.signal = sig;
    exitReason = EXIT_REASON_SIGNAL;
    sem_post(&watch.wake);
}

static void* stopThread(void*) {
    while (sem_wait(&watch.wake) < 0 && errno == EINTR) {
    }
    int sig = watch.signal.load();
    pthread_mutex_lock(&watch.lock);
    if (watch.phase == STOP_FINISHING) {
        watch.pendingSignal = sig;
        pthread_mutex_unlock(&watch.lock);
        return nullptr;
    }
    if (watch.phase == STOP_SENDING) {
        watch.phase = STOP_STOPPING;
        endStoppedTransfer(&watch.target, sig);
    }
    endBySignal(sig);
}

void startStopWatch() {
    static bool started = false;
    if (started)
        return;
    started = true;
    if (sem_init(&watch.wake, 0, 0) < 0)
        exitWithMessage(1, "Could not prepare for signals: %s\n", strerror(errno));
    // The signals go to the other threads: the handler must not run on the thread it wakes.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    pthread_t thread;
    int err = pthread_create(&thread, nullptr, stopThread, nullptr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (err != 0)
        exitWithMessage(1, "Could not start a thread: %s\n", strerror(err));
    pthread_detach(thread);
    handleEndingSignals(onSignal);
}

void stopWatchSending(const StopTarget* target) {
    pthread_mutex_lock(&watch.lock);
    watch.target = *target;
    watch.phase = STOP_SENDING;
    pthread_mutex_unlock(&watch.lock);
}

// Joined in short waits with the lock held, so that the stopping thread never joins the same
// thread at the same time, and takes over within one wait.
void stopJoinSender(pthread_t sender) {
    for (;;) {
        pthread_mutex_lock(&watch.lock);
        if (watch.phase == STOP_STOPPING) {
            pthread_mutex_unlock(&watch.lock);
            waitForTheEnd();
        }
        timespec until;
        clock_gettime(CLOCK_REALTIME, &until);
        until.tv_nsec += 20000000;
        if (until.tv_nsec >= 1000000000) {
            until.tv_sec++;
            until.tv_nsec -= 1000000000;
        }
        int err = pthread_timedjoin_np(sender, nullptr, &until);
        if (err == 0 && watch.phase == STOP_SENDING)
            watch.phase = STOP_FINISHING;
        pthread_mutex_unlock(&watch.lock);
        if (err == 0)
            return;
    }
}

void stopClaimEngine() {
    pthread_mutex_lock(&watch.lock);
    if (watch.phase == STOP_STOPPING) {
        pthread_mutex_unlock(&watch.lock);
        waitForTheEnd();
    }
    if (watch.phase == STOP_SENDING)
        watch.phase = STOP_FINISHING;
    pthread_mutex_unlock(&watch.lock);
}

int stopSignalReceived() {
    return exitReason.load() == EXIT_REASON_SIGNAL ? watch.signal.load() : 0;
}

void stopTransferDone() {
    pthread_mutex_lock(&watch.lock);
    int sig = watch.pendingSignal;
    // The handler ran, but the stopping thread has not woken yet: the signal still ends us.
    if (!sig && exitReason.load() == EXIT_REASON_SIGNAL)
        sig = watch.signal.load();
    watch.phase = STOP_IDLE;
    watch.target = {};
    pthread_mutex_unlock(&watch.lock);
    if (sig)
        endBySignal(sig);
}
