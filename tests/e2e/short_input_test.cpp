// Streams that must not become a copy: an input file cut while the sender reads it, plain and
// keyed, and a plain end of stream forged before any data. In every case the copy already under
// the receiver's name stays as it was.
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "e2e/receivers.h"
#include "protocol/protocol.h"

class ShortInput : public ReceiverLabTest {
  protected:
    // A copy from an earlier transfer under the receiver's name.
    std::string olderCopy(const std::string& name) {
        std::string path = tempPath(name);
        unlink((path + ".part").c_str());
        EXPECT_TRUE(writeFile(path, "the copy of an earlier transfer\n"));
        return path;
    }

    static bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }
};

constexpr size_t MIB = 1 << 20;

// The sender learns the input's length where it opens it (keyed: the length it announced); the
// file is cut to half while it is read. The sender stops with status 1 and says how far it got,
// and no receiver takes what came for the whole stream: keyed ones hear the abort and end at
// once, plain ones see the sender go silent. No end of stream is ever sent.
TEST_F(ShortInput, TruncatedInputStopsTheTransfer) {
    for (bool keyed : {false, true}) {
        SCOPED_TRACE(keyed ? "keyed" : "plain");
        resetLab();
        rxs.clear();
        std::string key = keyed ? newKey() : "";
        std::string input = makeInput(16 * MIB, keyed ? 7 : 8);
        std::vector<std::string> keyArgs;
        if (keyed)
            keyArgs = {"--key", key};
        std::string copies[2];
        for (int i = 0; i < 2; i++) {
            copies[i] = olderCopy("copy-" + std::to_string(i + 1));
            std::vector<std::string> rargs = {"--timeout", "8", "--file", copies[i]};
            rargs.insert(rargs.end(), keyArgs.begin(), keyArgs.end());
            startReceive(addReceiver(i + 1), rargs);
        }
        std::string older = readFile(copies[0]);
        // 1 MB/s: the reader, a data buffer (about 6 MB) ahead of the wire, is far from the cut
        // when the transfer starts.
        std::vector<std::string> args = syncArgs(2);
        args.insert(args.end(), {"--max-bitrate", "8m"});
        args.insert(args.end(), keyArgs.begin(), keyArgs.end());
        args.push_back(input);
        sender = startSender(args);
        // Data at a receiver: the sender has taken the input's length and started reading (the
        // line about the start comes before that, and a cut made then is only a smaller file).
        struct stat st {};
        for (int waited = 0; waited < 30000; waited += 10) {
            if (stat((copies[0] + ".part").c_str(), &st) == 0 && st.st_size > 0)
                break;
            usleep(10000);
        }
        ASSERT_GT(st.st_size, 0) << readFile(sender.err);
        ASSERT_EQ(truncate(input.c_str(), off_t(8 * MIB)), 0);
        EXPECT_EQ(finish(sender, 60000), 1);
        int64_t senderEnd = monotonicMs();
        senderErr = readFile(sender.err);
        collect();
        // Keyed receivers hear the abort; plain ones wait out their 8 s of silence.
        int64_t took = monotonicMs() - senderEnd;
        printf("%s: receivers ended %lld ms after the sender\n", keyed ? "keyed" : "plain",
               (long long)took);
        if (keyed) {
            EXPECT_LT(took, 5000);
        }

        // The reader ends where the file ended: at the cut, or beyond it if it got there first.
        unsigned long long got = 0, of = 0;
        size_t at = senderErr.find("The input ended early: ");
        ASSERT_NE(at, std::string::npos) << senderErr;
        ASSERT_EQ(sscanf(senderErr.c_str() + at, "The input ended early: %llu of %llu bytes\n",
                         &got, &of),
                  2)
            << senderErr;
        EXPECT_EQ(of, 16 * MIB);
        EXPECT_GE(got, 8 * MIB);
        EXPECT_LT(got, 16 * MIB);
        EXPECT_EQ(senderErr.find("Transfer complete"), std::string::npos) << senderErr;
        for (int i = 0; i < 2; i++) {
            EXPECT_EQ(rxs[size_t(i)].status, 4) << rxs[size_t(i)].err;
            EXPECT_EQ(rxs[size_t(i)].err.find("brolvane-receive: complete:"), std::string::npos)
                << rxs[size_t(i)].err;
            if (keyed) {
                EXPECT_NE(
                    rxs[size_t(i)].err.find(
                        "the sender stopped: the input ended early; the stream is incomplete"),
                    std::string::npos)
                    << rxs[size_t(i)].err;
            }
            EXPECT_TRUE(readFile(copies[i]) == older) << "the older copy was replaced";
            EXPECT_FALSE(exists(copies[i] + ".part")) << "an incomplete copy was left";
        }
    }
}

