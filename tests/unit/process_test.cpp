// Child processes: the word split both filters share, the exec report that tells the parent of a
// program that cannot run, and the decoding of how a child ended.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "process/process.h"

TEST(Process, SplitAtSpacesUpTo255Words) {
    char text[] = "  gzip   -c\t-9  ";
    char* argv[PROCESS_ARGV_SIZE];
    EXPECT_EQ(processSplit(text, argv), 2);
    EXPECT_STREQ(argv[0], "gzip");
    EXPECT_STREQ(argv[1], "-c\t-9"); // only the space separates
    EXPECT_EQ(argv[2], nullptr);
    char blank[] = "   ";
    EXPECT_EQ(processSplit(blank, argv), 0);
    EXPECT_EQ(argv[0], nullptr);
    std::string many;
    for (int i = 0; i < PROCESS_ARGV_SIZE - 1; i++)
        many += "w ";
    EXPECT_EQ(processSplit(many.data(), argv), PROCESS_ARGV_SIZE - 1);
    EXPECT_EQ(argv[PROCESS_ARGV_SIZE - 1], nullptr);
    std::string tooMany;
    for (int i = 0; i < PROCESS_ARGV_SIZE; i++)
        tooMany += "w ";
    EXPECT_EQ(processSplit(tooMany.data(), argv), -1);
}

// Runs `command` (split at spaces) from /dev/null into a pipe, without a child-side report.
static pid_t start(const char* command, int* execError, std::string* output) {
    std::string text = command;
    char* argv[PROCESS_ARGV_SIZE];
    EXPECT_GT(processSplit(text.data(), argv), 0);
    int in = open("/dev/null", O_RDONLY | O_CLOEXEC), out[2];
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    ChildStart child{argv, in, out[1], -1, true, nullptr, false};
    pid_t pid = processStart(&child, execError);
    close(in);
    close(out[1]);
    char buf[256];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0)
        output->append(buf, size_t(n));
    close(out[0]);
    return pid;
}

TEST(Process, TheParentLearnsOfAProgramThatCannotRun) {
    int execError = -1;
    std::string output;
    EXPECT_EQ(start("/nonexistent/prog -x", &execError, &output), -1);
    EXPECT_EQ(execError, ENOENT);
    EXPECT_EQ(output, "");
    // The failed child was collected: nothing is left to wait for.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
}

TEST(Process, EndsAreDecoded) {
    struct Case {
        const char* command;
        int how, code;
        std::string output;
    } cases[] = {
        {"echo hi", CHILD_EXITED, 0, "hi\n"},
        {"sh -c exit${IFS}3", CHILD_EXITED, 3, ""},
        {"sh -c kill${IFS}-9${IFS}$$", CHILD_SIGNALLED, 9, ""},
    };
    for (const Case& c : cases) {
        int execError = -1;
        std::string output;
        pid_t pid = start(c.command, &execError, &output);
        ASSERT_GT(pid, 0) << c.command;
        EXPECT_EQ(execError, 0);
        ChildEnd end{-1, -1};
        ASSERT_EQ(processWait(pid, &end), 0);
        EXPECT_EQ(end.how, c.how) << c.command;
        EXPECT_EQ(end.code, c.code) << c.command;
        EXPECT_EQ(processSucceeded(&end), c.how == CHILD_EXITED && c.code == 0);
        EXPECT_EQ(output, c.output) << c.command;
    }
    ChildEnd end;
    EXPECT_EQ(processWait(999999, &end), -1); // no such child
}
