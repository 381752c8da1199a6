// Finding and joining the sender: joins until one answers, the announcements, the join reply,
// listening to an asynchronous sender, a transfer that runs without this receiver, and leaving.
#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "log/log.h"
#include "receiver/session.h"

constexpr int LEAVE_REPEATS = 3;
// A sender silent this long is most likely cut off by a partition that swallows the first leaves:
// they are then repeated for a while, or it waits out its retries (minutes) with the others. The
// while ends where --timeout does: a receiver that gave up on the silence itself goes at once.
constexpr int64_t PARTITION_SILENCE_MS = 2000;
constexpr int64_t PARTITION_LEAVE_MS = 3000;
constexpr useconds_t PARTITION_LEAVE_EVERY_US = 250000;

static void sendKeyedJoin(Receiver* r, uint64_t session, std::span<const uint8_t> join,
                          const sockaddr_in* to) {
    uint8_t out[JOIN_SIZE + SEAL_CHALLENGE_BYTES + SEAL_OVERHEAD];
    ssize_t len = sealReceiverSealJoin(r->seal, session, join.data(), join.size(), out);
    if (len > 0)
        (void)rxSendRaw(r, out, size_t(len), to);
}

// Keyed: the joined session's join once admitted; while searching, the discovery session's too,
// which the sender answers with its live announcement.
void rxSendJoinTo(Receiver* r, uint32_t address) {
    std::array<uint8_t, JOIN_SIZE> msg;
    writeJoin(msg, JoinFields{r->cfg.capabilities, uint32_t(r->cfg.receiveBuffer)});
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = address;
    to.sin_port = htons(rxControlPort(r));
    r->t.joinsSent = true;
    if (!r->seal) {
        (void)receiverSend(r, msg.data(), msg.size(), &to);
        return;
    }
    if (r->seal->haveSession && r->t.phase != RX_PHASE_DISCOVER)
        sendKeyedJoin(r, r->seal->session, msg, &to);
    if (rxKeyedSearching(r, monotonicMilliseconds()))
        sendKeyedJoin(r, 0, msg, &to);
}

// Joins go to the named target, else to the known sender, else to everything a sender listens
// on: the interface's broadcast address (or, without one, the group a sender falls back to, or
// its own address on a loopback interface) and the rendezvous group.
void rxSendJoins(Receiver* r) {
    if (r->seal)
        rxJoinCandidates(r);
    if (r->cfg.joinTargetGiven)
        return rxSendJoinTo(r, r->cfg.joinTarget.sin_addr.s_addr);
    if (r->t.senderKnown)
        return rxSendJoinTo(r, r->t.sender.sin_addr.s_addr);
    if (r->cfg.waitForHello)
        return;
    uint32_t own = r->netIf->ifAddress;
    if (r->netIf->ifBroadcast != 0)
        rxSendJoinTo(r, r->netIf->ifBroadcast);
    else if (isLoopbackInAddr(own))
        rxSendJoinTo(r, own);
    else
        rxSendJoinTo(r, inet_addr(DEFAULT_RENDEZVOUS_GROUP));
    if (r->cfg.rendezvousGiven)
        rxSendJoinTo(r, r->cfg.rendezvous.sin_addr.s_addr);
}

void receiverLeave(Receiver* r) {
    if (!r->t.admitted || r->cfg.passive)
        return;
    r->t.admitted = false;
    r->t.answering = false;
    for (int i = 0; i < LEAVE_REPEATS; i++) {
        if (i > 0)
            usleep(5000);
        rxSendOpcode(r, MSG_LEAVE, &r->t.sender);
    }
    int64_t start = monotonicMilliseconds();
    if (start - r->t.lastHeardMs < PARTITION_SILENCE_MS)
        return;
    int64_t until = std::min(start + PARTITION_LEAVE_MS, rxGoneByMs(r));
    while (monotonicMilliseconds() + PARTITION_LEAVE_EVERY_US / 1000 <= until) {
        usleep(PARTITION_LEAVE_EVERY_US);
        rxSendOpcode(r, MSG_LEAVE, &r->t.sender);
    }
}

