// One whole transfer of the sender: admission, then the engine with the main thread as the input
// reader, once or (daemon mode) one transfer after another.
#pragma once

#include <stdint.h>

struct ParticipantTable;
struct SenderConfig;
struct SourceSpec;
struct StatOptions;

// Runs one transfer with the given records. Returns 0 for a delivered stream and for an
// admission that ended without a transfer; 1 when the stream did not reach its end (the filter
// failed, or no receiver was left). Sets config->netIf to a new interface description that the
// caller frees, and may change other fields of `config` (addresses, capabilities, flags...).
int runTransfer(const SourceSpec* source, SenderConfig* config, StatOptions* stats,
                const char* interfaceName);

// Daemon mode: transfers one after another for ever, each from the settings `config` holds at
// the call (what a transfer changes is undone before the next; each transfer's interface
// description is freed). There, an end of input on the keyboard stops watching it instead of
// starting a transfer (as does a keyboard that cannot be had), and successive transfers start at
// least one second apart, so that no path repeats without waiting. Ends only through an exit
// elsewhere (fatal message, key q, signal).
[[noreturn]] void runDaemon(const SourceSpec* source, SenderConfig* config, StatOptions* stats,
                            const char* interfaceName);

// ---- The closing summary (summary.cpp) ----

// What the closing summary of a transfer tells.
struct TransferSummary {
    int round;         // transfer number in daemon mode, 0 otherwise
    bool async;        // no return channel: nobody confirms
    bool delivered;    // the end of the stream reached every receiver still connected
    int admitted;      // receivers at the start of the transfer
    int confirmed;     // receivers that confirmed the end of the stream
    uint64_t bytes;    // stream bytes sent and confirmed
    int64_t elapsedUs; // from the start of sending to its end
    bool verified;     // the end carried the stream's SHA-256: a confirmation means it matched
};

// At the end of the sending, before the receivers still connected are disconnected: counts them
// and marks them DEPARTURE_CONFIRMED when the stream was delivered, else DEPARTURE_UNFINISHED.
void settleConfirmations(TransferSummary* summary, ParticipantTable* table);
// Prints the closing summary of a transfer, after its last line: bytes, time, average rate,
// receivers that confirmed out of those admitted, then each admitted one with its address, slot
// and outcome, then each refused or declining one and why (the table's departures and refusals).
void printTransferSummary(const TransferSummary* summary, const ParticipantTable* table);
// The same summary as the JSON "summary" event, when the JSON stream is on.
void jsonSummary(const TransferSummary* summary, const ParticipantTable* table);
