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
    std::vector<std::string> args = {"--daemon-mode", "--nokbd", "--min-receivers", "2",
                                     "-H", "200", input};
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
