// Wire messages: opcodes, capability bits, byte-exact builders and parsers, and bitmaps.
// Nothing here sends or receives; callers hand the finished buffers to the socket layer.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <span>

// Opcodes as numbers. On the wire every opcode is its number big-endian, except MSG_HELLO,
// whose bytes are 05 00 for the sake of receivers that still read it in little-endian order.
enum : uint16_t {
    MSG_SLICE_ACK = 0x00,
    MSG_RESEND = 0x01,
    MSG_START = 0x02,
    MSG_JOIN = 0x03,
    MSG_LEAVE = 0x04,
    MSG_HELLO = 0x05,
    MSG_ACK_REQUEST = 0x06,
    MSG_JOIN_REPLY = 0x07,
    MSG_DATA = 0x08,
    MSG_FEC = 0x09,
    MSG_REHELLO = 0x0B,
};

// The value that readOpcode gives for a MSG_HELLO datagram (bytes 05 00 read big-endian).
constexpr uint16_t HELLO_WIRE_OPCODE = 0x0500;

enum : uint32_t {
    CAP_EXTENDED = 0x01,
    CAP_NETWORK_ORDER = 0x08,
    CAP_ASYNC_MODE = 0x20,
};

constexpr size_t HELLO_SIZE = 28;
constexpr size_t JOIN_SIZE = 12;
constexpr size_t JOIN_REPLY_SIZE = 32;
constexpr size_t ACK_REQUEST_SIZE = 144;
// Where the acknowledgement request carries its bitmap of ready receivers.
constexpr size_t ACK_REQUEST_READY_AT = 16;
constexpr size_t SLICE_ACK_SIZE = 8;
constexpr size_t RESEND_SIZE = 140;
constexpr size_t OPCODE_ONLY_SIZE = 2;
constexpr size_t DATA_HEADER_SIZE = 16;
// Every received datagram is read into a buffer this large; longer ones are cut.
constexpr size_t RECEIVE_BUFFER_SIZE = 140;
// Largest UDP payload over IPv4 (65535 - 20 IPv4 - 8 UDP).
constexpr size_t MAX_UDP_PAYLOAD = 65507;
constexpr int MAX_BLOCKS_PER_SLICE = 1024;
// Blocks of a slice of byteCount bytes, the last one possibly short: the sender and the receiver
// must count them alike.
inline int blocksInSlice(uint32_t byteCount, int blockSize) {
    return int((byteCount + uint32_t(blockSize) - 1) / uint32_t(blockSize));
}

constexpr size_t BITMAP_BYTES = 128;
constexpr int BITMAP_BITS = 1024;
// Bit i lives in byte i/8 with value 1 << (i%8). Indexed by receiver number or block number.
using Bitmap = std::array<uint8_t, BITMAP_BYTES>;

// The same over BITMAP_BYTES bytes that lie inside a message (the ready set of a request).
inline bool bitmapTest(const uint8_t* map, int i) {
    return (map[i >> 3] >> (i & 7)) & 1;
}
inline void bitmapSet(uint8_t* map, int i) {
    map[i >> 3] |= uint8_t(1u << (i & 7));
}
inline void bitmapClear(uint8_t* map, int i) {
    map[i >> 3] &= uint8_t(~(1u << (i & 7)));
}
inline bool bitmapTest(const Bitmap& map, int i) {
    return bitmapTest(map.data(), i);
}
inline void bitmapSet(Bitmap& map, int i) {
    bitmapSet(map.data(), i);
}
inline void bitmapClear(Bitmap& map, int i) {
    bitmapClear(map.data(), i);
}
inline void bitmapCopy(Bitmap& dst, const Bitmap& src) {
    dst = src;
}
// dst |= ~src: merges the blocks that one receiver lacks into the set to retransmit.
void bitmapOrComplement(Bitmap& dst, const Bitmap& src);

struct HelloFields {
    bool rehello;          // MSG_REHELLO (00 0B) instead of MSG_HELLO (05 00)
    uint32_t capabilities; // sender's capability word
    uint32_t dataAddress;  // IPv4 address, network byte order
    uint16_t blockSize;
};