void rxNoteRunningWithout(Receiver* r, const sockaddr_in* from) {
    if (r->t.runningNoticePrinted || r->cfg.joinMode == RX_JOIN_NEVER)
        return;
    if (r->cfg.senderGiven && !sameAddr(from, &r->cfg.sender))
        return;
    r->t.runningNoticePrinted = true;
    char a[ADDRESS_TEXT_SIZE];
    rxNote(r, false, "%s is sending to others; waiting for its next transfer", formatAddr(from, a));
    // Should the sender have admitted this receiver and its reply been lost, it would wait for
    // answers that never come: let it go on with the others.
    if (r->t.joinsSent && !r->cfg.passive) {
        sockaddr_in to = *from;
        to.sin_port = htons(rxControlPort(r));
        rxSendOpcode(r, MSG_LEAVE, &to);
    }
}

void rxSetArrivalInfo(Receiver* r, bool on) {
    on = on || r->cfg.recordArrival;
    if (on == r->arrivalInfo)
        return;
    int v = on ? 1 : 0;
    setsockopt(r->sock, IPPROTO_IP, IP_PKTINFO, &v, sizeof v);
    if (r->cfg.recordArrival)
        setsockopt(r->sock, IPPROTO_IP, IP_RECVTTL, &v, sizeof v);
    r->arrivalInfo = on;
}

int receiverJoinGroup(Receiver* r, uint32_t group) {
    for (int i = 0; i < r->groupCount; i++)
        if (r->groups[i] == group)
            return 0;
    if (joinMcastGroup(r->sock, group, r->netIf->ifIndex) < 0) {
        char a[ADDRESS_TEXT_SIZE];
        printMessage("%scannot join the group %s on %s: %s\n", rxLinePrefix(),
                     formatInAddr(group, a), r->netIf->ifName, strerror(errno));
        return -1;
    }
    if (r->groupCount < RX_MAX_GROUPS)
        r->groups[r->groupCount++] = group;
    return 0;
}

static void joinDataGroup(Receiver* r, uint32_t dataAddress) {
    if (isMcastInAddr(dataAddress))
        (void)receiverJoinGroup(r, dataAddress);
}

void rxBeginReception(Receiver* r, int blockSize) {
    rxStreamStart(&r->stream, blockSize, r->cfg.fecRepair != 0);
    if (r->cfg.outputKind != RX_OUT_NONE) {
        rxQueueStart(&r->writer, r->cfg.bufferBytes, blockSize);
        for (int i = 0; i < 2; i++) {
            r->ownData[i] = r->stream.slots[i].data;
            r->stream.slots[i].data = r->writer.queue.spare[i];
        }
    }
    rxSetArrivalInfo(r, false);
    r->t.phase = RX_PHASE_JOINED;
    r->t.tookPart = true;
}

static bool validBlockSize(uint32_t blockSize) {
    return blockSize > 0 && blockSize <= MAX_UDP_PAYLOAD - DATA_HEADER_SIZE;
}

// An asynchronous sender (or --passive): listen only, with what the announcement tells.
static void startListening(Receiver* r, const HelloFields* h, int64_t now) {
    if (!validBlockSize(h->blockSize))
        return;
    r->t.async = (h->capabilities & CAP_ASYNC_MODE) != 0;
    r->t.answering = false;
    joinDataGroup(r, h->dataAddress);
    rxBeginReception(r, h->blockSize);
    r->t.lastHeardMs = now;
    char s[ADDRESS_TEXT_SIZE], d[ADDRESS_TEXT_SIZE];
    rxNote(r, false, "listening to %s without answering (%s, block size %u, data to %s)",
           formatAddr(&r->t.sender, s),
           (h->capabilities & CAP_ASYNC_MODE) ? "asynchronous transfer" : "passive",
           unsigned(h->blockSize), formatInAddr(h->dataAddress, d));
    rxJsonSender(r, &r->t.sender);
    rxJsonJoined(r, -1, h->blockSize);
}

// True when the announcement is from the sender this receiver follows. While none is chosen, the
// first one heard on the chosen interface becomes it.
static bool fromChosenSender(Receiver* r, const sockaddr_in* from, const RxArrival* arrival) {
    if (r->cfg.senderGiven && !sameAddr(from, &r->cfg.sender))
        return false;
    if (r->t.phase == RX_PHASE_DISCOVER && !r->t.senderKnown) {
        // Only a sender on the chosen interface: a relay's own sender on its other interface
        // is heard here too.
        // A datagram queued before arrival information was asked for says nothing of where it
        // came in (index 0): it is not trusted either; the joins that follow find the sender.
        if (r->arrivalInfo && arrival->ifIndex != r->netIf->ifIndex)
            return false;
        r->t.sender = *from;
        r->t.senderKnown = true;
        r->t.senderChosenMs = monotonicMilliseconds();
        rxJsonSender(r, from);
    }
    return r->t.senderKnown && sameAddr(from, &r->t.sender);
}

