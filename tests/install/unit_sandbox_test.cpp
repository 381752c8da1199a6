// The programs run whole transfers under the restrictions their service units put on them: the
// unit's capability bounding set, no new privileges, no terminal, a port base below 1024, and an
// input the sender can read, or an output directory the receiver can write, only through one of
// those capabilities. Leaving a capability out shows that the unit needs it. With all of them,
// each tells the service manager it is ready and what it does (the units are Type=notify).
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>

#include <string>
#include <vector>

#include "e2e/e2e.h"
#include "e2e/notify_listener.h"

// The values of `key=` in a unit template, split at blanks.
static std::vector<std::string> unitWords(const std::string& unitName, const std::string& key) {
    std::string unit = readFile(DIST_DIR "/systemd/" + unitName + ".in");
    std::string prefix = "\n" + key + "=";
    size_t at = unit.find(prefix);
    if (at == std::string::npos)
        return {};
    at += prefix.size();
    return splitWords(unit.substr(at, unit.find('\n', at) - at));
}

// setpriv's form of a bounding set: "-all,+dac_read_search,...", leaving out `without`.
static std::string boundingSet(const std::vector<std::string>& caps, const std::string& without) {
    std::string set = "-all";
    for (const std::string& cap : caps) {
        if (cap == without)
            continue;
        std::string name = cap.substr(4); // after "CAP_"
        for (char& c : name)
            c = char(tolower(static_cast<unsigned char>(c)));
        set += ",+" + name;
    }
    return set;
}

// setpriv, then the program under the unit's restrictions less the capability `without`.
static std::vector<std::string> sandboxed(const std::vector<std::string>& caps,
                                          const std::string& without, const std::string& program) {
    return {SETPRIV, "--no-new-privs", "--inh-caps=-all",
            "--bounding-set=" + boundingSet(caps, without), program};
}

// What a unit gives its program: the capability bounding set, and the options its ExecStart
// passes before the operator's own (the last word, `$variable`).
struct UnitCommand {
    std::vector<std::string> caps, options;
};

static void unitCommand(const std::string& unit, const std::string& variable, UnitCommand* u) {
    u->caps = unitWords(unit, "CapabilityBoundingSet");
    ASSERT_FALSE(u->caps.empty()) << unit;
    std::vector<std::string> exec = unitWords(unit, "ExecStart");
    ASSERT_GE(exec.size(), 3u) << unit;
    ASSERT_EQ(exec.back(), variable) << unit;
    u->options.assign(exec.begin() + 1, exec.end() - 1);
}

class UnitSandbox : public LabTest {
  protected:
    // Spawns args on host with NOTIFY_SOCKET naming `socket` when it is not empty.
    pid_t spawnNotifying(const std::string& host, const std::vector<std::string>& args,
                         const std::string& err, const std::string& socket) {
        if (!socket.empty())
            setenv("NOTIFY_SOCKET", socket.c_str(), 1);
        pid_t pid = lab.spawn(host, args, "", err, "/dev/null");
        unsetenv("NOTIFY_SOCKET");
        return pid;
    }

    // READY=1 came, then a STATUS= line that matches `status`.
    static void expectReadyThenStatus(NotifyListener* listener, const std::string& status) {
        std::vector<std::string> lines = listener->drain();
        std::string all;
        for (const std::string& l : lines)
            all += l + "\n";
        auto ready = std::find(lines.begin(), lines.end(), "READY=1");
        ASSERT_NE(ready, lines.end()) << all;
        EXPECT_NE(std::find_if(ready, lines.end(),
                               [&](const std::string& l) { return l.rfind(status, 0) == 0; }),
                  lines.end())
            << all;
    }
};

