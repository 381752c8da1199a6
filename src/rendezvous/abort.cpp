// Keyed mode's abort: a sender that stops before the end of the stream says so and why, even
// from a signal handler or an exit handler, with envelopes sealed ahead.
#include <signal.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>

#include "config/config.h"
#include "console/console.h"
#include "log/log.h"
#include "net/net.h"
#include "rendezvous/rendezvous.h"
#include "seal/seal.h"

// Each abort goes out this many times, a few milliseconds apart: one lost datagram must not
// leave a receiver waiting for its time-out. Each copy has its own counter, so none is taken for
// a replay.
constexpr int ABORT_COPIES = 3;
constexpr long ABORT_GAP_NS = 3000000;
constexpr size_t ABORT_ENVELOPE = SEAL_OVERHEAD + 1;

// Everything the handlers need, made ahead on the main thread while `armed` is false: sealing
// is not async-signal-safe, sending made envelopes is.
struct AbortState {
    uint8_t envelopes[SEAL_ABORT_REASONS][ABORT_COPIES][ABORT_ENVELOPE];
    sockaddr_in targets[2];
    std::atomic<int> targetCount;
    std::atomic<int> sock;
    std::atomic<bool> armed;
};
static AbortState abortState;
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

// Who ends the process after an ending signal, when somebody wants to write what became of the
// transfer first; null: the signal ends it at once.
static std::atomic<EndingSignalHook> endingSignalHook{nullptr};

static void sleepNs(long ns) {
    timespec t{0, ns};
    nanosleep(&t, nullptr);
}

void sendKeyedAbort(uint8_t reason) {
    AbortState* st = &abortState;
    if (reason >= SEAL_ABORT_REASONS || !st->armed.exchange(false))
        return;
    int sock = st->sock.load(), count = st->targetCount.load();
    for (int copy = 0; copy < ABORT_COPIES; copy++) {
        if (copy > 0)
            sleepNs(ABORT_GAP_NS);
        for (int t = 0; t < count; t++)
            (void)sendto(sock, st->envelopes[reason][copy], ABORT_ENVELOPE, 0,
                         reinterpret_cast<const sockaddr*>(&st->targets[t]), sizeof st->targets[t]);
    }
}

// The signal that would end the process first tells the receivers, then ends it as it would
// have: the disposition is back to the default (SA_RESETHAND) and the signal, raised again, is
// delivered once the handler returns. A hook takes over the ending instead; a second signal
// meanwhile finds the default disposition and ends the process at once.
static void onEndingSignal(int sig) {
    sendKeyedAbort(sig == SIGINT ? SEAL_ABORT_INTERRUPTED : SEAL_ABORT_TERMINATED);
    (void)consoleRestoreTerminal();
    EndingSignalHook hook = endingSignalHook.load();
    if (hook)
        hook(sig);
    else
        raise(sig);
}

// Every other way out (the key q, a failed read, a fatal message) passes exit().
static void onExit() {
    int why = exitReason.load();
    sendKeyedAbort(why == EXIT_REASON_KEY_Q         ? SEAL_ABORT_KEY_Q
                   : why == EXIT_REASON_READ_ERROR  ? SEAL_ABORT_READ_ERROR
                   : why == EXIT_REASON_INPUT_SHORT ? SEAL_ABORT_INPUT_SHORT
                                                    : SEAL_ABORT_FAILED);
}

// Once per process; signals that are ignored or handled elsewhere are left as they are.
static void installHandlers() {
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    atexit(onExit);
    struct sigaction action {};
    action.sa_handler = onEndingSignal;
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction current;
        if (sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_DFL &&
            !(current.sa_flags & SA_SIGINFO))
            sigaction(sig, &action, nullptr);
    }
}

// Seals every reason's copies under the session's abort key.
static int sealAborts(SealSender* seal) {
    for (uint8_t reason = 0; reason < SEAL_ABORT_REASONS; reason++)
        for (int copy = 0; copy < ABORT_COPIES; copy++) {
            iovec piece{&reason, 1};
            if (sealGatheredKind(&seal->abortKey, SEAL_KIND_ABORT, &piece, 1,
                                 abortState.envelopes[reason][copy]) != ssize_t(ABORT_ENVELOPE))
                return -1;
        }
    return 0;
}

void handleEndingSignals(EndingSignalHook hook) {
    endingSignalHook = hook;
    installHandlers();
}

void armKeyedAbort(const SenderConfig* c, int sock) {
    if (!c->seal)
        return;
    abortState.armed = false;
    if (sealAborts(c->seal) < 0)
        exitWithMessage(1, "Could not seal the abort messages of the keyed transfer\n");
    abortState.targets[0] = c->controlMcastAddress;
    abortState.targetCount = 1;
    abortState.sock = sock;
    installHandlers();
    abortState.armed = true;
}

void addKeyedAbortTarget(const SenderConfig* c) {
    if (!c->seal || abortState.targetCount.load() != 1 ||
        sameAddr(&c->dataMcastAddress, &abortState.targets[0]))
        return;
    // Written before the count that makes it visible to a handler.
    abortState.targets[1] = c->dataMcastAddress;
    abortState.targets[1].sin_port = abortState.targets[0].sin_port;
    abortState.targetCount = 2;
}

void disarmKeyedAbort() {
    abortState.armed = false;
}
