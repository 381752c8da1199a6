// Keyed mode and --allow inside admission (keyed.cpp) and the opening of admission's datagrams
// (envelope.cpp), for admission.cpp.
#pragma once

#include <stdint.h>
#include <sys/time.h>

#include "rendezvous/rendezvous.h"

// The select time-out that continues a wait begun before a dropped datagram (limit is the full
// wait, changed to what is left of it). True when that wait has run out already: the caller acts
// as on a time-out.
bool continueWait(Admission* a, const SenderConfig* c, timeval* limit);
// Keyed mode: a fresh session for the transfer (before the first announcement). Fatal when no
// random session can be had.
void beginKeyedSession(SenderConfig* c);
// Receives one datagram into a->buffer as the plain protocol would, opening it in keyed mode
// (envelope.cpp). Returns 0 with the message in a->buffer (and its party in a->party), or -1
// when there is nothing to handle: refused for its port, failed (reported), or dropped by the
// envelope layer (then answered by noteUnopened).
[[nodiscard]] int receiveAdmissionMessage(Admission* a, SenderConfig* c, int sock,
                                          sockaddr_in* from);
// Keyed mode: a datagram that did not open (`opened`, sealSenderOpenJoin's result; `wrongKey`:
// it was counted as not opening under the key): a join of the discovery session gets the
// announcement (at most twice a second), a plain join and an envelope under another key are
// named once per address, anything else is told in a rate-limited line.
void noteUnopened(Admission* a, SenderConfig* c, int opened, bool wrongKey,
                  std::span<const uint8_t> raw, const sockaddr_in* from);
// Whether a join from `from` may be admitted under --allow; a refusal is counted, named once per
// address and noted in the table for the summary.
bool joinAllowed(Admission* a, const SenderConfig* c, const sockaddr_in* from);
// True when the message in a->buffer speaks for `slot` (always true without a key).
bool speaksForSlot(const Admission* a, const SenderConfig* c, int slot);
// Sends the answer to the join in a->buffer through the control socket (envelope.cpp); in keyed
// mode (seal not null) sealed with the join's challenge echoed, and kept for the slot so the
// transfer can repeat it. The platform's result, or -1 when the reply could not be sealed.
ssize_t sendJoinReply(const Admission* a, SealSender* seal, int slot, const void* reply, size_t len,
                      const sockaddr_in* to);
// A datagram that is neither a join, a leave nor a start request: "Unexpected command" at most
// once a second per address, and a sealed join at a plain sender is named once per address.
void noteUnexpected(Admission* a, const SenderConfig* c, const sockaddr_in* from);
// Keyed mode: the decline in a->buffer (opened as kind `SEAL_KIND_DECLINE`) from `from`: an
// admitted slot of its party is removed as declined; before it joined it is noted as a refusal.
void handleDecline(Admission* a, SenderConfig* c, const sockaddr_in* from);
// After a join was admitted into slot: keyed mode ties the slot to the joining party.
void bindJoinedSlot(const Admission* a, SenderConfig* c, int slot);
