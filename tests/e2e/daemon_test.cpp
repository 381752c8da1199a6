// Daemon mode: transfers one after another in one process, without growing threads or
// descriptors.
#include <dirent.h>
#include <signal.h>

#include "e2e/e2e.h"

static int countEntries(const std::string& dir) {
    DIR* d = opendir(dir.c_str());
    if (!d)
        return -1;
    int n = 0;
    while (dirent* e = readdir(d))
        n += e->d_name[0] != '.';
    closedir(d);
    return n;
}

// ThreadSanitizer runs a thread of its own in the program from the program's first thread on.
#if defined(__SANITIZE_THREAD__)
constexpr int RUNTIME_THREADS = 1;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr int RUNTIME_THREADS = 1;
#else
constexpr int RUNTIME_THREADS = 0;
#endif
#else
constexpr int RUNTIME_THREADS = 0;
#endif

class Daemon : public LabTest, public testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(Daemon, ThreeTransfersLeaveNothingBehind) {
    std::string input = tempPath("input");
    labShell("head -c 700000 /dev/urandom > " + input);
    std::vector<Proc> peers;
    std::vector<std::string> outs;
    for (int i = 1; i <= 2; i++) {
        outs.push_back(tempPath("copy" + std::to_string(i)));
        peers.push_back(startPeer(addReceiver(i), {"--transfers", "3", "--output", outs.back(),
                                                   "--duration", "60000", "--drop", "2"}));
    }
    std::vector<std::string> args = {"--daemon-mode", "--nokbd", "--min-receivers", "2", "-H",
                                     "200",           input};
    args.insert(args.end(), GetParam().begin(), GetParam().end());
    Proc s = startSender(args);
    std::vector<int> threads, fds;
    std::string fdText;
    for (int transfer = 1; transfer <= 3; transfer++) {
        // Sample once the next admission has begun: the finished transfer is fully released.
        std::string err;
        for (int i = 0; i < 3000; i++) {
            err = readFile(s.err);
            if (occurrences(err, "Broadcasting control to") > transfer)
                break;
            usleep(10000);
        }
        ASSERT_EQ(occurrences(err, "Transfer complete."), transfer) << err;
        threads.push_back(countEntries("/proc/" + std::to_string(s.pid) + "/task"));
        fds.push_back(countEntries("/proc/" + std::to_string(s.pid) + "/fd"));
        fdText += runProgram({"/bin/ls", "-l", "/proc/" + std::to_string(s.pid) + "/fd"}, 5000).out + "\n";
    }
    kill(s.pid, SIGTERM);
    finish(s, 2000);
    for (Proc& p : peers)
        EXPECT_EQ(finish(p, 30000), 0) << readFile(p.out) << readFile(p.err);
    // Between transfers: the main thread and the one that waits to turn a stop signal into the
    // transfer's summary, nothing a transfer started.
    EXPECT_EQ(threads, std::vector<int>(3, 2 + RUNTIME_THREADS));
    EXPECT_EQ(fds[0], fds[1]) << fdText;
    EXPECT_EQ(fds[1], fds[2]);
    std::string expected = readFile(input);
    for (const std::string& out : outs)
        for (const char* suffix : {"", ".2", ".3"})
            EXPECT_TRUE(readFile(out + suffix) == expected) << out << suffix;
}

INSTANTIATE_TEST_SUITE_P(Modes, Daemon,
                         testing::Values(std::vector<std::string>{},
                                         std::vector<std::string>{"--fec", "8x4"},
                                         std::vector<std::string>{"--pipe", "cat"}));

// One receiver gets the data at its own address; the next transfer's two receivers must get them
// at the group again, not at the first receiver's address.
TEST_F(LabTest, DaemonStartsEachTransferFromTheCommandLineSettings) {
    std::string input = makeInput(400000, 31);
    std::string out1 = tempPath("copy1"), out2 = tempPath("copy2");
    Proc r1 =
        startPeer(addReceiver(1), {"--transfers", "2", "--output", out1, "--duration", "30000"});
    Proc starter =
        startPeer(addReceiver(3), {"--joins", "0", "--sender", "10.9.0.1", "--start-after", "600"});
    Proc s = startSender({"--daemon-mode", "--nokbd", "-H", "200", input});
    std::string err;
    for (int i = 0; i < 2000 && occurrences(err, "Transfer complete.") < 1; i++) {
        usleep(10000);
        err = readFile(s.err);
    }
    ASSERT_EQ(occurrences(err, "Transfer complete."), 1) << err;
    Proc r2 = startPeer(addReceiver(2),
                        {"--output", out2, "--duration", "30000", "--start-after", "500"});
    for (int i = 0; i < 2000 && occurrences(err, "Transfer complete.") < 2; i++) {
        usleep(10000);
        err = readFile(s.err);
    }
    kill(s.pid, SIGTERM);
    finish(s, 2000);
    finish(r1, 30000), finish(r2, 30000), finish(starter, 0);
    EXPECT_EQ(occurrences(err, "Transfer complete."), 2) << err;
    std::string expected = readFile(input);
    EXPECT_TRUE(readFile(out1) == expected);
    EXPECT_TRUE(readFile(out1 + ".2") == expected);
    EXPECT_TRUE(readFile(out2) == expected);
    std::string dataTo;
    for (auto& d : datagrams(r2))
        if (d.hex.rfind("0008", 0) == 0)
            dataTo = d.to;
    EXPECT_EQ(dataTo, "234.9.0.1");
}