// A keyed sender that told its stream's length (in the reply to this receiver's join, or to a
// receiver that never sends in an announcement whose clock agrees): an output that cannot hold it
// is refused before the transfer begins, not found full halfway through. False after the failure.
static bool roomForStream(Receiver* r) {
    uint64_t room = 0;
    if (r->t.streamLength == 0)
        return true;
    if (!r->t.lengthNoted) {
        r->t.lengthNoted = true;
        rxNote(r, false, "the sender announces a stream of %llu bytes",
               (unsigned long long)r->t.streamLength);
    }
    if (!rxOutputRoom(&r->writer.output, &r->cfg, &room) || room >= r->t.streamLength)
        return true;
    // A receiver that joined tells the sender why it goes; one that only listens never sends.
    if (r->t.admitted)
        rxDeclineFollowed(r, SEAL_DECLINE_NO_ROOM, room, r->t.streamLength);
    rxFail(r, RX_EXIT_OUTPUT, "the stream has %llu bytes, but %s can hold only %llu: not joining",
           (unsigned long long)r->t.streamLength, r->writer.output.outputName,
           (unsigned long long)room);
    return false;
}

// Before any admission the announcement tells what to do: wait for the next transfer, listen
// without answering, or join.
static void helloWhileDiscovering(Receiver* r, const HelloFields* h, const sockaddr_in* from,
                                  bool rehello, int64_t now) {
    char s[ADDRESS_TEXT_SIZE];
    if (rehello)
        return rxNoteRunningWithout(r, from);
    if (!roomForStream(r))
        return;
    bool oneWay = (h->capabilities & CAP_ASYNC_MODE) || r->cfg.passive;
    if (oneWay && r->t.outputFailed)
        return rxFail(r, RX_EXIT_OUTPUT,
                      "the sender %s runs without a return channel: no decline can reach it",
                      formatAddr(from, s));
    if (oneWay)
        return startListening(r, h, now);
    if (r->cfg.joinMode != RX_JOIN_AUTO)
        return;
    rxSendJoins(r);
    r->t.nextJoinMs = now + r->cfg.joinIntervalMs;
    // Listening on the data address already shows a transfer that starts before the answer to
    // the join arrives.
    if (validBlockSize(h->blockSize)) {
        r->t.announcedBlockSize = h->blockSize;
        joinDataGroup(r, h->dataAddress);
    }
}

void rxOnHello(Receiver* r, std::span<const uint8_t> msg, const sockaddr_in* from,
               const RxArrival* arrival, bool rehello, int64_t now) {
    HelloFields h{};
    if (!readHello(msg, &h) || getPort(from) != rxControlPort(r) ||
        !fromChosenSender(r, from, arrival))
        return;
    // Keyed, only the followed session's announcement is the sender speaking (rxOpenDatagram saw
    // to it): one of another session may be a recording played from the sender's address.
    if (!r->seal)
        r->t.lastHeardMs = now;
    r->t.sender.sin_port = htons(rxControlPort(r));
    switch (r->t.phase) {
    case RX_PHASE_DISCOVER:
        return helloWhileDiscovering(r, &h, from, rehello, now);
    case RX_PHASE_RECEIVING:
    case RX_PHASE_FLUSHING:
        // Proven only if the transfer then stays quiet: one announcement could be a stray.
        if (!rehello && r->t.helloSeenMs < 0)
            r->t.helloSeenMs = now;
        return;
    case RX_PHASE_LINGER:
        if (!rehello) // the sender has moved on to its next admission
            r->t.phase = RX_PHASE_DONE;
        return;
    default:
        return;
    }
}

