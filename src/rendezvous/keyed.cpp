// The sender's rules of keyed mode and of --allow during admission: the session, the stream's
// length, what a datagram that did not open is answered with, the slots' parties, and the
// refusal lines.
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// The length of a regular file or a block device read without a filter; false for anything
// else (standard input, a filter's output, a pipe), whose length nobody knows before its end.
static bool knownLength(const SourceSpec* source, uint64_t* length) {
    struct stat st;
    if (!source->fileName || source->pipeCommand || stat(source->fileName, &st) < 0)
        return false;
    if (S_ISREG(st.st_mode)) {
        *length = uint64_t(st.st_size);
        return true;
    }
    if (!S_ISBLK(st.st_mode))
        return false;
    int fd = open(source->fileName, O_RDONLY | O_CLOEXEC);
    bool ok = fd >= 0 && ioctl(fd, BLKGETSIZE64, length) == 0;
    if (fd >= 0)
        close(fd);
    return ok;
}

void settleStreamLength(SenderConfig* c, const SourceSpec* source) {
    if (c->seal)
        c->inputLengthKnown = knownLength(source, &c->inputLength);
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

bool continueWait(Admission* a, const SenderConfig*, timeval* limit) {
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
static void noteDropped(Admission* a, SenderConfig* c, bool wrongKey, std::span<const uint8_t> raw,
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
    // As a receiver without the key is named, so is one with another key.
    if (wrongKey && sealLooksSealed(raw) &&
        addressLimitTake(&a->wrongKey, from, monotonicMicroseconds() / 1000, -1))
        printMessage("Datagrams from %s do not open under this sender's key: a receiver there with "
                     "another key file, or forged datagrams\n",
                     formatAddr(from, text));
    if (rateLimitTake(&a->session->dropLine, monotonicMicroseconds() / 1000, DROP_LINE_MS))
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

void noteUnopened(Admission* a, SenderConfig* c, int opened, bool wrongKey,
                  std::span<const uint8_t> raw, const sockaddr_in* from) {
    if (opened == SEAL_OLD_SESSION)
        answerDiscovery(a, c);
    else
        noteDropped(a, c, wrongKey, raw, from);
}

// "Unexpected command" once a second per address is enough to see what arrives.
constexpr int64_t UNEXPECTED_LINE_MS = 1000;

void noteUnexpected(Admission* a, const SenderConfig* c, const sockaddr_in* from) {
    a->dropped = true;
    int64_t now = monotonicMicroseconds() / 1000;
    char text[ADDRESS_TEXT_SIZE];
    SealHeader h;
    // Only a plain sender gets here with an envelope: its opening is what did not happen.
    if (!c->seal && sealReadHeader(a->buffer, &h) && h.kind == SEAL_KIND_JOIN) {
        if (addressLimitTake(&a->keyedJoins, from, now, -1))
            printMessage("a receiver at %s uses a key: give this sender --key too\n",
                         formatAddr(from, text));
        return;
    }
    if (addressLimitTake(&a->unexpected, from, now, UNEXPECTED_LINE_MS))
        printMessage("Unexpected command %04x\n", printableOpcode(a->buffer));
}

void handleDecline(Admission* a, SenderConfig* c, const sockaddr_in* from) {
    a->dropped = true;
    Decline d;
    if (!readDecline(a->buffer, &d))
        return;
    char text[ADDRESS_TEXT_SIZE], why[192];
    int slot = lookupParticipant(a->table, from);
    bool admitted = slot >= 0 && speaksForSlot(a, c, slot);
    // A receiver repeats its decline against loss: one line each.
    bool first = addressLimitTake(&a->declines, from, monotonicMicroseconds() / 1000, -1);
    if (!first && !admitted)
        return;
    printMessage("%s %s\n", formatAddr(from, text), formatDecline(&d, why, sizeof why));
    // Admission records no departures (a slot can be taken again): the summary has it from here.
    if (admitted)
        removeParticipant(a->table, slot);
    noteRefusal(a->table, from, REFUSED_DECLINED, &d);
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
    noteRefusal(a->table, from, REFUSED_ALLOW);
    char text[ADDRESS_TEXT_SIZE];
    if (firstTimeFor(a, from))
        printMessage("Refused a join from %s: not in --allow\n", formatAddr(from, text));
    return false;
}

bool speaksForSlot(const Admission* a, const SenderConfig* c, int slot) {
    return !c->seal || sealSenderSpeaksFor(c->seal, slot, a->party);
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