TEST_F(UnitSandbox, SenderDeliversUnderTheUnitsCapabilitiesAndNeedsEachOfThem) {
    UnitCommand unit;
    ASSERT_NO_FATAL_FAILURE(unitCommand("brolvane@.service", "$BROLVANE_OPTS", &unit));

    // Readable by no one: only CAP_DAC_READ_SEARCH (or more) opens it.
    std::string input = makeInput(300000, 7);
    ASSERT_EQ(chmod(input.c_str(), 0), 0);

    struct Case {
        const char* without; // capability left out of the unit's set, or ""
        bool delivers;
        const char* message; // on the sender's standard error
    } cases[] = {
        {"", true, "Transfer complete."},
        {"CAP_DAC_READ_SEARCH", false, "Could not open file"},
        {"CAP_NET_BIND_SERVICE", false, "bind socket to"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("without ") + c.without);
        resetLab();
        std::string out = tempPath("copy");
        Proc peer =
            startPeer(addReceiver(1), {"--port", "900", "--output", out, "--duration", "30000"});
        std::vector<std::string> args = sandboxed(unit.caps, c.without, BROLVANE_BINARY);
        args.insert(args.end(), unit.options.begin(), unit.options.end());
        // Port base 900: the sender binds port 901, below 1024.
        for (const char* a : {"--portbase", "900", "--min-receivers", "1", "--file"})
            args.push_back(a);
        args.push_back(input);
        Proc s{};
        s.err = tempPath("sender.err");
        std::string socket = c.delivers ? tempPath("notify.sock") : "";
        std::unique_ptr<NotifyListener> listener;
        if (c.delivers) {
            listener = std::make_unique<NotifyListener>(socket);
            ASSERT_TRUE(listener->ok());
        }
        s.pid = spawnNotifying("s", args, s.err, socket);
        std::string err;
        for (int i = 0; i < 2000; i++) {
            err = readFile(s.err);
            if (err.find(c.message) != std::string::npos)
                break;
            usleep(10000);
        }
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        kill(s.pid, SIGTERM);
        finish(s, 5000);
        if (c.delivers) {
            EXPECT_EQ(finish(peer, 10000), 0) << readFile(peer.err);
            EXPECT_TRUE(readFile(out) == readFile(input));
            expectReadyThenStatus(listener.get(), "STATUS=waiting for receivers (");
        } else {
            kill(peer.pid, SIGTERM);
            finish(peer, 5000);
        }
        unlink(out.c_str());
    }
    unlink(input.c_str());
}

TEST_F(UnitSandbox, ReceiverWritesUnderTheUnitsCapabilitiesAndNeedsEachOfThem) {
    if (std::string(RECEIVER_BINARY).empty())
        GTEST_SKIP() << "brolvane-receive is not built in this tree";
    UnitCommand unit;
    ASSERT_NO_FATAL_FAILURE(
        unitCommand("brolvane-receive@.service", "$BROLVANE_RECEIVE_OPTS", &unit));

    std::string input = makeInput(300000, 9);
    // A directory no one may write to: only CAP_DAC_OVERRIDE creates the copy in it.
    std::string dir = tempPath("locked");
    ASSERT_EQ(mkdir(dir.c_str(), 0), 0);
    // Numbered per transfer, as a looping receiver's file output should be.
    std::string copies = dir + "/copy-%n", copy = dir + "/copy-1";

    struct Case {
        const char* without;
        int status; // of the receiver; -1: it delivers, and ends when told to
    } cases[] = {
        {"", -1},
        {"CAP_DAC_OVERRIDE", 2},     // the output cannot be written
        {"CAP_NET_BIND_SERVICE", 1}, // port 900 cannot be bound
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("without ") + c.without);
        resetLab();
        std::string host = addReceiver(1);
        std::vector<std::string> args = sandboxed(unit.caps, c.without, RECEIVER_BINARY);
        args.insert(args.end(), unit.options.begin(), unit.options.end());
        for (const char* a : {"--portbase", "900", "--timeout", "30", "--file"})
            args.push_back(a);
        args.push_back(copies);
        Proc r{};
        r.err = tempPath("receiver.err");
        std::string socket = c.status < 0 ? tempPath("notify.sock") : "";
        std::unique_ptr<NotifyListener> listener;
        if (c.status < 0) {
            listener = std::make_unique<NotifyListener>(socket);
            ASSERT_TRUE(listener->ok());
        }
        r.pid = spawnNotifying(host, args, r.err, socket);
        Proc s = startSender({"--portbase", "900", "--nokbd", "--min-receivers", "1",
                              "--start-timeout", "30", "--file", input});
        if (c.status < 0) {
            EXPECT_EQ(finish(s, 30000), 0) << readFile(s.err);
            // Looping: after its summary the receiver waits for the next transfer.
            for (int i = 0; i < 1000 && readFile(r.err).find(": complete: ") == std::string::npos;
                 i++)
                usleep(10000);
            EXPECT_TRUE(readFile(copy) == readFile(input)) << readFile(r.err);
            kill(r.pid, SIGTERM);
            // Stopped while it waits for the next transfer: the complete one's status stands.
            EXPECT_EQ(finish(r, 10000), 0) << readFile(r.err);
            expectReadyThenStatus(listener.get(), "STATUS=waiting for a sender");
        } else {
            EXPECT_EQ(finish(r, 30000), c.status) << readFile(r.err);
        }
        kill(s.pid, SIGTERM);
        finish(s, 5000);
        labShell("rm -f " + dir + "/*");
    }
    rmdir(dir.c_str());
    unlink(input.c_str());
}
