// The sender's envelope layer for control messages: how every announcement, join reply,
// acknowledgement request and end-of-stream request leaves the sender (sealed under the
// session's key in keyed mode, as it is otherwise), and how a datagram received during admission
// is opened. Data blocks are sealed into their batch (senddata/batch.cpp) and the return channel's
// answers opened by its reader (senddata/reader.cpp); the abort is made ahead (abort.cpp).
#include <stdio.h>
#include <time.h>

#include "config/config.h"
#include "log/log.h"
#include "net/net.h"
#include "rendezvous/rendezvous_internal.h"
#include "seal/seal.h"

// Seals the message with the trailer after it (none when trailerLen is 0) as one envelope of the
// kind under the sender's own key, then sends it. The message's length (without the trailer) on
// success, as a plain send of it reports; -1 when the library fails or the two are longer than an
// acknowledgement request and a digest; else the platform's result.
static ssize_t sendSealed(SealSender* seal, int sock, uint8_t kind, const void* data, size_t len,
                          const void* trailer, size_t trailerLen, const sockaddr_in* to) {
    // The longest message sent this way: an acknowledgement request with the digest after it.
    uint8_t out[ACK_REQUEST_SIZE + SEAL_DIGEST_BYTES + SEAL_OVERHEAD];
    if (len + trailerLen + SEAL_OVERHEAD > sizeof out)
        return -1;
    iovec pieces[2] = {{const_cast<void*>(data), len}, {const_cast<void*>(trailer), trailerLen}};
    ssize_t n = sealGatheredKind(&seal->own, kind, pieces, 2, out);
    if (n < 0)
        return -1;
    ssize_t sent = sendToAddr(sock, out, size_t(n), to);
    return sent < 0 ? sent : ssize_t(len);
}

ssize_t sendMessage(SealSender* seal, int sock, const void* data, size_t len,
                    const sockaddr_in* to) {
    if (!seal)
        return sendToAddr(sock, data, len, to);
    return sendSealed(seal, sock, SEAL_KIND_MESSAGE, data, len, nullptr, 0, to);
}

ssize_t sendAnnouncement(SealSender* seal, uint64_t length, int sock, const void* data, size_t len,
                         const sockaddr_in* to) {
    if (!seal)
        return sendToAddr(sock, data, len, to);
    // The clock lets a receiver that never sends tell a recording from a live announcement.
    uint8_t trailer[SEAL_LENGTH_BYTES + SEAL_CLOCK_BYTES];
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    putBig64(trailer, length);
    putBig64(trailer + SEAL_LENGTH_BYTES,
             uint64_t(now.tv_sec) * 1000 + uint64_t(now.tv_nsec) / 1000000);
    return sendSealed(seal, sock, SEAL_KIND_ANNOUNCE, data, len, trailer, sizeof trailer, to);
}

ssize_t sendEndOfStream(SealSender* seal, int sock, const void* data, size_t len,
                        const uint8_t digest[SEAL_DIGEST_BYTES], const sockaddr_in* to) {
    if (!seal || !digest)
        return sendMessage(seal, sock, data, len, to);
    return sendSealed(seal, sock, SEAL_KIND_END, data, len, digest, SEAL_DIGEST_BYTES, to);
}

ssize_t sendJoinReply(const Admission* a, SealSender* seal, int slot, const void* reply, size_t len,
                      const sockaddr_in* to) {
    if (!seal)
        return sendMessage(seal, a->socks[0], reply, len, to);
    uint8_t out[SEAL_REPLY_ENVELOPE];
    ssize_t n = sealSenderSealReply(seal, slot, reply, len, a->challenge, out);
    if (n < 0)
        return -1;
    return sendToAddr(a->socks[0], out, size_t(n), to);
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
    a->kind = SEAL_KIND_MESSAGE;
    if (!c->seal)
        return 0;
    std::span<uint8_t> datagram(raw.data(), size_t(n)), plain;
    uint64_t unopened = c->seal->counts.unopened.load();
    int opened = sealSenderOpenJoin(c->seal, datagram, &plain, &a->party, a->challenge, &a->kind);
    if (opened != SEAL_OPENED) {
        noteUnopened(a, c, opened, c->seal->counts.unopened.load() != unopened, datagram, from);
        a->dropped = true;
        return -1;
    }
    copyReceived(a->buffer, plain);
    return 0;
}
