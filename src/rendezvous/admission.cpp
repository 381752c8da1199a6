// Receiver admission: interface and sockets, announcements, join requests, start conditions.
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "config/config.h"
#include "console/console.h"
#include "governor/governor.h"
#include "log/log.h"
#include "net/net.h"
#include "protocol/protocol.h"
#include "rendezvous/rendezvous_internal.h"

// Whole seconds on the monotonic clock: admission's hints and time limits count in seconds.
static int64_t monotonicSeconds() {
    return monotonicMicroseconds() / 1000000;
}

void emitHello(const SenderConfig* config, int sock, int streaming) {
    std::array<uint8_t, HELLO_SIZE> msg;
    writeHello(msg,
               HelloFields{streaming != 0, config->capabilities,
                           config->dataMcastAddress.sin_addr.s_addr, uint16_t(config->blockSize)});
    paceAllGovernors(config, sock, config->controlMcastAddress.sin_addr.s_addr, int(HELLO_SIZE));
    uint64_t length = config->inputLengthKnown ? config->inputLength : SEAL_LENGTH_UNKNOWN;
    (void)sendAnnouncement(config->seal, length, sock, msg.data(), msg.size(),
                           &config->controlMcastAddress);
}

static void addSocket(Admission* a, int sock) {
    if (sock != -1)
        a->socks[a->nSocks++] = sock;
}

// Broadcast when the ttl keeps us on the link and no rendezvous group was named; otherwise (or
// when the interface has no broadcast address) the rendezvous group with its own listener.
static void settleControlAddress(Admission* a, SenderConfig* c) {
    int control = a->socks[0];
    c->controlMcastAddress.sin_addr.s_addr = 0;
    if (c->ttl == 1 && !c->mcastRdvAddress) {
        initControlAddr(c->netIf, &c->controlMcastAddress, uint16_t(c->portBase));
        (void)enableBroadcast(control);
        if (!isAddrUnset(&c->controlMcastAddress))
            return;
    }
    initRendezvousAddr(&c->controlMcastAddress, c->mcastRdvAddress, uint16_t(c->portBase));
    if (!isMcastAddr(&c->controlMcastAddress))
        return;
    setMcastInterface(control, c->netIf);
    (void)setMcastTtl(control, c->ttl);
    addSocket(
        a, openUdpSocket(BIND_GROUP, c->netIf, &c->controlMcastAddress, uint16_t(c->portBase + 1)));
}

static void settleDataAddress(SenderConfig* c) {
    if (c->flags & CFG_POINT_TO_POINT) {
        clearAddr(&c->dataMcastAddress);
    } else if (isAddrUnset(&c->dataMcastAddress)) {
        initDataMcastAddr(c->netIf, &c->dataMcastAddress);
        char text[ADDRESS_TEXT_SIZE];
        printMessage("Using mcast address %s\n", formatAddr(&c->dataMcastAddress, text));
    }
    setPort(&c->dataMcastAddress, uint16_t(c->portBase));
}

static void printStartupLine(const SourceSpec* source, const SenderConfig* c) {
    printMessage("%sBrolvane for %s at ", source->pipeCommand ? "Compressed " : "",
                 source->fileName ? source->fileName : "(stdin)");
    printInterfaceAddr(c->netIf);
    printMessage(" on %s \n", c->netIf->ifName);
    char text[ADDRESS_TEXT_SIZE];
    printMessage("Broadcasting control to %s\n", formatAddr(&c->controlMcastAddress, text));
}

// How the data go, as far as the command line settles it (point-to-point may still be chosen
// for a single receiver: the "transfer" event tells).
static const char* addressingMode(const SenderConfig* c) {
    if (c->flags & CFG_POINT_TO_POINT)
        return "point-to-point";
    if ((c->flags & CFG_BROADCAST) || !isMcastAddr(&c->dataMcastAddress))
        return "broadcast";
    return "multicast";
}