// Daemon mode with the data on standard input: the first transfer reads it to its end, later ones
// read an empty standard input, never a socket that took descriptor 0. A filter that makes its
// own data each time (a tar of a directory, as service scripts run it) sends them whole each time.
TEST_F(LabTest, DaemonWithStandardInput) {
    std::string input = makeInput(300000, 41);
    std::string dir = tempPath("tree"), tarred = tempPath("tarred");
    labShell("mkdir " + dir + " && cp " + input + " " + dir + "/a && echo b > " + dir + "/b");
    labShell("tar -cpf - -C " + dir + " . > " + tarred);
    for (bool filter : {false, true}) {
        SCOPED_TRACE(filter ? "tar" : "no filter");
        if (filter)
            resetLab();
        std::string out = tempPath("copy");
        Proc peer =
            startPeer(addReceiver(1), {"--transfers", "3", "--output", out, "--duration", "30000"});
        std::vector<std::string> args = {
            "--daemon-mode", "--nokbd", "--min-receivers", "1", "-H", "200"};
        if (filter)
            args.insert(args.end(), {"--pipe", "tar -cpf - -C " + dir + " ."});
        Proc s = startSender(args, input);
        EXPECT_EQ(finish(peer, 40000), 0) << readFile(peer.out) << readFile(s.err);
        kill(s.pid, SIGTERM);
        finish(s, 2000);
        std::string first = readFile(filter ? tarred : input);
        EXPECT_TRUE(readFile(out) == first);
        for (const char* later : {".2", ".3"})
            EXPECT_TRUE(readFile(out + later) == (filter ? first : std::string()))
                << later << ": " << readFile(out + later).size() << " bytes";
    }
    labShell("rm -rf " + dir);
}

// Daemon mode never repeats an admission without waiting: not when a service's standard input at
// its end would press a key for every transfer, nor when every admission ends at once with no
// receiver. What starts a transfer stays the same.
TEST_F(LabTest, DaemonNeverRepeatsWithoutWaiting) {
    std::string input = makeInput(200000, 42);
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int most, least; // admissions in the 4 seconds watched
    } cases[] = {
        {"keyboard at end of input", {"--daemon-mode", "--min-receivers", "1", input}, 1, 1},
        {"no participants",
         {"--daemon-mode", "--nokbd", "-H", "1", "--autostart", "1", input},
         6,
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (&c != cases)
            resetLab();
        Proc listener = startPeer(addReceiver(1), {"--joins", "0", "--duration", "4000"});
        Proc s = startSender(c.args); // standard input from /dev/null
        finish(listener, 10000);
        std::string err = readFile(s.err);
        int admissions = occurrences(err, "Broadcasting control to");
        int hellos = 0;
        for (auto& d : datagrams(listener))
            hellos += d.hex.rfind("0500", 0) == 0;
        EXPECT_LE(admissions, c.most) << err.substr(0, 1000);
        EXPECT_GE(admissions, c.least) << err.substr(0, 1000);
        EXPECT_LE(hellos, 3 * c.most); // one, then two more before the automatic start
        if (c.most == 1) {
            EXPECT_EQ(err.find("No participants"), std::string::npos) << err.substr(0, 1000);
            std::string out = tempPath("copy");
            Proc r = startPeer(addReceiver(2),
                               {"--sender", "10.9.0.1", "--output", out, "--duration", "20000"});
            EXPECT_EQ(finish(r, 30000), 0) << readFile(s.err);
            EXPECT_TRUE(readFile(out) == readFile(input));
        }
        kill(s.pid, SIGTERM);
        finish(s, 2000);
    }
}
