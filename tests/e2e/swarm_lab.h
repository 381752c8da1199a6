// The swarm's lab: a sender host and one host whose swarm process plays many receivers.
#pragma once

#include <regex>
#include <string>
#include <vector>

#include "e2e/e2e.h"

constexpr const char* SWARM_LLADDR = "02:00:0a:4d:00:02";

class SwarmLabTest : public LabTest {
  protected:
    // The sender and the swarm share a /16, room for a thousand receivers' addresses.
    void SetUp() override {
        for (const char* host : {"s", "w"}) {
            lab.addHost(host);
            lab.addInterface(host, "eth0", host[0] == 's' ? "10.77.0.1/16" : "10.77.0.2/16");
            lab.addRoutes(host, "eth0");
        }
        // The sender replies to every join: its neighbour entries for the swarm's addresses are
        // laid in advance, so that none of those replies waits on the shared neighbour table.
        ASSERT_EQ(0, lab.ip("w", "link set eth0 address " + std::string(SWARM_LLADDR)));
        ASSERT_EQ(0, lab.addNeighbours("s", "eth0", "10.77.1.1", 1100, SWARM_LLADDR));
    }

    // Starts the swarm and waits until every emulated receiver's socket is bound.
    Proc startSwarm(std::vector<std::string> args) {
        args.insert(args.begin(), {SWARM_BINARY, "--sender", "10.77.0.1"});
        Proc r{};
        r.out = tempPath("swarm.out");
        r.pid = lab.spawn("w", args, r.out);
        EXPECT_TRUE(waitForText(r.out, "ready", 30000)) << readFile(r.out);
        return r;
    }

    static int countLines(const std::string& text, const std::string& pattern) {
        std::regex re(pattern);
        return int(std::distance(std::sregex_iterator(text.begin(), text.end(), re),
                                 std::sregex_iterator()));
    }
};