static void jsonStart(const SourceSpec* source, const SenderConfig* c) {
    if (!jsonActive(&jsonStatus))
        return;
    JsonLine line;
    jsonBegin(&line, &jsonStatus, "start");
    jsonAddString(&line, "program", "brolvane");
    jsonAddString(&line, "program_version", BROLVANE_VERSION_TEXT);
    const char* file = source->fileName;
    if (file)
        jsonAddBytes(&line, "input", file, strlen(file));
    else
        jsonAddString(&line, "input", "-");
    if (source->pipeCommand)
        jsonAddBytes(&line, "pipe", source->pipeCommand, strlen(source->pipeCommand));
    jsonAddBytes(&line, "interface", c->netIf->ifName, strlen(c->netIf->ifName));
    char text[ADDRESS_TEXT_SIZE];
    sockaddr_in own{};
    own.sin_family = AF_INET;
    own.sin_addr.s_addr = c->netIf->ifAddress;
    jsonAddString(&line, "address", formatAddr(&own, text));
    jsonAddString(&line, "control_address", formatAddr(&c->controlMcastAddress, text));
    if (c->flags & CFG_POINT_TO_POINT)
        jsonAddNull(&line, "data_address");
    else
        jsonAddString(&line, "data_address", formatAddr(&c->dataMcastAddress, text));
    jsonAddInt(&line, "port", c->portBase);
    jsonAddString(&line, "mode", addressingMode(c));
    jsonAddBool(&line, "async", (c->flags & CFG_ASYNC) != 0);
    if (c->flags & CFG_FEC) {
        jsonOpenObject(&line, "fec");
        jsonAddInt(&line, "stripes", c->fec_stripes);
        jsonAddInt(&line, "redundancy", c->fec_redundancy);
        jsonAddInt(&line, "stripe_size", c->fec_stripesize);
        jsonClose(&line);
    } else {
        jsonAddNull(&line, "fec");
    }
    jsonAddInt(&line, "block_size", c->blockSize);
    jsonAddInt(&line, "slice_size", c->sliceSize);
    jsonAddBool(&line, "keyed", c->seal != nullptr);
    jsonEmit(&jsonStatus, &line);
}

static void setUp(Admission* a, const SourceSpec* source, SenderConfig* c, const char* ifName) {
    c->netIf = selectInterface(ifName);
    for (int& s : a->socks)
        s = -1;
    addSocket(a, openUdpSocket(BIND_INTERFACE, c->netIf, nullptr, uint16_t(c->portBase + 1)));
    if (!(c->flags & (CFG_FULL_DUPLEX | CFG_HALF_DUPLEX)) &&
        queryFullDuplex(a->socks[0], c->netIf->ifName) == 1) {
        fprintf(stderr, "Using full duplex mode\n");
        c->flags |= CFG_FULL_DUPLEX;
    }
    addSocket(a, openUdpSocket(BIND_BROADCAST, c->netIf, nullptr, uint16_t(c->portBase + 1)));
    if (c->sendbuf)
        setSendBuffer(a->socks[0], c->sendbuf);
    settleControlAddress(a, c);
    settleDataAddress(c);
    printStartupLine(source, c);
    c->capabilities = CAP_EXTENDED | CAP_NETWORK_ORDER;
    if (c->flags & CFG_ASYNC)
        c->capabilities |= CAP_ASYNC_MODE;
    beginKeyedSession(c);
    settleStreamLength(c, source);
    armKeyedAbort(c, a->socks[0]);
    emitHello(c, a->socks[0], 0);
    serviceReady();
    jsonStart(source, c);
    a->table = newParticipantTable();
    if (!(c->flags & CFG_NO_KEYBOARD) && !a->session->keyboardEnded) {
        a->console = openConsole(source->fileName ? 0 : -1);
        // No terminal, or one we may not touch, stays so: say it once, not at every transfer.
        if (!a->console && a->session->daemon)
            a->session->keyboardEnded = true;
    }
    a->waitConditions = c->minReceivers || c->minWait || c->maxWait;
    a->firstConnection = 0;
    a->helloCount = 0;
    a->setUpAt = monotonicSeconds();
}

// Receivers that never come are most often on the network of another interface: a machine with
// two NICs picks one of them by the preference table, without a word.
constexpr int64_t NO_RECEIVER_HINT_S = 30;

static void hintIfNobodyCame(Admission* a, const SenderConfig* c) {
    if (a->hintGiven || a->joinedOnce || (c->flags & CFG_ASYNC) ||
        monotonicSeconds() - a->setUpAt < NO_RECEIVER_HINT_S)
        return;
    a->hintGiven = true;
    char text[ADDRESS_TEXT_SIZE];
    sockaddr_in own{};
    own.sin_family = AF_INET;
    own.sin_addr.s_addr = c->netIf->ifAddress;
    printMessage(
        "No receiver has joined in %lld s of announcements on %s (%s): if the receivers are on another network, name its interface with --interface\n",
        (long long)NO_RECEIVER_HINT_S, c->netIf->ifName, formatAddr(&own, text));
}