struct JoinFields {
    uint32_t capabilities;
    uint32_t parameter; // the receiver's own value; the sender does not use it
};

struct JoinReplyFields {
    int32_t receiverNumber; // slot number, -1 when refused
    uint32_t blockSize;
    uint32_t capabilities;
    uint32_t dataAddress; // network byte order
};

struct DataHeader {
    uint32_t sliceSeq;
    uint16_t blockNo;
    uint32_t sliceBytes; // size of the whole slice
};

struct FecHeader {
    uint16_t stripes;
    uint32_t sliceSeq;
    uint16_t fecBlockNo;
    uint32_t sliceBytes;
};

struct AckRequestFields {
    uint32_t sliceSeq;
    uint32_t sliceBytes;
    uint32_t requestNo;
    Bitmap readyReceivers;
};

struct ResendFields {
    uint32_t sliceSeq;
    uint32_t requestNo;
    Bitmap receivedBlocks; // set = the receiver holds the block
};

// Opcode of a received datagram: bytes 0 and 1 read big-endian.
uint16_t readOpcode(std::span<const uint8_t> msg);
// True when the message is an announcement (a hello or a rehello): the message a keyed session
// is followed from, and the one the sender appends the stream's length to.
bool isAnnouncement(std::span<const uint8_t> msg);

// The big-endian 8 bytes of v at p, as every 64-bit field of an envelope is written.
inline void putBig64(uint8_t* p, uint64_t v) {
    for (int i = 7; i >= 0; i--, v >>= 8)
        p[i] = uint8_t(v);
}
// The 64-bit value of the big-endian 8 bytes at p.
inline uint64_t getBig64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; i++)
        v = v << 8 | p[i];
    return v;
}
// The opcode as the sender's complaints print it: byte 0 low, byte 1 high (00 0A -> 0x0a00).
unsigned printableOpcode(std::span<const uint8_t> msg);

// Copies a received datagram of any length into the fixed receive buffer: longer ones are cut,
// the rest of a short one reads as zero.
void copyReceived(std::array<uint8_t, RECEIVE_BUFFER_SIZE>& buf, std::span<const uint8_t> datagram);

// Sender side: builders fill exactly the message's size; parsers read a 140-byte buffer.
void writeHello(std::span<uint8_t, HELLO_SIZE> out, const HelloFields& f);
void writeJoinReply(std::span<uint8_t, JOIN_REPLY_SIZE> out, const JoinReplyFields& f);
void writeDataHeader(std::span<uint8_t, DATA_HEADER_SIZE> out, const DataHeader& h);
void writeFecHeader(std::span<uint8_t, DATA_HEADER_SIZE> out, const FecHeader& h);
void writeAckRequest(std::span<uint8_t, ACK_REQUEST_SIZE> out, const AckRequestFields& f);
JoinFields readJoin(std::span<const uint8_t, RECEIVE_BUFFER_SIZE> in);
uint32_t readSliceAck(std::span<const uint8_t, RECEIVE_BUFFER_SIZE> in);
ResendFields readResend(std::span<const uint8_t, RECEIVE_BUFFER_SIZE> in);

// Receiver side, used by receivers and their tests: the reverse of the above. Each reader
// returns false when the datagram is too short for the message.
void writeJoin(std::span<uint8_t, JOIN_SIZE> out, const JoinFields& f);
void writeOpcodeOnly(std::span<uint8_t, OPCODE_ONLY_SIZE> out, uint16_t opcode);
void writeSliceAck(std::span<uint8_t, SLICE_ACK_SIZE> out, uint32_t sliceSeq);
void writeResend(std::span<uint8_t, RESEND_SIZE> out, const ResendFields& f);
bool readHello(std::span<const uint8_t> in, HelloFields* f);
bool readJoinReply(std::span<const uint8_t> in, JoinReplyFields* f);
bool readDataHeader(std::span<const uint8_t> in, DataHeader* h);
bool readFecHeader(std::span<const uint8_t> in, FecHeader* h);
bool readAckRequest(std::span<const uint8_t> in, AckRequestFields* f);