// A file that grows while it is read is sent as long as it was at the start: keyed receivers were
// told that length, and the copy they verify is the file's first bytes.
TEST_F(ShortInput, GrownInputEndsAtItsLengthAtTheStart) {
    std::string key = newKey();
    std::string input = makeInput(16 * MIB, 9);
    std::string whole = readFile(input);
    startReceivers(1, {"--timeout", "20", "--key", key});
    std::vector<std::string> args = syncArgs(1);
    // 2 MB/s: the reader reaches the end of the first 16 MiB about 5 s after the start.
    args.insert(args.end(), {"--max-bitrate", "16m", "--key", key, input});
    sender = startSender(args);
    ASSERT_TRUE(waitForText(sender.err, "Starting transfer", 30000)) << readFile(sender.err);
    FILE* f = fopen(input.c_str(), "a");
    ASSERT_NE(f, nullptr);
    std::string more(MIB, 'g');
    ASSERT_EQ(fwrite(more.data(), 1, more.size(), f), more.size());
    ASSERT_EQ(fclose(f), 0);
    EXPECT_EQ(finish(sender, 60000), 0) << readFile(sender.err);
    senderErr = readFile(sender.err);
    collect();
    EXPECT_NE(senderErr.find("The input grew while it was read: the stream ends at its length at "
                             "the start, 16777216 bytes\n"),
              std::string::npos)
        << senderErr;
    EXPECT_EQ(rxs[0].status, 0) << rxs[0].err;
    EXPECT_TRUE(readFile(rxs[0].copy) == whole) << readFile(rxs[0].copy).size() << " bytes";
    EXPECT_NE(rxs[0].err.find("; verified;"), std::string::npos) << rxs[0].err;
}

// Without a key one datagram with the sender's address ends a stream: an end of stream for slice 0
// before any data. A receiver takes such an empty stream only when --size 0 says one is expected;
// otherwise it ends with the incomplete status and its output keeps what it held.
TEST_F(ShortInput, ForgedEndBeforeAnyDataInPlainMode) {
    struct Case {
        const char* name;
        bool existing, toStdout;
        std::vector<std::string> args;
        int status;
        const char* line;
    } cases[] = {
        {"an existing file",
         true,
         false,
         {},
         4,
         "brolvane-receive: the stream ended before any data, and an empty stream cannot be told "
         "from a forged end: give --size 0 when an empty stream is expected\n"},
        {"a new file", false, false, {}, 4, "an empty stream cannot be told from a forged end"},
        {"standard output", false, true, {}, 4, "an empty stream cannot be told from a forged end"},
        {"an existing file, --size 0",
         true,
         false,
         {"--size", "0"},
         0,
         "brolvane-receive: complete: 0 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        resetLab();
        rxs.clear();
        addAttacker();
        Forger forger(lab, "x");
        ASSERT_TRUE(forger.ok());
        std::string copy = tempPath("forged-copy");
        unlink(copy.c_str());
        unlink((copy + ".part").c_str());
        if (c.existing)
            copy = olderCopy("forged-copy");
        std::string older = c.existing ? readFile(copy) : "";
        std::vector<std::string> rargs = {"--timeout", "20"};
        if (!c.toStdout)
            rargs.insert(rargs.end(), {"--file", copy});
        rargs.insert(rargs.end(), c.args.begin(), c.args.end());
        startReceive(addReceiver(1), rargs, c.toStdout);
        // The sender admits the receiver and waits for a second one that never comes.
        sender = startSender({"--nokbd", "--min-receivers", "2", "--max-wait", "60", "-T", "60",
                              makeInput(100000, 10)});
        ASSERT_TRUE(waitForText(rxs[0].proc.err, "joined", 20000)) << readFile(rxs[0].proc.err);
        std::array<uint8_t, ACK_REQUEST_SIZE> end;
        writeAckRequest(end, AckRequestFields{0, 0, 0, {}});
        for (int i = 0; i < 3; i++) { // a lost datagram must not decide the case
            forger.send("10.9.0.1", 9001, "10.9.0.2", 9000, end);
            usleep(10000);
        }
        collect();
        kill(sender.pid, SIGTERM);
        finish(sender, 10000);

        EXPECT_EQ(rxs[0].status, c.status) << rxs[0].err;
        EXPECT_NE(rxs[0].err.find(c.line), std::string::npos) << rxs[0].err;
        if (c.status != 0) {
            EXPECT_EQ(rxs[0].err.find("brolvane-receive: complete:"), std::string::npos)
                << rxs[0].err;
        }
        if (c.existing && c.status != 0) {
            EXPECT_TRUE(readFile(copy) == older) << "the older copy was replaced";
        } else if (c.existing) {
            EXPECT_EQ(readFile(copy), "") << "the expected empty stream was not written";
        } else if (!c.toStdout) {
            EXPECT_FALSE(exists(copy)) << "an empty copy was published";
        }
        EXPECT_FALSE(exists(copy + ".part"));
    }
}
