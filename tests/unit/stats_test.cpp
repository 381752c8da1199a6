/*
 * Pins down the exact text a sender's statistics produce: grouped byte counts, the progress line
 * and the messages after it on standard error, and retransmit and bandwidth lines in a log file.
 * Each test with a stats record fills it through the stats calls or by writing its fields, then
 * compares the captured output. Time is simulated by moving the record's last-print timestamps
 * back, so no test sleeps. The global progressLinePending links count printing to messages.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "log/log.h"
#include "stats/stats.h"
#include "support/capture.h"

// The width varies: 12 characters with three groups, 13 with two, 14 with one and 15 for zero.
// Units divide by 1024 and drop the fraction: 1000000000 / 1024 = 976562.5 prints as 976 562K. M
// starts just above 1000000000000, though the K figure there still has nine digits.
TEST(GroupedCount, ThreeGroupsInEachUnit) {
    struct Case {
        uint64_t n;
        const char* text;
    } cases[] = {
        {0, "               "},
        {7, "            7 "},
        {999, "          999 "},
        {1000, "       1 000 "},
        {1234567, "  1 234 567 "},
        {999999999, "999 999 999 "},
        {1000000000, "     976 562K"},
        {1000000000000ULL, "976 562 500K"},
        {1000000000001ULL, "     953 674M"},
    };
    for (const Case& c : cases) {
        // Cleared on each pass so that the 1 expected below must come from this very call.
        progressLinePending = 0;
        EXPECT_EQ(captureStderr([&] { printGroupedCount(c.n); }), c.text) << c.n;
        EXPECT_EQ(progressLinePending, 1);
    }
}

TEST(Progress, LineByteForByte) {
    SenderStats* s = newSenderStats(-1, nullptr, 0, 500000, 0);
    // With no bytes sent the percentage has nothing to divide by, and must still come out as 0.0%.
    std::string empty = captureStderr([&] { printProgress(s, 1456, 130, 1); });
    EXPECT_EQ(empty, "bytes=                re-xmits=0000000 (  0.0%) slice=0130 -   0\r");
    s->bytesSent = 1234567;
    // 1234567 bytes in blocks of 1456 are about 848 blocks, and 12 of those give the 1.4% expected
    // below.
    s->retransmits = 12;
    statsSetLastAck(s, 3);
    std::string line = captureStderr([&] { printProgress(s, 1456, 130, 1); });
    EXPECT_EQ(line, "bytes=  1 234 567  re-xmits=0000012 (  1.4%) slice=0130 -   3\r");
    // Rate limit: a line within the period after the last one is not printed; later ones are,
    // however long no slice has finished (an input that paused for an hour); a forced one always.
    struct Case {
        long secondsAgo;
        // 36 minutes is 2160000000 microseconds, just past the signed 32-bit limit of 2147483647;
        // 4000 s and a day go further, so a narrow elapsed time would wrap.
        bool printed;
    } cases[] = {{0, false}, {1, true}, {36 * 60, true}, {4000, true}, {86400, true}};
    for (const Case& c : cases) {
        gettimeofday(&s->statLast, nullptr);
        s->statLast.tv_sec -= c.secondsAgo;
        std::string printed = captureStderr([&] { printProgress(s, 1456, 130, 0); });
        EXPECT_EQ(!printed.empty(), c.printed) << c.secondsAgo;
    }
    gettimeofday(&s->statLast, nullptr);
    EXPECT_NE(captureStderr([&] { printProgress(s, 1456, 130, 1); }), "");
    freeSenderStats(s);
    printProgress(nullptr, 1456, 130, 1); // no record: nothing happens
    statsAddBytes(nullptr, 5);
}

TEST(Progress, MessagesStartBelowTheProgressLine) {
    SenderStats* s = newSenderStats(-1, nullptr, 0, 0, 0);
    std::string text = captureStderr([&] {
        printProgress(s, 1456, 130, 1);
        printMessage("Transfer complete.\a\n");
    });
    // The last 22 characters are the line's own \r, the \n that printMessage puts first because a
    // line is pending, and the 20 of the message.
    EXPECT_EQ(text.substr(text.size() - 22), "\r\nTransfer complete.\a\n");
    freeSenderStats(s);
}

// For a journal: whole lines, every 10 s at most (or the longer period asked for), and a
// message after one needs no newline of its own.
TEST(Progress, PlainLinesForAStandardErrorThatIsNoTerminal) {
    SenderStats* s = newSenderStats(-1, nullptr, 0, 500000, 0);
    statsUsePlainLines(s, 1);
    s->bytesSent = 1234567;
    std::string text = captureStderr([&] {
        printProgress(s, 1456, 130, 1);
        printMessage("Transfer complete.\a\n");
    });
    EXPECT_EQ(text, "bytes=  1 234 567  re-xmits=0000000 (  0.0%) slice=0130 -   0\n"
                    "Transfer complete.\a\n");
    struct Case {
        int statPeriod;
        long secondsAgo;
        bool printed;
    } cases[] = {{500000, 1, false},
                 {500000, 9, false},
                 {500000, 11, true},
                 {30000000, 11, false},
                 {30000000, 31, true}};
    // statPeriod is in microseconds: 500000 is raised to the 10 s minimum, while 30000000 holds
    // lines back for 30 s.
    for (const Case& c : cases) {
        s->statPeriod = c.statPeriod;
        gettimeofday(&s->statLast, nullptr);
        s->statLast.tv_sec -= c.secondsAgo;
        std::string printed = captureStderr([&] { printProgress(s, 1456, 130, 0); });
        EXPECT_EQ(!printed.empty(), c.printed) << c.statPeriod << " " << c.secondsAgo;
        // The empty test comes first because back() on an empty string is undefined.
        EXPECT_TRUE(printed.empty() || printed.back() == '\n') << printed;
    }
    freeSenderStats(s);
}

TEST(Progress, UncompressedPosition) {
    std::string path = tempPath("pos");
    labShell("head -c 5000 /dev/zero > " + path);
    int fd = open(path.c_str(), O_RDONLY);
    lseek(fd, 4321, SEEK_SET);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // -1 asks for a decision from the two descriptors; another value, like the 5 below, is
    // returned unchanged.
    EXPECT_EQ(decideUncompressedPosition(-1, fd, fd), 0);     // no filter
    EXPECT_EQ(decideUncompressedPosition(-1, fd, fds[0]), 1); // filter reading a file
    EXPECT_EQ(decideUncompressedPosition(-1, fds[0], 7), 0);  // filter reading a pipe
    EXPECT_EQ(decideUncompressedPosition(5, fd, fd), 5);
    EXPECT_EQ(captureStderr([&] { showUncompressedPosition(fd); }), "       4 321 ");
    SenderStats* s = newSenderStats(fd, nullptr, 0, 0, 1);
    EXPECT_EQ(captureStderr([&] { printProgress(s, 1456, 130, 1); }),
              "bytes=                re-xmits=0000000 (  0.0%) slice=0130        4 321 -   0\r");
    close(fd);
    // The failed lookup prints its error and a newline in the position's place, and the rest of
    // the progress line still follows.
    s->inputFd = 900; // a descriptor that is not open
    std::string err = captureStderr([&] { printProgress(s, 1456, 130, 1); });
    EXPECT_NE(err.find(" slice=0130 /proc/self/fdinfo/900"
                       " --> No such file or directory\n-   0\r"),
              std::string::npos)
        << err;
    freeSenderStats(s);
    close(fds[0]);
    close(fds[1]);
}

TEST(LogLines, RetransmitsAndBandwidth) {
    std::string path = tempPath("stats.log");
    FILE* log = fopen(path.c_str(), "a");
    SenderStats* s = newSenderStats(-1, log, 1, 0, 0);
    statsAddRetransmits(s, 7);
    statsAddRetransmits(s, 3);
    statsAddBytes(s, 1000000); // within the period: no line
    s->bwLast.tv_sec -= 2;     // pretend two seconds have passed
    statsAddBytes(s, 1000000);
    // The log is still open here, so its lines must have been flushed as they were written.
    std::string text = readFile(path);
    EXPECT_NE(text.find(" RETX         7    7\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" RETX        10    3\n"), std::string::npos) << text;
    size_t bw = text.find(" Inst BW=");
    ASSERT_NE(bw, std::string::npos) << text;
    double mbits = atof(text.c_str() + bw + 9);
    // The first million bytes logged no line, so they count in this one: 16000000 bits / 2 s =
    // 8.0. The tolerance allows about 25 ms of real time on top.
    EXPECT_NEAR(mbits, 8.0, 0.1); // 2 MB over 2 s
    EXPECT_EQ(s->bytesSent, 2000000u);
    freeSenderStats(s);
    fclose(log);
}