// Without a time limit of its own, a wait still ends when the hint above falls due.
static timeval* limitForHint(Admission* a, const SenderConfig* c, timeval* limit) {
    if (a->hintGiven || a->joinedOnce || (c->flags & CFG_ASYNC))
        return nullptr;
    int64_t left = a->setUpAt + NO_RECEIVER_HINT_S - monotonicSeconds();
    limit->tv_sec = time_t(left > 0 ? left : 0);
    limit->tv_usec = 0;
    return limit;
}

// The reply always leaves through the control socket, whichever socket heard the request.
static void sendReply(const Admission* a, SenderConfig* c, int slot,
                      const std::array<uint8_t, JOIN_REPLY_SIZE>& reply, const sockaddr_in* from) {
    paceAllGovernors(c, a->socks[0], from->sin_addr.s_addr, int(JOIN_REPLY_SIZE));
    if (sendJoinReply(a, c->seal, slot, reply.data(), reply.size(), from) < 0)
        perror("reply add new client");
}

static void answerJoin(Admission* a, SenderConfig* c, const sockaddr_in* from) {
    std::array<uint8_t, JOIN_REPLY_SIZE> reply;
    if (!joinAllowed(a, c, from)) {
        // Told, so that it stops instead of taking the stream it was not admitted to; at most
        // once a second, so that forged joins do not make the sender a reflector.
        if (addressLimitTake(&a->table->refusalAnswers, from, monotonicMicroseconds() / 1000,
                             REFUSAL_EVERY_MS)) {
            writeRefusal(reply, c, REFUSED_ALLOW);
            sendReply(a, c, -1, reply, from);
        }
        return;
    }
    uint32_t caps = readJoin(a->buffer).capabilities | CAP_NETWORK_ORDER;
    int slot = addParticipant(a->table, from, caps, (c->flags & CFG_POINT_TO_POINT) != 0);
    bindJoinedSlot(a, c, slot);
    if (slot < 0)
        noteRefusal(a->table, from, REFUSED_FULL);
    else
        a->joinedOnce = true;
    if (c->flags & CFG_POINT_TO_POINT)
        copyAddr(&c->dataMcastAddress, from);
    writeJoinReply(reply, JoinReplyFields{slot, uint32_t(c->blockSize), c->capabilities,
                                          c->dataMcastAddress.sin_addr.s_addr});
    sendReply(a, c, slot, reply, from);
}

static void handleMessage(Admission* a, SenderConfig* c, int sock) {
    a->buffer.fill(0);
    sockaddr_in from{};
    if (receiveAdmissionMessage(a, c, sock, &from) < 0)
        return;
    if (c->flags & CFG_ASYNC)
        return;
    if (a->kind == SEAL_KIND_DECLINE) {
        handleDecline(a, c, &from);
        return;
    }
    switch (readOpcode(a->buffer)) {
    case MSG_JOIN:
        answerJoin(a, c, &from);
        break;
    case MSG_LEAVE: {
        int slot = lookupParticipant(a->table, &from);
        if (slot != -1 && speaksForSlot(a, c, slot)) {
            jsonAdmissionLeave(a->table, slot);
            removeParticipant(a->table, slot);
        }
        break;
    }
    case MSG_START:
        a->outcome = ADMIT_START;
        a->startedBy = "receiver";
        break;
    default:
        noteUnexpected(a, c, &from);
    }
}

// The automatic start conditions, evaluated only when a wait has expired.
static bool expiredWaitStarts(Admission* a, SenderConfig* c) {
    if (c->rexmitHelloInterval) {
        emitHello(c, a->socks[0], 0);
        a->helloCount++;
        if (c->autostart && a->helloCount > c->autostart) {
            a->startedBy = "autostart";
            return true;
        }
    }
    if (!a->waitConditions || countParticipants(a->table) == 0 || !a->firstConnection)
        return false;
    int64_t t = monotonicSeconds();
    if (c->maxWait && t >= a->firstConnection + c->maxWait) {
        systemLog("max wait[%d] passed: starting", c->maxWait);
        a->startedBy = "max-wait";
        return true;
    }
    if (countParticipants(a->table) >= c->minReceivers &&
        (c->minWait == 0 || t >= a->firstConnection + c->minWait)) {
        systemLog("min receivers[%d] reached: starting", c->minReceivers);
        a->startedBy = "min-receivers";
        return true;
    }
    return false;
}

