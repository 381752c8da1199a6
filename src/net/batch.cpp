// Sending several datagrams to one address in one system call: UDP segmentation offload, where
// the kernel cuts one long send into datagrams, and sendmmsg, which takes a list of datagrams.
#include <assert.h>
#include <netinet/udp.h>
#include <string.h>
#include <sys/socket.h>

#include "net/net.h"

int segmentationOffloadKnown(int sock) {
    int size = 0;
    socklen_t len = sizeof size;
    return getsockopt(sock, SOL_UDP, UDP_SEGMENT, &size, &len) == 0 ? 1 : 0;
}

static msghdr gatheredMessage(const iovec* pieces, int count, const sockaddr_in* to) {
    msghdr msg{};
    msg.msg_name = const_cast<sockaddr_in*>(to);
    msg.msg_namelen = sizeof *to;
    msg.msg_iov = const_cast<iovec*>(pieces);
    msg.msg_iovlen = size_t(count);
    return msg;
}

ssize_t sendGathered(int sock, const iovec* pieces, int count, const sockaddr_in* to) {
    msghdr msg = gatheredMessage(pieces, count, to);
    return sendmsg(sock, &msg, 0);
}

ssize_t sendSegmented(int sock, const iovec* pieces, int count, int segmentSize,
                      const sockaddr_in* to) {
    msghdr msg = gatheredMessage(pieces, count, to);
    // The segment size goes with this send only: the socket keeps sending whole datagrams for
    // every other message (announcements, acknowledgement requests).
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = SOL_UDP;
    cm->cmsg_type = UDP_SEGMENT;
    cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    uint16_t size = uint16_t(segmentSize);
    memcpy(CMSG_DATA(cm), &size, sizeof size);
    return sendmsg(sock, &msg, 0);
}

int sendDatagrams(int sock, const iovec* pieces, int datagrams, int piecesEach,
                  const sockaddr_in* to) {
    assert(datagrams <= MAX_BATCH_DATAGRAMS && "a batch fits the message list");
    mmsghdr msgs[MAX_BATCH_DATAGRAMS];
    for (int k = 0; k < datagrams; k++) {
        msgs[k] = mmsghdr{};
        msgs[k].msg_hdr = gatheredMessage(pieces + k * piecesEach, piecesEach, to);
    }
    return sendmmsg(sock, msgs, unsigned(datagrams), 0);
}
