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

static int occurrences(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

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
    }
    kill(s.pid, SIGTERM);
    finish(s, 2000);
    for (Proc& p : peers)
        EXPECT_EQ(finish(p, 5000), 0) << readFile(p.out) << readFile(p.err);
    EXPECT_EQ(threads, std::vector<int>(3, 1));
    EXPECT_EQ(fds[0], fds[1]);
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
    finish(r1, 5000), finish(r2, 5000), finish(starter, 0);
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
