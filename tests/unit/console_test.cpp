// The keyboard console through a real pseudo-terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "console/console.h"
#include "support/lab.h"

// Runs body in a child whose standard input is the pty slave and which has it as controlling
// terminal; returns the child's exit status.
template <typename F> static int inTerminalChild(int slave, F body) {
    pid_t pid = fork();
    if (pid == 0) {
        setsid();
        ioctl(slave, TIOCSCTTY, 0);
        dup2(slave, 0);
        _exit(body());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class Terminal : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        tcgetattr(slave, &original);
    }
    void TearDown() override {
        close(master);
        close(slave);
    }
    bool restored() {
        termios now;
        tcgetattr(slave, &now);
        return now.c_lflag == original.c_lflag && now.c_cc[VMIN] == original.c_cc[VMIN] &&
               now.c_cc[VTIME] == original.c_cc[VTIME];
    }
    int master = -1, slave = -1;
    termios original{};
};

TEST_F(Terminal, RawModeKeyDetectionAndRestore) {
    // Codes: 0 ok, else the failed step.
    int status = inTerminalChild(slave, [&] {
        Console* c = openConsole(0);
        if (!c || !c->termiosChanged || c->closeOnRelease)
            return 10;
        termios raw;
        tcgetattr(0, &raw);
        if ((raw.c_lflag & (ECHO | ICANON)) || raw.c_cc[VMIN] != 1 || raw.c_cc[VTIME] != 0)
            return 11;
        fd_set set;
        FD_ZERO(&set);
        timeval limit{0, 50000};
        int key = 0;
        if (waitWithKeyboard(c, 0, &set, &limit, &key) != 0 || key)
            return 12; // nothing typed yet: the wait expires
        if (write(master, "x", 1) != 1)
            return 13;
        FD_ZERO(&set);
        limit = {2, 0};
        if (waitWithKeyboard(c, 0, &set, &limit, &key) != 1 || !key)
            return 14;
        closeConsole(&c, 1);
        return c == nullptr ? 0 : 15;
    });
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(restored());
}

TEST_F(Terminal, QuitKeyEndsWithStatusOneAfterRestore) {
    for (const char* key : {"q", "Q"}) {
        int status = inTerminalChild(slave, [&] {
            Console* c = openConsole(0);
            if (write(master, key, 1) != 1)
                return 20;
            fd_set set;
            FD_ZERO(&set);
            int pressed = 0;
            if (waitWithKeyboard(c, 0, &set, nullptr, &pressed) != 1)
                return 21;
            closeConsole(&c, 1);
            return 0;
        });
        EXPECT_EQ(status, key[0] == 'q' ? 1 : 0) << key;
        EXPECT_TRUE(restored());
    }
}

TEST_F(Terminal, ControllingTerminalOpenedForStdinData) {
    int status = inTerminalChild(slave, [&] {
        close(0); // the data would come from standard input: keys come from /dev/tty
        Console* c = openConsole(-1);
        if (!c || !c->closeOnRelease || !c->termiosChanged)
            return 30;
        int fd = c->fd;
        closeConsole(&c, 0);
        return fcntl(fd, F_GETFD) == -1 ? 0 : 31; // closed on release
    });
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(restored());
}

TEST(Console, NoTerminal) {
    pid_t pid = fork();
    if (pid == 0) {
        setsid(); // no controlling terminal
        Console* c = openConsole(-1);
        _exit(c == nullptr ? 0 : 1);
    }
    int status;
    waitpid(pid, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EXIT(
        {
            setsid();
            exit(openConsole(-1) ? 2 : 0);
        },
        testing::ExitedWithCode(0), "^Could not open keyboard: No such device or address\n$");
}

TEST(Console, NonTerminalInputAtEndCountsAsKey) {
    int fd = open("/dev/null", O_RDONLY);
    int saved = dup(0);
    dup2(fd, 0);
    Console* c = openConsole(0);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->termiosChanged, 0);
    fd_set set;
    FD_ZERO(&set);
    timeval limit{1, 0};
    int key = 0;
    EXPECT_EQ(waitWithKeyboard(c, 0, &set, &limit, &key), 1);
    EXPECT_EQ(key, 1);
    closeConsole(&c, 1); // key 0 at end of input: no exit
    EXPECT_EQ(c, nullptr);
    dup2(saved, 0);
    close(saved);
    close(fd);
}

// A signal that ends the process, or an exit elsewhere, while the terminal is in raw mode: the
// operator's shell must get its echo and line editing back.
TEST_F(Terminal, EveryWayOutRestoresTheTerminal) {
    struct Case {
        const char* name;
        int signal; // 0: exit(3) instead
        bool ignoredBefore;
        int status;
    } cases[] = {
        {"SIGINT", SIGINT, false, 128 + SIGINT},
        {"SIGTERM", SIGTERM, false, 128 + SIGTERM},
        {"SIGHUP", SIGHUP, false, 128 + SIGHUP},
        {"exit", 0, false, 3},
        // A process started with SIGINT ignored (nohup, a background job of a script) keeps it so.
        {"ignored SIGINT", SIGINT, true, 0},
    };
    for (const Case& c : cases) {
        int status = inTerminalChild(slave, [&] {
            if (c.ignoredBefore)
                signal(c.signal, SIG_IGN);
            Console* console = openConsole(0);
            if (!console || !console->termiosChanged)
                return 50;
            if (!c.signal)
                exit(3);
            kill(getpid(), c.signal);
            closeConsole(&console, 0);
            return 0;
        });
        EXPECT_EQ(status, c.status) << c.name;
        EXPECT_TRUE(restored()) << c.name;
    }
}

// A job in the background of its terminal that changed the settings would be stopped by
// SIGTTOU; it must leave the terminal alone, say so once, and go on without a keyboard.
TEST_F(Terminal, BackgroundJobLeavesTheTerminalAlone) {
    std::string errPath = tempPath("background-err");
    int status = inTerminalChild(slave, [&] {
        pid_t job = fork();
        if (job == 0) {
            setpgid(0, 0); // a process group of its own: not the terminal's foreground
            int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(err, 2);
            Console* fromStdin = openConsole(0);
            Console* fromTty = openConsole(-1);
            _exit(fromStdin == nullptr && fromTty == nullptr ? 0 : 41);
        }
        int jobStatus = 0;
        waitpid(job, &jobStatus, WUNTRACED);
        if (WIFSTOPPED(jobStatus)) {
            kill(job, SIGKILL);
            waitpid(job, &jobStatus, 0);
            return 40;
        }
        return WIFEXITED(jobStatus) ? WEXITSTATUS(jobStatus) : 42;
    });
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(restored());
    EXPECT_EQ(readFile(errPath), "Running in the background: keyboard control is off\n");
}
