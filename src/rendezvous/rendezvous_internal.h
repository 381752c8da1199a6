// State shared by the admission and the transfer halves of runTransfer.
#pragma once

#include <stdint.h>
#include <sys/time.h>

#include <array>

#include "console/console.h"
#include "protocol/protocol.h"
#include "rendezvous/rendezvous.h"

constexpr int ADMISSION_SOCKETS = 3;

// What one transfer of a run hands on to the next.
struct Session {
    bool daemon;        // transfers repeat for ever
    bool keyboardEnded; // daemon mode found no keyboard, or met its end: no console any more
};

struct Admission {
    Session* session;
    int socks[ADMISSION_SOCKETS]; // slot 0: control socket; then the listeners; -1 = empty
    int nSocks;
    ParticipantTable* table;
    Console* console;
    bool waitConditions;
    int64_t firstConnection; // monotonic seconds; 0 = no receiver seen yet
    int helloCount;
    int64_t passStart;
    int keyPressed;
    int outcome;
    std::array<uint8_t, RECEIVE_BUFFER_SIZE> buffer;
    // Keyed mode and --allow (keyed.cpp).
    uint64_t party;        // keyed mode: who sent the message in `buffer`
    uint64_t refusedJoins; // joins from outside --allow
    uint32_t told[64];     // addresses already named in a refusal line
    int toldCount;
    int64_t nextHelloAnswerMs; // keyed: joins of another session get the announcement
    // Keyed mode or --allow: a datagram that is dropped must not restart the wait for the start
    // conditions, or a stranger's stream of datagrams would hold the start off for ever. The end
    // of the current wait (milliseconds, monotonic), 0 for none; `dropped` marks a dropped one.
    int64_t waitUntilMs;
    bool dropped;
};

// With a key or --allow: the select time-out that continues a wait begun before a dropped
// datagram (limit is the full wait, changed to what is left of it). True when that wait has run
// out already: the caller acts as on a time-out. Without either, nothing changes (false).
bool continueWait(Admission* a, const SenderConfig* c, timeval* limit);
// Keyed mode: a fresh session for the transfer (before the first announcement). Fatal when no
// random session can be had.
void beginKeyedSession(SenderConfig* c);
// Receives one datagram into a->buffer as the plain protocol would, opening it in keyed mode.
// Returns 0 with the message in a->buffer (and its party in a->party), or -1 when there is
// nothing to handle: refused for its port, failed (reported), or dropped by the envelope layer.
[[nodiscard]] int receiveAdmissionMessage(Admission* a, SenderConfig* c, int sock,
                                          sockaddr_in* from);
// Whether a join from `from` may be admitted under --allow; a refusal is counted and named once
// per address.
bool joinAllowed(Admission* a, const SenderConfig* c, const sockaddr_in* from);
// True when the message in a->buffer speaks for `slot` (always true without a key).
bool speaksForSlot(const Admission* a, const SenderConfig* c, int slot);
// After a join was admitted into slot: keyed mode ties the slot to the joining party.
void bindJoinedSlot(const Admission* a, SenderConfig* c, int slot);
// The summary lines of a transfer: what keyed mode ignored, what --allow refused.
void reportRefusals(const Admission* a, const SenderConfig* c);

// Set-up and admission loop. Returns the outcome; on ADMIT_START the control socket stays open
// in socks[0] and the table in `table`; otherwise everything is already released.
int admitReceivers(Admission* a, const SourceSpec* source, SenderConfig* config,
                   const char* interfaceName);

// Seconds on a clock that wall-clock steps do not move.
int64_t monotonicSeconds();
