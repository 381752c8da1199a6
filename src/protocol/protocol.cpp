// Byte-exact layouts of every message; all multi-byte fields are big-endian.
#include "protocol/protocol.h"

#include <string.h>

// Stores the high byte first by shifting, so the result is the same on any host and p needs no
// alignment: 0x1234 becomes the bytes 12 34.
static void put16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

static void put32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

static uint16_t get16(const uint8_t* p) {
    return uint16_t((p[0] << 8) | p[1]);
}

// Each byte is widened before its shift: a uint8_t would promote to signed int, and a first byte
// of 0x80 or more shifted by 24 would not fit there.
static uint32_t get32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// Addresses travel as the four bytes of the socket address, first octet first, so they are
// copied, not converted.
static void putAddr(uint8_t* p, uint32_t networkOrder) {
    memcpy(p, &networkOrder, 4);
}

// The result stays in network order, as putAddr took it, and goes into a socket address without
// ntohl.
static uint32_t getAddr(const uint8_t* p) {
    uint32_t a;
    memcpy(&a, p, 4);
    return a;
}

// Sets in dst each bit that is clear in src and clears none, so repeated calls accumulate: dst
// 0x01 with src 0xF0 gives 0x01 | 0x0F = 0x0F. The cast drops the high bits that ~ yields after
// promotion to int.
void bitmapOrComplement(Bitmap& dst, const Bitmap& src) {
    for (size_t i = 0; i < BITMAP_BYTES; i++)
        dst[i] |= uint8_t(~src[i]);
}

// A message too short to hold an opcode yields 0 instead of a read past its end.
uint16_t readOpcode(std::span<const uint8_t> msg) {
    return msg.size() < 2 ? 0 : get16(msg.data());
}

bool isAnnouncement(std::span<const uint8_t> m) {
    uint16_t op = readOpcode(m);
    return m.size() >= 2 && (op == HELLO_WIRE_OPCODE || op == MSG_REHELLO);
}

// Takes the first byte as the low one, the reverse of readOpcode: the bytes 05 00 give 5 here and
// 0x0500 there.
unsigned printableOpcode(std::span<const uint8_t> msg) {
    return msg.size() < 2 ? 0 : unsigned(msg[0]) | (unsigned(msg[1]) << 8);
}

// Cuts a datagram longer than the buffer and pads a shorter one with zeros. readJoin, readSliceAck
// and readResend rely on this full-size buffer in place of length checks: a field the datagram did
// not carry reads as 0.
void copyReceived(std::array<uint8_t, RECEIVE_BUFFER_SIZE>& buf,
                  std::span<const uint8_t> datagram) {
    size_t n = datagram.size() < buf.size() ? datagram.size() : buf.size();
    // Clears before copying, or the tail of the previous datagram would show up as fields of a
    // shorter one.
    buf.fill(0);
    memcpy(buf.data(), datagram.data(), n);
}

void writeHello(std::span<uint8_t, HELLO_SIZE> out, const HelloFields& f) {
    uint8_t* p = out.data();
    // Bytes that no field covers, such as 2 to 3 and 12 to 23, go out as zero rather than as
    // leftover memory.
    memset(p, 0, HELLO_SIZE);
    if (f.rehello) {
        put16(p, MSG_REHELLO);
    } else {
        // A plain hello carries its opcode in the first byte, unlike the big-endian opcodes of the
        // other messages, so readOpcode sees it shifted left by eight.
        p[0] = MSG_HELLO;
        p[1] = 0;
    }
    put32(p + 4, f.capabilities);
    putAddr(p + 8, f.dataAddress);
    put16(p + 24, f.blockSize);
}

void writeJoinReply(std::span<uint8_t, JOIN_REPLY_SIZE> out, const JoinReplyFields& f) {
    uint8_t* p = out.data();
    memset(p, 0, JOIN_REPLY_SIZE);
    put16(p, MSG_JOIN_REPLY);
    // The signed number travels as its two's complement bits, -1 as FF FF FF FF, and readJoinReply
    // casts it back.
    put32(p + 4, uint32_t(f.receiverNumber));
    put32(p + 8, f.blockSize);
    put32(p + 12, f.capabilities);
    putAddr(p + 16, f.dataAddress);
}

void writeDataHeader(std::span<uint8_t, DATA_HEADER_SIZE> out, const DataHeader& h) {
    uint8_t* p = out.data();
    memset(p, 0, DATA_HEADER_SIZE);
    put16(p, MSG_DATA);
    put32(p + 4, h.sliceSeq);
    put16(p + 8, h.blockNo);
    put32(p + 12, h.sliceBytes);
}

// Same layout as writeDataHeader, except that bytes 2 to 3, zero there, hold the stripes.
void writeFecHeader(std::span<uint8_t, DATA_HEADER_SIZE> out, const FecHeader& h) {
    uint8_t* p = out.data();
    memset(p, 0, DATA_HEADER_SIZE);
    put16(p, MSG_FEC);
    put16(p + 2, h.stripes);
    put32(p + 4, h.sliceSeq);
    put16(p + 8, h.fecBlockNo);
    put32(p + 12, h.sliceBytes);
}

