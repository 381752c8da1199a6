// State shared by the admission and the transfer halves of runTransfer.
#pragma once

#include <stdint.h>

#include <array>

#include "console/console.h"
#include "protocol/protocol.h"
#include "rendezvous/rendezvous.h"

constexpr int ADMISSION_SOCKETS = 3;

// What one transfer of a run hands on to the next.
struct Session {
    bool daemon;        // transfers repeat for ever
    bool keyboardEnded; // daemon mode found no keyboard, or met its end: no console any more
    int round;          // transfers begun, in daemon mode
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
    int64_t setUpAt; // monotonic seconds when the first announcement went out
    bool joinedOnce; // some receiver has joined in this admission
    bool hintGiven;  // the operator was told that no receiver came
    std::array<uint8_t, RECEIVE_BUFFER_SIZE> buffer;
};

// Set-up and admission loop. Returns the outcome; on ADMIT_START the control socket stays open
// in socks[0] and the table in `table`; otherwise everything is already released.
int admitReceivers(Admission* a, const SourceSpec* source, SenderConfig* config,
                   const char* interfaceName);

// Seconds on a clock that wall-clock steps do not move.
int64_t monotonicSeconds();
// Microseconds on the same clock.
int64_t monotonicMicroseconds();
