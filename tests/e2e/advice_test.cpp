// What an operator meets first: settings refused before anything is announced, the interface
// named when it does not exist, the end of a transfer as a journal shows it, and the receiver's
// lines under the journal.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "e2e/e2e.h"

static const std::string SENDER = BROLVANE_BINARY;
static const std::string BANNER = std::string("Brolvane ") + BROLVANE_VERSION_TEXT + "\n";

static std::string joined(const std::vector<std::string>& args) {
    std::string text;
    for (const std::string& a : args)
        text += a + " ";
    return text;
}

static ProgramResult runSender(std::vector<std::string> args, int timeoutMs = 10000) {
    args.insert(args.begin(), SENDER);
    return runProgram(args, timeoutMs);
}

// Counts and times that make no sense end the run at parsing: one line, the status of a bad
// option, nothing announced.
TEST(AdviceCommandLine, SenselessCountsAndTimesAreRefused) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const Case cases[] = {
        {{"--min-receivers", "-1"}, "--min-receivers -1: it must lie between 0 and 1024\n"},
        {{"-C", "1025"}, "--min-receivers 1025: it must lie between 0 and 1024\n"},
        {{"--min-clients", "-3"}, "--min-clients -3: it must lie between 0 and 1024\n"},
        {{"--min-wait", "-1"}, "--min-wait -1: it must not be negative\n"},
        {{"-W", "-5"}, "--max-wait -5: it must not be negative (0: off)\n"},
        {{"--max-wait", "4294967301"}, "--max-wait 4294967301: it must not exceed 2147483647\n"},
        {{"--start-timeout", "-2"}, "--start-timeout -2: it must not be negative (0: off)\n"},
        {{"--autostart", "-1"}, "--autostart -1: it must not be negative (0: off)\n"},
        {{"--retries-until-drop", "-1"}, "--retries-until-drop -1: it must be at least 1\n"},
        {{"-R", "0"}, "--retries-until-drop 0: it must be at least 1\n"},
        {{"--retriesUntilDrop", "none"},
         "--retriesUntilDrop none: not a number, read as 0\n"
         "--retriesUntilDrop none: it must be at least 1\n"},
        {{"--rehello-offset", "-50"}, "--rehello-offset -50: it must not be negative\n"},
        {{"--bw-period", "-1"}, "--bw-period -1: it must not be negative (0: off)\n"},
        {{"-z", "-1"}, "--stat-period -1: it must lie between 0 and 2147483 milliseconds\n"},
        {{"--ttl", "-1"}, "--ttl -1: it must lie between 0 and 255\n"},
        {{"-t", "256"}, "--ttl 256: it must lie between 0 and 255\n"},
    };
    std::string input = makeInput(1000, 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(joined(c.args));
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--nokbd", "-f", input});
        ProgramResult r = runSender(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
}

// 0 keeps its meaning (off, or "at once"), and the limits themselves are accepted: every option
// before --license is processed, so status 0 means none was refused.
TEST(AdviceCommandLine, ZeroAndTheLimitsAreAccepted) {
    const std::vector<std::string> cases[] = {
        {"--min-receivers", "0", "--min-wait", "0", "--max-wait", "0", "--start-timeout", "0",
         "--autostart", "0", "--rehello-offset", "0", "--bw-period", "0", "--stat-period", "0",
         "--ttl", "0"},
        {"-C", "1024", "-R", "1", "-t", "255", "-W", "2147483647", "-z", "2147483"},
    };
    for (const std::vector<std::string>& c : cases) {
        std::vector<std::string> args = c;
        args.push_back("--license");
        ProgramResult r = runSender(args);
        EXPECT_EQ(r.status, 0) << joined(c) << r.err;
        EXPECT_EQ(r.err.rfind(BANNER.substr(0, BANNER.size() - 1) + " - one-to-many", 0), 0u)
            << r.err;
    }
}

// The specified usage line stays as it is, followed by one line that leads to the full help.
TEST(AdviceCommandLine, UsageLinePointsAtHelp) {
    ProgramResult r = runSender({"--bogus"});
    EXPECT_EQ(r.status, 1);
    std::string pointer = "Try '" + SENDER + " --help' for more information.\n";
    ASSERT_GE(r.err.size(), pointer.size());
    EXPECT_EQ(r.err.substr(r.err.size() - pointer.size()), pointer) << r.err;
    EXPECT_NE(r.err.find("\n" + SENDER + " [--file file] [--full-duplex]"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("[--autorate][--license]\n" + pointer), std::string::npos) << r.err;
}

// Restores PATH however the test ends.
struct SearchPath {
    explicit SearchPath(const std::string& path) : saved(getenv("PATH") ? getenv("PATH") : "") {
        setenv("PATH", path.c_str(), 1);
    }
    ~SearchPath() { setenv("PATH", saved.c_str(), 1); }
    std::string saved;
};

// An input that cannot be sent is found before the banner, like a missing file: no receiver
// joins and waits for a stream that cannot come.
TEST(AdviceStart, DirectoryAndMissingFilterRefusedAtStart) {
    std::string input = makeInput(1000, 2);
    std::string dir = tempPath("bin");
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    std::string filter = dir + "/myfilter";
    ASSERT_TRUE(writeFile(filter, "#!/bin/sh\nexec cat\n", 0700));
    std::string notRunnable = tempPath("plain");
    ASSERT_TRUE(writeFile(notRunnable, "text\n", 0600));
    struct Case {
        std::vector<std::string> args;
        std::string path; // PATH while it runs
        std::string err;  // "" = accepted: the run goes on to the banner
    };
    const std::string defaultPath = "/usr/sbin:/usr/bin:/sbin:/bin";
    const Case cases[] = {
        {{"--file", dir},
         defaultPath,
         "Could not open file " + dir + ": Is a directory (send one with \"tar cf - " + dir +
             " | brolvane\")\n"},
        {{dir}, defaultPath, "Could not open file " + dir + ": Is a directory"},
        {{"--pipe", "gzipp -c", input},
         defaultPath,
         "Could not run the --pipe command \"gzipp -c\": gzipp is not on the search path\n"},
        {{"-p", "cat", input},
         dir,
         "Could not run the --pipe command \"cat\": cat is not on the search path\n"},
        {{"-p", "/nonexistent/zstd -c", input},
         defaultPath,
         "Could not run the --pipe command \"/nonexistent/zstd -c\": /nonexistent/zstd: No such "
         "file or directory\n"},
        {{"-p", notRunnable, input},
         defaultPath,
         "Could not run the --pipe command \"" + notRunnable + "\": " + notRunnable +
             ": Permission denied\n"},
        {{"-p", dir, input},
         defaultPath,
         "Could not run the --pipe command \"" + dir + "\": " + dir + ": Is a directory\n"},
        {{"-p", "myfilter", input}, dir, ""},
        {{"-p", "  cat  -u ", input}, defaultPath, ""},
        {{"-p", filter, input}, "/nonexistent", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(joined(c.args) + "with PATH=" + c.path);
        std::vector<std::string> args = {"--nokbd", "--start-timeout", "1"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ProgramResult r;
        {
            SearchPath path(c.path);
            r = runSender(args, 20000);
        }
        EXPECT_FALSE(r.timedOut);
        if (c.err.empty()) {
            // No receiver in this namespace: admission is abandoned after the time-out.
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err.rfind(BANNER, 0), 0u) << r.err;
        } else {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
            EXPECT_EQ(occurrences(r.err, "\n"), 1) << r.err;
        }
    }
}

// Drains a descriptor on a thread of its own, so that a writer never blocks on a full pipe or
// terminal, until stop() after the writer has ended.
class Drain {
  public:
    explicit Drain(int fd) : fd_(fd), thread_([this] { run(); }) {}
    ~Drain() { stop(); }
    std::string stop() {
        if (thread_.joinable()) {
            done_ = true;
            thread_.join();
        }
        return text_;
    }

  private:
    void run() {
        char buf[4096];
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            int ready = poll(&p, 1, 50);
            ssize_t n = ready > 0 ? read(fd_, buf, sizeof buf) : 0;
            if (n > 0)
                text_.append(buf, size_t(n));
            else if (done_)
                return;
            else if (ready > 0) // end of file or a hang-up: nothing until a writer comes back
                usleep(20000);
        }
    }
    int fd_;
    std::atomic<bool> done_{false};
    std::string text_;
    std::thread thread_;
};

class AdviceLab : public LabTest {
  protected:
    // One transfer of `input` to one test peer, the sender's standard error going to errPath.
    int transferTo(const std::string& errPath, const std::string& input) {
        std::string copy = tempPath("copy");
        Proc peer = startPeer(addReceiver(1), {"--output", copy, "--duration", "60000"});
        std::vector<std::string> args = {BROLVANE_BINARY,
                                         "--nokbd",
                                         "--min-receivers",
                                         "1",
                                         "--max-wait",
                                         "10",
                                         "-T",
                                         "15",
                                         input};
        pid_t sender = lab.spawn("s", args, "", errPath);
        int status = lab.wait(sender, 90000);
        lab.wait(peer.pid, 30000);
        EXPECT_TRUE(readFile(copy) == readFile(input)) << "the copy differs";
        return status;
    }
};

// The bell rings on a terminal only: in a journal, a file or a pipe it is a control character
// that hides the line.
TEST_F(AdviceLab, BellAfterTransferCompleteOnlyOnATerminal) {
    std::string input = makeInput(300000, 3);
    {
        SCOPED_TRACE("a file");
        std::string err = tempPath("sender.err");
        EXPECT_EQ(transferTo(err, input), 0);
        std::string text = readFile(err);
        EXPECT_NE(text.find("\nTransfer complete.\n"), std::string::npos) << text;
        EXPECT_EQ(text.find('\a'), std::string::npos) << text;
    }
    {
        SCOPED_TRACE("a pipe");
        resetLab();
        std::string fifo = tempPath("fifo");
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        int fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        Drain drain(fd);
        EXPECT_EQ(transferTo(fifo, input), 0);
        std::string text = drain.stop();
        close(fd);
        EXPECT_NE(text.find("\nTransfer complete.\n"), std::string::npos) << text;
        EXPECT_EQ(text.find('\a'), std::string::npos) << text;
    }
    {
        SCOPED_TRACE("a terminal");
        resetLab();
        int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || grantpt(master) < 0 || unlockpt(master) < 0)
            GTEST_SKIP() << "no pseudo-terminal here";
        std::string slavePath = ptsname(master);
        // Held open here too, so that the terminal stays readable after the sender has gone.
        int slave = open(slavePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(slave, 0);
        Drain drain(master);
        EXPECT_EQ(transferTo(slavePath, input), 0);
        std::string text = drain.stop();
        close(slave);
        close(master);
        EXPECT_NE(text.find("Transfer complete.\a"), std::string::npos) << text;
    }
}

// A name that is no interface's (a placeholder left in a configuration) is named, with the names
// that exist, before the specified lines; a known interface without IPv4 address is not "no such
// interface".
TEST_F(AdviceLab, InterfaceThatDoesNotExistIsNamed) {
    lab.addInterface("s", "eth1", "");
    std::string input = makeInput(1000, 4);
    const std::string specified = "No suitable network interface found\n"
                                  "The following interfaces are available:\n"
                                  "\tlo\t127.0.0.1\n\teth0\t10.9.0.1\n";
    struct Case {
        std::string option; // --interface value, "" for none
        std::string ifname; // IFNAME, "" for unset
        std::string first;  // the added line, "" for none
    } cases[] = {
        {"LAB-NIC", "", "--interface LAB-NIC: no such interface; these exist: lo, eth0, eth1\n"},
        {"", "LAB-NIC", "IFNAME=LAB-NIC: no such interface; these exist: lo, eth0, eth1\n"},
        {"eth1", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.option + "/" + c.ifname);
        std::vector<std::string> args = {BROLVANE_BINARY, "--nokbd", "-T", "5", input};
        if (!c.option.empty())
            args.insert(args.end(), {"--interface", c.option});
        if (!c.ifname.empty())
            setenv("IFNAME", c.ifname.c_str(), 1);
        ProgramResult r = runProgram(args, 20000, nullptr, lab.netnsFd("s"));
        unsetenv("IFNAME");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, BANNER + c.first + specified);
    }
}

// The one added start-up line of a keyed sender, right after the banner; a plain one has none.
TEST(AdviceStart, KeyedSessionIsSaidAtStart) {
    std::string key = tempPath("lab.key");
    ASSERT_EQ(runSender({"--new-key", key}).status, 0);
    std::string input = makeInput(1000, 5);
    ProgramResult keyed = runSender({"--key", key, "--nokbd", "-T", "1", input}, 20000);
    EXPECT_EQ(keyed.status, 0) << keyed.err;
    EXPECT_EQ(keyed.err.rfind(BANNER + "Keyed session: control messages and data are sealed\n", 0),
              0u)
        << keyed.err;
    ProgramResult plain = runSender({"--nokbd", "-T", "1", input}, 20000);
    EXPECT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(plain.err.find("Keyed session"), std::string::npos) << plain.err;
}

// systemd names the journal's stream in JOURNAL_STREAM; when standard error is that stream the
// journal already names the program, so the lines do not. Elsewhere they do.
TEST(AdviceReceiver, JournalLinesDoNotRepeatTheProgramName) {
    struct Case {
        bool journal;
        std::string prefix;
    } cases[] = {{true, ""}, {false, "brolvane-receive: "}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.journal ? "journal" : "another stream");
        std::string err = tempPath("receive.err");
        std::string other = tempPath("other");
        ASSERT_TRUE(writeFile(other, ""));
        std::string named = c.journal ? err : other;
        // A transfer that finds no sender: a note at the start and one at the end (lo only).
        std::string command = ": >" + err + "; JOURNAL_STREAM=$(stat -c %d:%i " + named + ") " +
                              RECEIVE_BINARY + " --timeout 1 --file " + tempPath("never") + " 2>>" +
                              err + "; echo $? >>" + err;
        labShell(command);
        std::string text = readFile(err);
        EXPECT_EQ(text.rfind(c.prefix + "waiting for a sender on lo (127.0.0.1), port 9000\n", 0),
                  0u)
            << text;
        EXPECT_NE(text.find("\n" + c.prefix + "no sender heard after 1 s"), std::string::npos)
            << text;
        EXPECT_EQ(text.substr(text.size() - 2), "4\n") << text;
        // A usage error goes the same way.
        command = ": >" + err + "; JOURNAL_STREAM=$(stat -c %d:%i " + named + ") " +
                  RECEIVE_BINARY + " --bogus 2>>" + err;
        labShell(command);
        EXPECT_EQ(readFile(err), c.prefix +
                                     "unrecognized option '--bogus'\nTry 'brolvane-receive --help' "
                                     "for more information.\n");
    }
}