// A relay's own sender on its other interface hears this host's joins too and may admit it: only
// a sender on the chosen interface counts, and the other is told to go on without us. True when
// the reply came from such a sender.
static bool fromOtherInterface(Receiver* r, const JoinReplyFields* f, const sockaddr_in* from,
                               const RxArrival* arrival) {
    if (r->t.senderKnown || !r->arrivalInfo || arrival->ifIndex == r->netIf->ifIndex)
        return false;
    if (f->receiverNumber >= 0 && r->cfg.joinMode == RX_JOIN_AUTO)
        rxSendOpcode(r, MSG_LEAVE, from);
    r->t.ignored++;
    return true;
}

// A reply that admits nothing now: another sender's, which must not wait for this receiver, or
// the followed sender's during the transfer, which at least shows it alive.
static void replyNotFollowed(Receiver* r, const JoinReplyFields* f, const sockaddr_in* from,
                             bool ours, int64_t now) {
    if (!ours && f->receiverNumber >= 0 && r->cfg.joinMode == RX_JOIN_AUTO)
        rxSendOpcode(r, MSG_LEAVE, from);
    if (!ours || r->t.phase == RX_PHASE_DISCOVER)
        return;
    r->t.lastHeardMs = now;
    if (r->t.admitted && r->t.slot < 0 && f->receiverNumber >= 0 && f->receiverNumber < BITMAP_BITS)
        r->t.slot = f->receiverNumber; // a late answer to a join of an adopted transfer
}

// The sender took this receiver in as f->receiverNumber: reception begins.
static void admit(Receiver* r, const JoinReplyFields* f, const sockaddr_in* from, int64_t now) {
    r->t.sender = *from;
    r->t.senderKnown = true;
    r->t.admitted = true;
    r->t.answering = !r->cfg.passive;
    r->t.slot = f->receiverNumber;
    r->t.lastHeardMs = now;
    joinDataGroup(r, f->dataAddress);
    rxBeginReception(r, int(f->blockSize));
    r->t.nextStartMs = now;
    r->t.nextJoinMs = now + r->cfg.rejoinIntervalMs;
    char s[ADDRESS_TEXT_SIZE], d[ADDRESS_TEXT_SIZE];
    rxNote(r, false, "joined %s as receiver #%d (block size %u, data to %s)", formatAddr(from, s),
           f->receiverNumber, f->blockSize, formatInAddr(f->dataAddress, d));
    rxJsonSender(r, from);
    rxJsonJoined(r, f->receiverNumber, f->blockSize);
}

// A refusal says why in its capability word: 0 for an address the sender's --allow list lacks,
// the sender's own word (never 0) for a full table or a point-to-point place taken. The copy of a
// refused receiver is never published: rxFail ends the transfer before its end is checked.
static void failRefused(Receiver* r, const JoinReplyFields* f, const sockaddr_in* from) {
    char s[ADDRESS_TEXT_SIZE];
    // A receiver that joined only to decline ends as its output made it end.
    int status = r->t.outputFailed ? RX_EXIT_OUTPUT : RX_EXIT_REFUSED;
    rxJsonSender(r, from);
    rxFail(r, status, "the sender %s did not admit this receiver: %s", formatAddr(from, s),
           f->capabilities == 0
               ? "not in its --allow list"
               : "its table is full, or it sends point-to-point to another receiver");
}

// A refusal once a transfer runs reaches a receiver whose admission no reply confirmed: one that
// took part from the first slice (its answer to the join was lost, it assumed) and whose answers
// the sender does not take, or a keyed one whose session started an admission anew. An admitted
// receiver with its slot is never refused, so a refusal then is not for it.
static bool refusedDuringTransfer(const Receiver* r, const JoinReplyFields* f) {
    return f->receiverNumber == -1 && r->t.admitted && r->t.slot < 0 &&
           r->cfg.joinMode == RX_JOIN_AUTO &&
           (r->t.phase == RX_PHASE_JOINED || r->t.phase == RX_PHASE_RECEIVING ||
            r->t.phase == RX_PHASE_FLUSHING);
}

// Keyed: the session that answered this receiver's join told the length; short of room, the
// sender is left at once instead of waiting for this receiver.
static bool roomAtAdmission(Receiver* r, const sockaddr_in* from, int64_t now) {
    r->t.sender = *from;
    r->t.senderKnown = true;
    r->t.lastHeardMs = now; // its reply: the leave that follows need not outlast a partition
    r->t.admitted = true;   // so that the failure leaves it
    r->t.answering = false;
    return roomForStream(r);
}