// Waits until a socket or the keyboard is readable or a start condition decides. Returns the
// outcome; ADMIT_WAIT means something is readable, and `set` then marks what.
static int waitForActivity(Admission* a, SenderConfig* c, fd_set* set) {
    for (;;) {
        int highest = prepareFdSet(a->socks, a->nSocks, set);
        timeval limit{}, *limitPtr = nullptr;
        if (c->rexmitHelloInterval) {
            limit.tv_sec = c->rexmitHelloInterval / 1000;
            limit.tv_usec = (c->rexmitHelloInterval % 1000) * 1000;
            limitPtr = &limit;
        } else if ((a->waitConditions && countParticipants(a->table) > 0) || c->startTimeout) {
            limit.tv_sec = 2;
            limitPtr = &limit;
        } else {
            limitPtr = limitForHint(a, c, &limit);
        }
        bool ranOut = limitPtr && continueWait(a, c, limitPtr);
        int n =
            ranOut ? 0 : waitWithKeyboard(a->console, highest + 1, set, limitPtr, &a->keyPressed);
        if (n < 0) {
            perror("select");
            return ADMIT_ABORT;
        }
        hintIfNobodyCame(a, c);
        if (n > 0) {
            if (a->keyPressed) {
                // A service's standard input at its end is not an operator's key: in daemon mode
                // it would start every transfer at once, with or without receivers.
                if (closeConsole(&a->console, 1) < 0 && a->session->daemon)
                    a->session->keyboardEnded = true;
                else {
                    a->outcome = ADMIT_START;
                    a->startedBy = "key";
                }
            }
            return ADMIT_WAIT;
        }
        if (expiredWaitStarts(a, c))
            return ADMIT_START;
        if (c->startTimeout && monotonicSeconds() - a->passStart >= c->startTimeout)
            return ADMIT_ABORT;
    }
}

static void admissionPass(Admission* a, SenderConfig* c) {
    a->keyPressed = 0;
    a->passStart = monotonicSeconds();
    int count = countParticipants(a->table);
    serviceStatus(SERVICE_WAITING, "waiting for receivers (%d joined)", count);
    serviceStatusFlush();
    if (a->console && (count > 0 || (c->flags & CFG_ASYNC)))
        printMessage("Ready. Press any key to start sending data.\n");
    if (a->waitConditions && a->firstConnection == 0 && count > 0) {
        a->firstConnection = monotonicSeconds();
        systemLog("first connection: min wait[%d] secs - max wait[%d] - min clients[%d]",
                  c->minWait, c->maxWait, c->minReceivers);
    }
    fd_set set;
    int decided = waitForActivity(a, c, &set);
    if (decided != ADMIT_WAIT) {
        a->outcome = decided;
        return;
    }
    int sock = firstReadySocket(a->socks, a->nSocks, &set);
    if (sock != -1)
        handleMessage(a, c, sock);
}

int admitReceivers(Admission* a, const SourceSpec* source, SenderConfig* config,
                   const char* interfaceName) {
    setUp(a, source, config, interfaceName);
    a->outcome = ADMIT_WAIT;
    while (a->outcome == ADMIT_WAIT)
        admissionPass(a, config);
    for (int i = 1; i < a->nSocks; i++)
        closeSocketSlot(a->socks, a->nSocks, i);
    closeConsole(&a->console, 0);
    // The reader answers a refused address's first datagram of the transfer at once: a plain
    // receiver that lost its refusal and took the stream up must hear it before a short transfer
    // ends, whenever admission last told it.
    a->table->refusalAnswers = AddressLimit{};
    if (a->outcome != ADMIT_START)
        releaseAdmission(a);
    return a->outcome;
}

void releaseAdmission(Admission* a) {
    freeParticipantTable(a->table);
    a->table = nullptr;
    close(a->socks[0]);
    a->socks[0] = -1;
}
