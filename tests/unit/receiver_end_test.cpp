// The receiver's last word on a flushed stream: a keyed stream of another length than the sender
// announced is never published, whatever its digest says, and the copy under the name stays.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "receiver/session.h"
#include "support/capture.h"
#include "support/lab.h"

// A keyed receiver whose writer has flushed `delivered` bytes into NAME.part, with an older copy
// under NAME, at the moment the end is handled.
class FlushedStream : public testing::Test {
  protected:
    void start() {
        copy = tempPath("end-copy");
        ASSERT_TRUE(writeFile(copy, older));
        unlink((copy + ".part").c_str());
        r = new Receiver{};
        initReceiverConfig(&r->cfg);
        r->cfg.outputKind = RX_OUT_FILE;
        r->cfg.outputPath = copy.c_str();
        r->cfg.keyed = 1;
        r->cfg.quiet = 1;
        uint8_t key[SEAL_KEY_BYTES] = {7};
        r->seal = sealReceiverNew(key);
        ASSERT_NE(r->seal, nullptr);
        r->sock = -1;
        r->previousEnd = -1;
        rxQueueInit(&r->writer);
        int status = 0;
        ASSERT_EQ(rxQueueOpen(&r->writer, &r->cfg, 1, &status), 0);
    }
    void release() {
        if (!r)
            return;
        rxQueueClose(&r->writer);
        rxQueueRelease(&r->writer);
        sealReceiverFree(r->seal);
        delete r;
        r = nullptr;
        unlink(copy.c_str());
    }
    void TearDown() override { release(); }

    // The stream as the sender announced it (0: no length announced) and as it arrived.
    std::string end(uint64_t announced, uint64_t delivered) {
        std::string bytes(delivered, 's');
        EXPECT_EQ(write(r->writer.output.fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
        r->t.streamLength = announced;
        r->t.delivered = delivered;
        r->t.phase = RX_PHASE_FLUSHING;
        r->writer.queue.state.store(RX_WRITER_DONE);
        return captureStderr([&] { rxOnFlushed(r, monotonicMilliseconds()); });
    }

    const std::string older = "the copy of an earlier transfer\n";
    std::string copy;
    Receiver* r = nullptr;
};

TEST_F(FlushedStream, KeyedStreamOfAnotherLengthThanAnnouncedIsNotPublished) {
    struct Case {
        uint64_t announced, delivered;
        int status;
        const char* line; // null: published
    } cases[] = {
        {1000, 600, RX_EXIT_INCOMPLETE,
         "brolvane-receive: the stream is 600 bytes, the sender announced 1000\n"},
        {1000, 1400, RX_EXIT_INCOMPLETE,
         "brolvane-receive: the stream is 1400 bytes, the sender announced 1000\n"},
        {1000, 1000, RX_EXIT_OK, nullptr},
        {0, 600, RX_EXIT_OK, nullptr}, // a stream of unknown length (standard input, a filter)
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.delivered) + " of " + std::to_string(c.announced));
        release();
        ASSERT_NO_FATAL_FAILURE(start());
        std::string err = end(c.announced, c.delivered);
        EXPECT_EQ(r->t.status, c.status) << err;
        if (c.line) {
            EXPECT_EQ(err, c.line);
            EXPECT_EQ(readFile(copy), older) << "published";
            EXPECT_TRUE(r->writer.output.partPending);
        } else {
            EXPECT_EQ(err, "");
            EXPECT_EQ(readFile(copy), std::string(c.delivered, 's'));
        }
    }
}