// Keyed: the session that admitted this receiver hears that its output could not be opened; the
// receiver then leaves it and ends as it would have at the start.
static void declineOutput(Receiver* r, const sockaddr_in* from, int64_t now) {
    r->t.sender = *from;
    r->t.senderKnown = true;
    r->t.lastHeardMs = now;
    r->t.admitted = true; // so that the failure leaves it
    r->t.answering = false;
    rxDeclineFollowed(r, SEAL_DECLINE_OUTPUT, uint64_t(r->t.openErrno), 0);
    char s[ADDRESS_TEXT_SIZE];
    rxFail(r, RX_EXIT_OUTPUT,
           "told the sender %s that this receiver declines: its output cannot be opened",
           formatAddr(from, s));
}

void rxOnJoinReply(Receiver* r, std::span<const uint8_t> msg, const sockaddr_in* from,
                   const RxArrival* arrival, int64_t now) {
    JoinReplyFields f{};
    if (!readJoinReply(msg, &f) || getPort(from) != rxControlPort(r))
        return;
    if ((r->cfg.senderGiven && !sameAddr(from, &r->cfg.sender)) ||
        fromOtherInterface(r, &f, from, arrival))
        return;
    if (r->hooks.joinReply)
        r->hooks.joinReply(r->hooks.ctx, &f);
    bool ours = !r->t.senderKnown || sameAddr(from, &r->t.sender);
    if (ours && refusedDuringTransfer(r, &f))
        return failRefused(r, &f, from);
    if (r->t.phase != RX_PHASE_DISCOVER || !ours || r->cfg.joinMode == RX_JOIN_NEVER)
        return replyNotFollowed(r, &f, from, ours, now);
    if (f.receiverNumber == -1)
        return failRefused(r, &f, from);
    if (f.receiverNumber < 0 || f.receiverNumber >= BITMAP_BITS || !validBlockSize(f.blockSize)) {
        r->t.ignored++;
        return;
    }
    if (r->seal && r->t.outputFailed)
        return declineOutput(r, from, now);
    if (r->seal && !roomAtAdmission(r, from, now))
        return;
    admit(r, &f, from, now);
}

bool rxReadSliceClaim(std::span<const uint8_t> msg, uint32_t* sliceSeq, uint32_t* sliceBytes) {
    DataHeader d{};
    FecHeader f{};
    AckRequestFields a{};
    switch (readOpcode(msg)) {
    case MSG_DATA:
        if (!readDataHeader(msg, &d))
            return false;
        *sliceSeq = d.sliceSeq, *sliceBytes = d.sliceBytes;
        return true;
    case MSG_FEC:
        if (!readFecHeader(msg, &f))
            return false;
        *sliceSeq = f.sliceSeq, *sliceBytes = f.sliceBytes;
        return true;
    case MSG_ACK_REQUEST:
        if (!readAckRequest(msg, &a))
            return false;
        *sliceSeq = a.sliceSeq, *sliceBytes = a.sliceBytes;
        return true;
    default:
        return false;
    }
}

// The answer to this receiver's join was lost, yet the sender it joined starts a transfer at its
// first slice: the sender most likely admitted it and waits for it, so it takes part (a sender
// that did not admit it ignores its answers, and it then ends as incomplete).
// Keyed mode adopts nothing: only a reply that echoes this receiver's challenge admits it, and
// the sender repeats that reply when the join comes again during the transfer.
bool rxAdoptTransfer(Receiver* r, std::span<const uint8_t> msg, const sockaddr_in* from) {
    if (r->seal || !r->t.senderKnown || !sameAddr(from, &r->t.sender) || !r->t.joinsSent ||
        r->t.announcedBlockSize == 0 || r->cfg.passive || r->cfg.joinMode != RX_JOIN_AUTO)
        return false;
    uint32_t sliceSeq = 0, sliceBytes = 0;
    if (!rxReadSliceClaim(msg, &sliceSeq, &sliceBytes) || sliceSeq != 0)
        return false;
    r->t.admitted = true;
    r->t.answering = true;
    r->t.slot = -1;
    rxBeginReception(r, int(r->t.announcedBlockSize));
    char s[ADDRESS_TEXT_SIZE];
    rxNote(r, false,
           "taking part in the transfer of %s from its first slice (its answer to the "
           "join was lost)",
           formatAddr(from, s));
    return true;
}
