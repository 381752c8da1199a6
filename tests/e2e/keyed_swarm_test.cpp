// The swarm with a key against the real keyed sender: every receiver joins with a challenge of
// its own party and seals its answers, so the sender's keyed admission, its opening of every
// answer and its drops work at the scale the plain swarm tests, with blocks counted unopened.
#include <regex>
#include <set>

#include "e2e/swarm_lab.h"

constexpr int KEYED_BLOCK = 1412;

class KeyedSwarmTest : public SwarmLabTest {
  protected:
    // Slots named by the lines of text that match pattern (its first group).
    static std::set<int> slotsIn(const std::string& text, const std::string& pattern) {
        std::set<int> slots;
        std::regex re(pattern);
        for (auto it = std::sregex_iterator(text.begin(), text.end(), re);
             it != std::sregex_iterator(); ++it)
            slots.insert(std::stoi((*it)[1]));
        return slots;
    }
};

struct KeyedSwarmCase {
    const char* name;
    std::vector<std::string> swarmArgs, senderArgs;
    int joined, refused, complete, silent;
};

TEST_F(KeyedSwarmTest, WholeStreamToEveryAnsweringReceiver) {
    const size_t size = 16 << 20;
    std::string input = makeInput(size, 41);
    std::string key = tempPath("key");
    ProgramResult made = runProgram({BROLVANE_BINARY, "--new-key", key}, 10000);
    ASSERT_EQ(made.status, 0) << made.err;
    const std::vector<KeyedSwarmCase> cases = {
        // The swarm asks for the start once all 1025 joins are answered: the last is refused.
        {"a full table, the next join refused",
         {"--receivers", "1025", "--start"},
         {},
         1024,
         1,
         1024,
         0},
        // Receivers 9, 19, ... (25 of 256) stop answering after confirming five slices; enough
        // repeats that a busy machine does not drop a healthy receiver with them.
        {"the silent tenth dropped",
         {"--receivers", "256", "--silent-every", "10", "--silent-after", "5"},
         {"--min-receivers", "256", "--retries-until-drop", "15"},
         256,
         0,
         231,
         25},
    };
    for (const KeyedSwarmCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (&c != &cases[0]) {
            lab.reset();
            SetUp();
        }
        std::vector<std::string> swarmArgs = c.swarmArgs;
        swarmArgs.insert(swarmArgs.end(), {"--key", key, "--expect", std::to_string(size)});
        Proc w = startSwarm(swarmArgs);
        std::vector<std::string> senderArgs = {"--nokbd", "--key", key};
        senderArgs.insert(senderArgs.end(), c.senderArgs.begin(), c.senderArgs.end());
        senderArgs.push_back(input);
        Proc s = startSender(senderArgs);
        EXPECT_EQ(finish(s, 240000), 0) << readFile(s.err).substr(0, 4000);
        EXPECT_EQ(finish(w, 30000), 0);
        std::string err = readFile(s.err), out = readFile(w.out);
        char summary[128];
        snprintf(summary, sizeof summary, "summary joined=%d refused=%d complete=%d silent=%d ",
                 c.joined, c.refused, c.complete, c.silent);
        EXPECT_NE(out.find(summary), std::string::npos) << out.substr(out.find("summary"));
        EXPECT_NE(err.find("Transfer complete."), std::string::npos);
        EXPECT_EQ(countLines(err, "New connection from "), c.joined);
        EXPECT_EQ(countLines(out, " slot -1 refused "), c.refused);
        EXPECT_EQ(countLines(out, " complete " + std::to_string(size) + "\n"), c.complete);
        // Every answer the swarm sealed opened at the sender, and everything the sender sealed
        // that the swarm had to open opened there.
        EXPECT_EQ(countLines(err, "Keyed transfer: ignored \\d+ datagrams \\(0 did not open, "), 1);
        EXPECT_NE(out.find(" unopened=0"), std::string::npos);
        // Blocks are confirmed unopened: the host must at least have taken every one of them.
        long blocks = atol(out.c_str() + out.find(" blocks=") + 8);
        EXPECT_GE(blocks, long((size + KEYED_BLOCK - 1) / KEYED_BLOCK));
        // Exactly the silent receivers' slots are dropped, each once.
        EXPECT_EQ(slotsIn(err, "Dropping client #(\\d+) because of timeout\n"),
                  slotsIn(out, "receiver \\d+ \\S+ slot (\\d+) silent "));
        EXPECT_EQ(countLines(err, "Dropping client #"), c.silent);
        for (const char* stray : {"Invalid participant", "Bad command", "Bad message", "overflow"})
            EXPECT_EQ(err.find(stray), std::string::npos) << stray;
    }
}
