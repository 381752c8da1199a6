/*
 * Checks console messages, fatal exits and timestamped log lines by the text they write and the
 * values they return. The message and exit tests share the global progressLinePending: while it is
 * set, the next message first writes a newline and then clears it. Fatal exits run in death-test
 * children, so flags set there do not reach later tests.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/time.h>
#include <time.h>

#include <regex>

#include "log/log.h"
#include "support/capture.h"

TEST(PrintMessage, EndsPendingProgressLineOnce) {
    std::string err = captureStderr([] {
        fputs("progress\r", stderr);
        progressLinePending = 1;
        printMessage("first %d\n", 1);
        printMessage("second\n");
    });
    EXPECT_EQ(err, "progress\r\nfirst 1\nsecond\n");
    EXPECT_EQ(progressLinePending, 0);
}

TEST(PrintMessage, ReturnsCharacterCount) {
    int n = 0;
    captureStderr([&] { n = printMessage("abc%s", "de"); });
    EXPECT_EQ(n, 5);
}

TEST(ExitWithMessage, StatusAndTextWithPendingProgressLine) {
    // The system keeps the low eight bits of an exit status, so -1 arrives as 255.
    EXPECT_EXIT(
        {
            progressLinePending = 1;
            exitWithMessage(-1, "Bad address %s", "x");
        },
        testing::ExitedWithCode(255), "^\nBad address x$");
    EXPECT_EXIT(exitWithMessage(1, "done\n"), testing::ExitedWithCode(1), "^done\n$");
}

TEST(ExitWithMessage, SecondCallEndsSilentlyWithItsOwnStatus) {
    EXPECT_EXIT(
        {
            fatalInProgress = 1;
            exitWithMessage(7, "never shown\n");
        },
        testing::ExitedWithCode(7), "^$");
}

TEST(LogLine, NoStreamWritesNothing) {
    EXPECT_EQ(logLine(nullptr, "x %d\n", 1), -1);
}

TEST(LogLine, TimestampPrefixAndImmediateFlush) {
    setenv("TZ", "UTC", 1);
    tzset();
    std::string path = tempPath("log");
    FILE* f = fopen(path.c_str(), "a");
    ASSERT_NE(f, nullptr);
    timeval before;
    gettimeofday(&before, nullptr);
    int n = logLine(f, "RETX %d\n", 42);
    // The count leaves out the timestamp: "RETX 42" and its newline make 8.
    EXPECT_EQ(n, 8);
    // Read back while the stream is still open: the line must already be in the file.
    std::string text = readFile(path);
    std::smatch m;
    ASSERT_TRUE(
        std::regex_match(text, m, std::regex("(\\d\\d):(\\d\\d):(\\d\\d)\\.(\\d{6}) RETX 42\n")))
        << text;
    long secondsOfDay = std::stol(m[1]) * 3600 + std::stol(m[2]) * 60 + std::stol(m[3]);
    long expected = long(before.tv_sec % 86400);
    // Adding a day before the modulo covers midnight: 0 - 86399 + 86400 = 1.
    EXPECT_LE((secondsOfDay - expected + 86400) % 86400, 1);
    fclose(f);
    unlink(path.c_str());
}
