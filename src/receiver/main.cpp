// brolvane-receive: receives the stream of a brolvane sender and writes it out; see --help.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "log/log.h"
#include "receiver/receiver.h"
#include "seal/seal.h"

static void onStopSignal(int) {
    receiverStopRequested = 1;
}

// The receiving thread notices the flag within milliseconds, leaves the sender and ends.
static void installSignals() {
    struct sigaction sa {};
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    // A closed output pipe is reported as a write error rather than ending the process silently.
    signal(SIGPIPE, SIG_IGN);
}

// Whether --loop goes on after this transfer. A loop goes on after a transfer that went wrong on
// the way, not after one that could not begin: an output that fails, a refusal, or no sender
// within --timeout.
static bool loopGoesOn(const ReceiverConfig* cfg, const TransferReport* report, int result) {
    bool began = report->admitted && result != RX_EXIT_REFUSED;
    return cfg->loop && !receiverStopRequested && result != RX_EXIT_USAGE &&
           result != RX_EXIT_OUTPUT && began;
}

int main(int argc, char** argv) {
    // Before anything opens a descriptor: a socket on 0, 1 or 2 would be written with the stream
    // or the messages, and fail with errors that name neither.
    bool stdoutClosed = fcntl(STDOUT_FILENO, F_GETFD) < 0;
    guardStandardDescriptors();
    serviceNotifyOpen();
    ReceiverConfig cfg;
    initReceiverConfig(&cfg);
    int parsed = parseReceiverOptions(&cfg, argc, argv);
    if (parsed != 0)
        return parsed > 0 ? RX_EXIT_OK : RX_EXIT_USAGE;
    // The stream would go to /dev/null in its place and be reported as written.
    if (stdoutClosed && cfg.outputKind == RX_OUT_STDOUT) {
        fprintf(stderr, "%sstandard output is closed: give --file for the stream\n",
                rxLinePrefix());
        return RX_EXIT_OUTPUT;
    }
    if (cfg.logPath && !(globalLogFile = fopen(cfg.logPath, "a"))) {
        fprintf(stderr, "%scannot open the log file %s: %s\n", rxLinePrefix(), cfg.logPath,
                strerror(errno));
        return RX_EXIT_USAGE;
    }
    if (cfg.jsonPath && jsonStreamOpen(&jsonStatus, cfg.jsonPath) < 0) {
        fprintf(stderr, "%scannot open the JSON status file %s: %s\n", rxLinePrefix(), cfg.jsonPath,
                strerror(errno));
        return RX_EXIT_USAGE;
    }
    installSignals();
    Receiver* r = receiverOpen(&cfg, nullptr);
    sealWipe(cfg.key, sizeof cfg.key);
    if (!r)
        return RX_EXIT_USAGE;
    int status = RX_EXIT_INCOMPLETE;
    for (int n = 1;; n++) {
        TransferReport report;
        int result = receiverRun(r, n, &report);
        // Stopped while waiting for the next transfer: the last one's status stands.
        if (!report.stoppedWaiting)
            status = result;
        if (!loopGoesOn(&cfg, &report, result))
            break;
    }
    receiverClose(r);
    // A reader that is slow to take the last lines gets a moment, not the power to hold us.
    jsonStreamClose(&jsonStatus, 1000);
    return status;
}
