// The sender's side of keyed mode and of --allow during admission: sealed sends, opened
// receives, the announcement for receivers of the discovery session, the echoing join replies,
// and the refusal lines.
#include <stdio.h>

#include "config/config.h"
#include "log/log.h"
#include "net/net.h"
#include "rendezvous/rendezvous_internal.h"
#include "seal/seal.h"

// A receiver of another session is answered at most this often: a replayed join costs little.
constexpr int HELLO_ANSWER_MS = 500;
// The line about datagrams that do not open comes at most this often.
constexpr int DROP_LINE_MS = 10000;

void beginKeyedSession(SenderConfig* c) {
    if (c->seal && sealSenderNewSession(c->seal) < 0)
        exitWithMessage(1, "No random session id for the keyed transfer\n");
}

// True the first time an address is named in this admission. Beyond the list's room nothing more
// is named (only a flood gets there; the counts in the summary still tell).
static bool firstTimeFor(Admission* a, const sockaddr_in* from) {
    for (int i = 0; i < a->toldCount; i++)
        if (a->told[i] == from->sin_addr.s_addr)
            return false;
    if (a->toldCount == int(sizeof a->told / sizeof a->told[0]))
        return false;
    a->told[a->toldCount++] = from->sin_addr.s_addr;
    return true;
}

bool continueWait(Admission* a, const SenderConfig* c, timeval* limit) {
    if (!c->seal && c->allow.count == 0)
        return false;
    int64_t now = monotonicMicroseconds() / 1000;
    int64_t full = int64_t(limit->tv_sec) * 1000 + limit->tv_usec / 1000;
    bool continued = a->dropped && a->waitUntilMs > 0;
    a->dropped = false;
    if (!continued)
        a->waitUntilMs = now + full;
    int64_t left = a->waitUntilMs - now;
    if (left <= 0) {
        a->waitUntilMs = 0;
        return true;
    }
    limit->tv_sec = time_t(left / 1000);
    limit->tv_usec = suseconds_t(left % 1000 * 1000);
    return false;
}

// A plain join at a keyed sender: a receiver there lacks the key, or someone forges datagrams
// with that address. Only what is known is said, once per address.
static void noteDropped(Admission* a, SenderConfig* c, std::span<const uint8_t> raw,
                        const sockaddr_in* from) {
    char text[ADDRESS_TEXT_SIZE];
    if (!sealLooksSealed(raw) && readOpcode(raw) == MSG_JOIN) {
        a->plainJoins++;
        if (firstTimeFor(a, from))
            printMessage("Plain joins from %s (%llu so far): a receiver there without the key, or "
                         "forged datagrams; a receiver needs the key file with --key\n",
                         formatAddr(from, text), (unsigned long long)a->plainJoins);
        return;
    }
    if (rateLimitTake(&c->seal->dropLine, monotonicMicroseconds() / 1000, DROP_LINE_MS))
        printMessage("Ignoring datagrams that do not open under the key (%llu so far)\n",
                     (unsigned long long)sealDropped(&c->seal->counts));
}

// A receiver that joined the discovery session has not heard this one's announcement.
static void answerDiscovery(Admission* a, SenderConfig* c) {
    int64_t now = monotonicMicroseconds() / 1000;
    if (now < a->nextHelloAnswerMs)
        return;
    a->nextHelloAnswerMs = now + HELLO_ANSWER_MS;
    emitHello(c, a->socks[0], 0);
}

int receiveAdmissionMessage(Admission* a, SenderConfig* c, int sock, sockaddr_in* from) {
    std::array<uint8_t, RECEIVE_BUFFER_SIZE + SEAL_OVERHEAD> raw{};
    uint8_t* into = c->seal ? raw.data() : a->buffer.data();
    size_t room = c->seal ? raw.size() : a->buffer.size();
    ssize_t n = receiveFromPeer(sock, into, room, from, c->portBase);
    if (n < 0) {
        // A datagram refused for its port has been reported; only a failed call has an error.
        if (n == RECEIVE_FAILED)
            perror("problem getting data from client");
        a->dropped = true;
        return -1;
    }
    if (!c->seal)
        return 0;
    std::span<uint8_t> datagram(raw.data(), size_t(n)), plain;
    int opened = sealSenderOpenJoin(c->seal, datagram, &plain, &a->party, a->challenge);
    if (opened == SEAL_OLD_SESSION)
        answerDiscovery(a, c);
    else if (opened != SEAL_OPENED)
        noteDropped(a, c, datagram, from);
    if (opened != SEAL_OPENED) {
        a->dropped = true;
        return -1;
    }
    copyReceived(a->buffer, plain);
    return 0;
}

static bool inAllowList(const AllowList* l, const sockaddr_in* from) {
    uint32_t address = ntohl(from->sin_addr.s_addr);
    for (int i = 0; i < l->count; i++)
        if ((address & l->mask[i]) == l->network[i])
            return true;
    return false;
}

bool joinAllowed(Admission* a, const SenderConfig* c, const sockaddr_in* from) {
    if (c->allow.count == 0 || inAllowList(&c->allow, from))
        return true;
    a->refusedJoins++;
    a->dropped = true;
    char text[ADDRESS_TEXT_SIZE];
    if (firstTimeFor(a, from))
        printMessage("Refused a join from %s: not in --allow\n", formatAddr(from, text));
    return false;
}

bool speaksForSlot(const Admission* a, const SenderConfig* c, int slot) {
    return !c->seal || sealSenderSpeaksFor(c->seal, slot, a->party);
}

ssize_t sendJoinReply(const Admission* a, SenderConfig* c, int slot, const void* reply, size_t len,
                      const sockaddr_in* to) {
    if (!c->seal)
        return sendMessage(c, a->socks[0], reply, len, to);
    return sealSenderSendReply(c->seal, slot, a->socks[0], reply, len, a->challenge, to);
}

void bindJoinedSlot(const Admission* a, SenderConfig* c, int slot) {
    if (c->seal && slot >= 0)
        sealSenderBind(c->seal, slot, a->party);
}

void reportRefusals(const Admission* a, const SenderConfig* c) {
    if (a->refusedJoins > 0)
        printMessage("Refused %llu joins from addresses outside --allow\n",
                     (unsigned long long)a->refusedJoins);
    if (!c->seal)
        return;
    const SealCounts* n = &c->seal->counts;
    printMessage("Keyed transfer: ignored %llu datagrams (%llu did not open, %llu replayed, %llu "
                 "of another session, %llu plain)\n",
                 (unsigned long long)sealDropped(n), (unsigned long long)n->unopened.load(),
                 (unsigned long long)n->replayed.load(), (unsigned long long)n->otherSession.load(),
                 (unsigned long long)n->plain.load());
}
