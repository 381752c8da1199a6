/*
 * Pins the wire format by comparing what the message writers produce with byte arrays spelled out
 * by hand, so a moved field or a changed byte order fails even when a writer and its reader still
 * agree with each other. Output arrays are first filled with 0xee, which exposes any byte a writer
 * leaves unset. The receiving direction goes through copyReceived into one fixed-size buffer, from
 * which the readers take their fields. The bitmap tests fix the bit numbering that acknowledgement
 * requests and resends rely on.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <vector>

#include "protocol/protocol.h"

using Bytes = std::vector<uint8_t>;

// inet_addr returns the address in network byte order, so its bytes appear in a message in the
// order they are written in the text, whatever the host.
static uint32_t addr(const char* text) {
    return inet_addr(text);
}

template <size_t N> static Bytes bytesOf(const std::array<uint8_t, N>& a) {
    return Bytes(a.begin(), a.end());
}

// Lets an expected message list only its leading bytes; the zero tail then requires the writer to
// clear the rest of the message.
static Bytes zeroPadded(Bytes head, size_t size) {
    head.resize(size, 0);
    return head;
}

TEST(Protocol, HelloAndRehelloGoldenBytes) {
    std::array<uint8_t, HELLO_SIZE> out;
    out.fill(0xee);
    writeHello(out, HelloFields{false, 0x29, addr("234.1.2.3"), 1456});
    EXPECT_EQ(bytesOf(out), zeroPadded({0x05, 0x00, 0, 0, 0, 0, 0, 0x29, 234, 1, 2,    3,    0, 0,
                                        0,    0,    0, 0, 0, 0, 0, 0,    0,   0, 0x05, 0xb0, 0, 0},
                                       HELLO_SIZE));
    // The array still holds the previous hello, so this write must replace every byte of it.
    // 0x1234 lands at offsets 24 and 25, high byte first.
    writeHello(out, HelloFields{true, 0x09, addr("192.168.1.5"), 0x1234});
    EXPECT_EQ(bytesOf(out),
              zeroPadded({0x00, 0x0b, 0, 0, 0, 0, 0, 0x09, 192, 168, 1,    5,    0, 0,
                          0,    0,    0, 0, 0, 0, 0, 0,    0,   0,   0x12, 0x34, 0, 0},
                         HELLO_SIZE));
    HelloFields back{};
    ASSERT_TRUE(readHello(out, &back));
    EXPECT_TRUE(back.rehello);
    EXPECT_EQ(back.dataAddress, addr("192.168.1.5"));
    EXPECT_EQ(back.blockSize, 0x1234);
    EXPECT_EQ(readOpcode(out), MSG_REHELLO);
    // A plain hello starts 05 00, while the other messages here have the zero byte first, so its
    // opcode is compared with a separate constant.
    writeHello(out, HelloFields{false, 0, 0, 0});
    EXPECT_EQ(readOpcode(out), HELLO_WIRE_OPCODE);
}

TEST(Protocol, JoinReplyGoldenBytesIncludingRefusal) {
    std::array<uint8_t, JOIN_REPLY_SIZE> out;
    out.fill(0xee);
    writeJoinReply(out, JoinReplyFields{3, 1456, 0x09, addr("10.0.0.7")});
    EXPECT_EQ(bytesOf(out),
              zeroPadded({0, 7, 0, 0, 0, 0, 0, 3, 0, 0, 0x05, 0xb0, 0, 0, 0, 0x09, 10, 0, 0, 7},
                         JOIN_REPLY_SIZE));
    writeJoinReply(out, JoinReplyFields{-1, 0x01020304, 0x29, 0});
    EXPECT_EQ(bytesOf(out),
              zeroPadded({0, 7, 0, 0, 0xff, 0xff, 0xff, 0xff, 1, 2, 3, 4, 0, 0, 0, 0x29},
                         JOIN_REPLY_SIZE));
    JoinReplyFields back{};
    ASSERT_TRUE(readJoinReply(out, &back));
    EXPECT_EQ(back.receiverNumber, -1);
    EXPECT_EQ(back.blockSize, 0x01020304u);
}

TEST(Protocol, DataAndFecHeaders) {
    std::array<uint8_t, DATA_HEADER_SIZE> out;
    out.fill(0xee);
    // 3000 is 0x0bb8 and fills the last two of the 16 bytes; the FEC header written next must zero
    // them again.
    writeDataHeader(out, DataHeader{0x01020304, 2, 3000});
    EXPECT_EQ(bytesOf(out), (Bytes{0, 8, 0, 0, 1, 2, 3, 4, 0, 2, 0, 0, 0, 0, 0x0b, 0xb8}));
    writeFecHeader(out, FecHeader{8, 7, 0x1ff, 0});
    EXPECT_EQ(bytesOf(out), (Bytes{0, 9, 0, 8, 0, 0, 0, 7, 0x01, 0xff, 0, 0, 0, 0, 0, 0}));
    FecHeader f{};
    ASSERT_TRUE(readFecHeader(out, &f));
    EXPECT_EQ(f.stripes, 8);
    EXPECT_EQ(f.fecBlockNo, 0x1ff);
    DataHeader d{};
    EXPECT_FALSE(readDataHeader(std::span<const uint8_t>(out.data(), 15), &d));
}

TEST(Protocol, AckRequestCarriesReadyBitmap) {
    AckRequestFields f{};
    f.sliceSeq = 5;
    f.sliceBytes = 0;
    f.requestNo = 0x10203;
    // Block or receiver n is bit n % 8, lowest first, of byte n / 8: 9 gives 0x02 in byte 1, and
    // 1023 gives 0x80 in byte 127. The bitmap starts at offset 16.
    bitmapSet(f.readyReceivers, 0);
    bitmapSet(f.readyReceivers, 9);
    bitmapSet(f.readyReceivers, 1023);
    std::array<uint8_t, ACK_REQUEST_SIZE> out;
    out.fill(0xee);
    writeAckRequest(out, f);
    Bytes expected = zeroPadded({0, 6, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0, 0, 1, 2, 3}, ACK_REQUEST_SIZE);
    expected[16 + 0] = 0x01;
    expected[16 + 1] = 0x02;
    expected[16 + 127] = 0x80;
    EXPECT_EQ(bytesOf(out), expected);
}

TEST(Protocol, ReceivedMessagesShortAndLong) {
    std::array<uint8_t, RECEIVE_BUFFER_SIZE> buf;
    // A join cut after its capability word: the parameter reads as zero.
    copyReceived(buf, Bytes{0, 3, 9, 9, 0, 0, 0, 0x21});
    EXPECT_EQ(readOpcode(buf), MSG_JOIN);
    JoinFields j = readJoin(buf);
    EXPECT_EQ(j.capabilities, 0x21u);
    EXPECT_EQ(j.parameter, 0u);

    copyReceived(buf, Bytes{0, 0, 0, 0, 0, 0, 1, 2});
    EXPECT_EQ(readSliceAck(buf), 0x102u);

    // A 200-byte resend is read as its first 140 bytes.
    Bytes resend(200, 0xff);
    resend[0] = 0;
    resend[1] = 1;
    resend[4] = 0, resend[5] = 0, resend[6] = 0, resend[7] = 9;
    resend[8] = 0, resend[9] = 0, resend[10] = 0, resend[11] = 4;
    // The bitmap starts at offset 12, and its 128 bytes end at 140. 0xfe clears only bit 0, so
    // block 0 alone reads as not received.
    resend[12] = 0xfe;
    copyReceived(buf, resend);
    ResendFields r = readResend(buf);
    EXPECT_EQ(r.sliceSeq, 9u);
    EXPECT_EQ(r.requestNo, 4u);
    EXPECT_FALSE(bitmapTest(r.receivedBlocks, 0));
    EXPECT_TRUE(bitmapTest(r.receivedBlocks, 1));
    EXPECT_TRUE(bitmapTest(r.receivedBlocks, 1023));

    // Receiver-side builders round-trip through the sender's readers.
    std::array<uint8_t, RESEND_SIZE> wire;
    writeResend(wire, r);
    copyReceived(buf, wire);
    EXPECT_EQ(readResend(buf).receivedBlocks, r.receivedBlocks);
    std::array<uint8_t, JOIN_SIZE> join;
    writeJoin(join, JoinFields{0x09, 77});
    copyReceived(buf, join);
    EXPECT_EQ(readJoin(buf).parameter, 77u);
}

// The first message byte becomes the low byte of the result: 12 34 gives 0x3412.
TEST(Protocol, PrintableOpcodeSwapsBytes) {
    struct Case {
        Bytes msg;
        unsigned printed;
    } cases[] = {
        {{0x00, 0x0a}, 0x0a00},
        {{0x05, 0x00}, 0x0005},
        {{0x00, 0x00}, 0x0000},
        {{0x12, 0x34}, 0x3412},
    };
    for (const Case& c : cases)
        EXPECT_EQ(printableOpcode(c.msg), c.printed);
}

TEST(Protocol, BitmapOperations) {
    Bitmap a{}, b{};
    bitmapSet(a, 0);
    bitmapSet(a, 15);
    EXPECT_EQ(a[0], 0x01);
    EXPECT_EQ(a[1], 0x80);
    EXPECT_TRUE(bitmapTest(a, 15));
    bitmapClear(a, 15);
    EXPECT_FALSE(bitmapTest(a, 15));
    bitmapCopy(b, a);
    EXPECT_EQ(a, b);

    // Merging a resend: every block the receiver lacks joins the set to retransmit.
    Bitmap missing{}, held{};
    held.fill(0xff);
    // The complement of a full bitmap is empty, so a receiver that holds everything adds nothing.
    bitmapOrComplement(missing, held);
    EXPECT_EQ(missing, Bitmap{});
    held.fill(0);
    bitmapSet(held, 3);
    // Only block 3 is held, so all others are added. Merging only sets bits: block 3 stays clear
    // because no earlier merge had added it.
    bitmapOrComplement(missing, held);
    EXPECT_FALSE(bitmapTest(missing, 3));
    EXPECT_TRUE(bitmapTest(missing, 0));
    EXPECT_TRUE(bitmapTest(missing, 1023));
}