void writeAckRequest(std::span<uint8_t, ACK_REQUEST_SIZE> out, const AckRequestFields& f) {
    uint8_t* p = out.data();
    // Only the part before the bitmap needs clearing, since the copy below overwrites the rest.
    memset(p, 0, ACK_REQUEST_READY_AT);
    put16(p, MSG_ACK_REQUEST);
    put32(p + 4, f.sliceSeq);
    put32(p + 8, f.sliceBytes);
    put32(p + 12, f.requestNo);
    memcpy(p + ACK_REQUEST_READY_AT, f.readyReceivers.data(), BITMAP_BYTES);
}

JoinFields readJoin(std::span<const uint8_t, RECEIVE_BUFFER_SIZE> in) {
    return JoinFields{get32(in.data() + 4), get32(in.data() + 8)};
}

uint32_t readSliceAck(std::span<const uint8_t, RECEIVE_BUFFER_SIZE> in) {
    return get32(in.data() + 4);
}

ResendFields readResend(std::span<const uint8_t, RECEIVE_BUFFER_SIZE> in) {
    ResendFields f{};
    f.sliceSeq = get32(in.data() + 4);
    f.requestNo = get32(in.data() + 8);
    memcpy(f.receivedBlocks.data(), in.data() + 12, BITMAP_BYTES);
    return f;
}

void writeJoin(std::span<uint8_t, JOIN_SIZE> out, const JoinFields& f) {
    uint8_t* p = out.data();
    memset(p, 0, JOIN_SIZE);
    put16(p, MSG_JOIN);
    put32(p + 4, f.capabilities);
    put32(p + 8, f.parameter);
}

void writeOpcodeOnly(std::span<uint8_t, OPCODE_ONLY_SIZE> out, uint16_t opcode) {
    put16(out.data(), opcode);
}

void writeSliceAck(std::span<uint8_t, SLICE_ACK_SIZE> out, uint32_t sliceSeq) {
    uint8_t* p = out.data();
    memset(p, 0, SLICE_ACK_SIZE);
    put16(p, MSG_SLICE_ACK);
    put32(p + 4, sliceSeq);
}

void writeResend(std::span<uint8_t, RESEND_SIZE> out, const ResendFields& f) {
    uint8_t* p = out.data();
    memset(p, 0, 12);
    put16(p, MSG_RESEND);
    put32(p + 4, f.sliceSeq);
    put32(p + 8, f.requestNo);
    memcpy(p + 12, f.receivedBlocks.data(), BITMAP_BYTES);
}

// Returns false and leaves *f untouched when the message is too short; extra bytes at the end are
// ignored. Any opcode but MSG_REHELLO reads as a plain hello, so the caller tests the opcode
// first, as isAnnouncement does.
bool readHello(std::span<const uint8_t> in, HelloFields* f) {
    if (in.size() < HELLO_SIZE)
        return false;
    const uint8_t* p = in.data();
    f->rehello = get16(p) == MSG_REHELLO;
    f->capabilities = get32(p + 4);
    f->dataAddress = getAddr(p + 8);
    f->blockSize = get16(p + 24);
    return true;
}

bool readJoinReply(std::span<const uint8_t> in, JoinReplyFields* f) {
    if (in.size() < JOIN_REPLY_SIZE)
        return false;
    const uint8_t* p = in.data();
    f->receiverNumber = int32_t(get32(p + 4));
    f->blockSize = get32(p + 8);
    f->capabilities = get32(p + 12);
    f->dataAddress = getAddr(p + 16);
    return true;
}

// Checks the length of the header alone, not the opcode or whether sliceBytes and blockNo are
// plausible; those are left to the caller.
bool readDataHeader(std::span<const uint8_t> in, DataHeader* h) {
    if (in.size() < DATA_HEADER_SIZE)
        return false;
    const uint8_t* p = in.data();
    h->sliceSeq = get32(p + 4);
    h->blockNo = get16(p + 8);
    h->sliceBytes = get32(p + 12);
    return true;
}

// The minimum length equals that of readDataHeader, so only the opcode tells the two kinds apart.
bool readFecHeader(std::span<const uint8_t> in, FecHeader* h) {
    if (in.size() < DATA_HEADER_SIZE)
        return false;
    const uint8_t* p = in.data();
    h->stripes = get16(p + 2);
    h->sliceSeq = get32(p + 4);
    h->fecBlockNo = get16(p + 8);
    h->sliceBytes = get32(p + 12);
    return true;
}

// The length test covers the whole bitmap, so the copy at the end stays inside the message.
bool readAckRequest(std::span<const uint8_t> in, AckRequestFields* f) {
    if (in.size() < ACK_REQUEST_SIZE)
        return false;
    const uint8_t* p = in.data();
    f->sliceSeq = get32(p + 4);
    f->sliceBytes = get32(p + 8);
    f->requestNo = get32(p + 12);
    memcpy(f->readyReceivers.data(), p + ACK_REQUEST_READY_AT, BITMAP_BYTES);
    return true;
}
