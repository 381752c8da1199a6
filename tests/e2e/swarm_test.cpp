// A thousand receivers played by one swarm process on one lab host: admission up to the table's
// size, the whole stream to every receiver under loss of its own, and silent receivers dropped
// while the others complete.
#include <regex>
#include <set>

#include "e2e/swarm_lab.h"

class SwarmTest : public SwarmLabTest {};

TEST_F(SwarmTest, ThousandReceiversUnderLossWithFecAndTheNextJoinRefused) {
    const size_t size = 64 << 20;
    std::string input = makeInput(size, 31);
    // The swarm asks for the start once all 1025 joins are answered: the last one is refused.
    Proc w = startSwarm({"--receivers", "1025", "--loss", "1", "--seed", "7", "--start", "--expect",
                         std::to_string(size)});
    Proc s = startSender({"--nokbd", "--fec", "8x8", input});
    EXPECT_EQ(finish(s, 240000), 0) << readFile(s.err).substr(0, 4000);
    EXPECT_EQ(finish(w, 30000), 0);
    std::string err = readFile(s.err), out = readFile(w.out);
    EXPECT_NE(err.find("Transfer complete."), std::string::npos);
    EXPECT_EQ(countLines(err, "New connection from "), 1024);
    EXPECT_NE(out.find("summary joined=1024 refused=1 complete=1024 "), std::string::npos)
        << out.substr(out.find("summary"));
    EXPECT_EQ(countLines(out, " slot -1 refused "), 1);
    EXPECT_EQ(countLines(out, " complete " + std::to_string(size) + "\n"), 1024);
}

TEST_F(SwarmTest, SilentTenthDroppedOthersComplete) {
    const size_t size = 16 << 20;
    std::string input = makeInput(size, 32);
    // Receivers 9, 19, ... (25 of 256) stop answering after confirming five slices.
    Proc w = startSwarm({"--receivers", "256", "--silent-every", "10", "--silent-after", "5",
                         "--expect", std::to_string(size)});
    // Enough repeats that a busy machine does not drop a healthy receiver with the silent ones.
    Proc s =
        startSender({"--nokbd", "--min-receivers", "256", "--retries-until-drop", "15", input});
    EXPECT_EQ(finish(s, 240000), 0) << readFile(s.err).substr(0, 4000);
    EXPECT_EQ(finish(w, 30000), 0);
    std::string err = readFile(s.err), out = readFile(w.out);
    EXPECT_NE(out.find("summary joined=256 refused=0 complete=231 silent=25 "), std::string::npos)
        << out.substr(out.find("summary"));
    // Exactly the silent receivers' slots are dropped, each once.
    std::set<int> silentSlots, dropped;
    std::smatch m;
    std::regex silentLine("receiver \\d+ \\S+ slot (\\d+) silent ");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), silentLine);
         it != std::sregex_iterator(); ++it)
        silentSlots.insert(std::stoi((*it)[1]));
    std::regex dropLine("Dropping client #(\\d+) because of timeout\n");
    int drops = 0;
    for (auto it = std::sregex_iterator(err.begin(), err.end(), dropLine);
         it != std::sregex_iterator(); ++it, drops++)
        dropped.insert(std::stoi((*it)[1]));
    EXPECT_EQ(drops, 25);
    EXPECT_EQ(dropped, silentSlots);
    // Otherwise the texts of any smaller run: every receiver disconnected once, the transfer
    // complete, and no message the sender could not place.
    EXPECT_EQ(countLines(err, "Disconnecting #"), 256);
    EXPECT_NE(err.find("Transfer complete."), std::string::npos);
    for (const char* stray : {"Invalid participant", "Bad command", "Bad message", "overflow"})
        EXPECT_EQ(err.find(stray), std::string::npos) << stray;
}
