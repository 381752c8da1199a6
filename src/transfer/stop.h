// A transfer stopped by SIGINT, SIGTERM or SIGHUP (a stop asked by systemd, or Ctrl-C) still
// leaves its summary: the handler only wakes a thread of ours, which stops the engine, writes
// what became of every receiver and then ends the process by the same signal.
#pragma once

#include <pthread.h>
#include <stdint.h>

struct Admission;
struct DataRing;
struct EngineState;
struct SenderConfig;
struct SenderStats;
struct TransferSummary;

// What the stopping thread needs of the transfer under way.
struct StopTarget {
    Admission* admission;
    SenderConfig* config;
    EngineState* engine;
    DataRing* ring;
    SenderStats* stats;
    TransferSummary* summary;
    int64_t startUs;
};

// Once per process, main thread, before any engine thread: installs the handlers and starts the
// stopping thread.
void startStopWatch();
// The engine runs: a signal from now on stops it and writes the summary from `target`.
void stopWatchSending(const StopTarget* target);
// Main thread: waits for the engine's sender thread to end, unless a signal stops the transfer
// meanwhile (then never returns: the stopping thread ends the process).
void stopJoinSender(pthread_t sender);
// Main thread, before it stops the engine itself: from now on a signal waits for the summary.
// Never returns when a signal already stopped the transfer.
void stopClaimEngine();
// The signal that stopped the transfer under way, 0 when none came.
int stopSignalReceived();
// Main thread, after the summary: a signal that came meanwhile ends the process now.
void stopTransferDone();

// transfer.cpp: the stopped transfer's end, on the stopping thread (the engine still runs).
void endStoppedTransfer(const StopTarget* target, int sig);
