// Both programs' JSON streams of one run read together, as a lab script reads them: each
// receiver's own result agrees with what the sender's summary says of it and with its copy; and a
// sender stopped by a signal in the middle of a transfer still leaves its summary.
#include <signal.h>

#include <regex>

#include "e2e/receivers.h"

// Reads the sender's stream and each receiver's (address=path arguments) and prints one line per
// receiver: "address sender-outcome sender-verified receiver-status receiver-name bytes sha256",
// then "summary delivered confirmed bytes", then the sender's events in order (runs of progress
// as one). Every line of every file must parse.
static const char* const CROSS = R"(
import json, sys
def read(path):
    raw = open(path, 'rb').read()
    assert raw == b'' or raw.endswith(b'\n'), path
    return [json.loads(l) for l in raw.split(b'\n')[:-1]]
sender = read(sys.argv[1])
summary = [o for o in sender if o['event'] == 'summary']
assert len(summary) == 1, summary
summary = summary[0]
outcome = {x['address']: x for x in summary['receivers']}
for arg in sys.argv[2:]:
    address, path = arg.split('=', 1)
    results = [o for o in read(path) if o['event'] == 'result']
    assert len(results) == 1, (address, results)
    r = results[0]
    s = outcome.get(address, {})
    print(address, s.get('outcome', '-'), s.get('verified', '-'), r['status'], r['status_name'],
          r['bytes'], r.get('sha256', '-'))
print('summary', summary['delivered'], summary['confirmed'], summary['bytes'])
events, last = [], None
for o in sender:
    if o['event'] != 'progress' or last != 'progress':
        events.append(o['event'] + ('=' + o['why'] if o['event'] == 'abort' else ''))
    last = o['event']
print('events', ' '.join(events))
)";

class JsonBoth : public ReceiverLabTest {
  protected:
    std::string cross(const std::string& senderJson, const std::vector<std::string>& receivers) {
        std::vector<std::string> args = {"/usr/bin/python3", "-c", CROSS, senderJson};
        args.insert(args.end(), receivers.begin(), receivers.end());
        ProgramResult r = runProgram(args, 30000);
        EXPECT_EQ(r.status, 0) << r.err << "\n" << readFile(senderJson);
        return r.out;
    }

    static std::string sha256Of(const std::string& path) {
        ProgramResult r = runProgram({"/usr/bin/sha256sum", path}, 30000);
        return r.out.substr(0, 64);
    }

    // Whether a line of the text starts with `prefix`.
    static bool hasLine(const std::string& text, const std::string& prefix) {
        return ("\n" + text).find("\n" + prefix) != std::string::npos;
    }
};

// One receiver takes the whole stream, one is stopped by its operator halfway (it leaves), one is
// outside --allow: the sender's summary and each receiver's result say the same of each, plain
// and keyed, and the complete copy is the input.
TEST_F(JsonBoth, EachReceiversResultMatchesTheSendersSummary) {
    for (bool keyed : {false, true}) {
        SCOPED_TRACE(keyed ? "keyed" : "plain");
        resetLab();
        rxs.clear();
        std::string input = makeInput(12'000'000, 93);
        std::vector<std::string> both;
        if (keyed)
            both = {"--key", newKey()};
        std::vector<std::string> rjson;
        for (int i = 1; i <= 3; i++) {
            std::string json = tempPath("r" + std::to_string(i) + ".json");
            std::vector<std::string> rargs = {"--timeout", "30", "--sha256", "--json", json};
            rargs.insert(rargs.end(), both.begin(), both.end());
            startReceive(addReceiver(i), rargs);
            rjson.push_back("10.9.0." + std::to_string(i + 1) + "=" + json);
        }
        std::string json = tempPath("sender.json");
        std::vector<std::string> args = syncArgs(2);
        args.insert(args.end(), both.begin(), both.end());
        args.insert(args.end(), {"--max-bitrate", "60m", "--allow", "10.9.0.2,10.9.0.3", "--json",
                                 json, input});
        sender = startSender(args);
        // The second receiver's operator stops it once data flow: it leaves the transfer.
        ASSERT_TRUE(waitForText(rjson[1].substr(9), "\"event\":\"progress\"", 60000))
            << readFile(rxs[1].proc.err);
        kill(rxs[1].proc.pid, SIGTERM);
        EXPECT_EQ(finish(sender, 90000), 0) << readFile(sender.err);
        collect();
        EXPECT_EQ(rxs[0].status, 0) << rxs[0].err;
        EXPECT_EQ(rxs[1].status, 4) << rxs[1].err;
        EXPECT_EQ(rxs[2].status, 3) << rxs[2].err;
        EXPECT_TRUE(readFile(rxs[0].copy) == readFile(input));
        EXPECT_NE(access(rxs[1].copy.c_str(), F_OK), 0) << "a short copy under its name";

        std::string c = cross(json, rjson);
        std::string v = keyed ? "True" : "-";
        EXPECT_TRUE(hasLine(c, "10.9.0.2 confirmed " + v + " 0 complete 12000000 " +
                                   sha256Of(input) + "\n"))
            << c;
        EXPECT_TRUE(hasLine(c, "10.9.0.3 left " + std::string(keyed ? "False" : "-") +
                                   " 4 incomplete "))
            << c;
        EXPECT_TRUE(hasLine(c, "10.9.0.4 refused - 3 refused 0 -\n")) << c;
        EXPECT_TRUE(hasLine(c, "summary True 1 12000000\n")) << c;
    }
}

// SIGTERM (what systemd sends to stop the unit) or SIGINT in the middle of a transfer: the
// receivers are told (keyed) and the sender still writes its summary, on standard error and as
// JSON, before it ends by the signal; nobody has a copy under its name.
TEST_F(JsonBoth, SignalledSenderLeavesItsSummary) {
    struct Case {
        const char* name;
        bool keyed;
        int sig;
        const char* why;
    } cases[] = {{"plain, SIGTERM", false, SIGTERM, "terminated"},
                 {"keyed, SIGTERM", true, SIGTERM, "terminated"},
                 {"keyed, SIGINT", true, SIGINT, "interrupted"}};
    std::string input = makeInput(20'000'000, 94);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        resetLab();
        rxs.clear();
        std::vector<std::string> both;
        if (c.keyed)
            both = {"--key", newKey()};
        std::vector<std::string> rjson;
        for (int i = 1; i <= 2; i++) {
            std::string json = tempPath("r" + std::to_string(i) + ".json");
            std::vector<std::string> rargs = {"--timeout", "30", "--json", json};
            rargs.insert(rargs.end(), both.begin(), both.end());
            startReceive(addReceiver(i), rargs);
            rjson.push_back("10.9.0." + std::to_string(i + 1) + "=" + json);
        }
        std::string json = tempPath("sender.json");
        std::vector<std::string> args = syncArgs(2);
        args.insert(args.end(), both.begin(), both.end());
        args.insert(args.end(), {"--max-bitrate", "40m", "--json", json, input});
        sender = startSender(args);
        // Stopped once the engine sends: its progress is in the stream.
        ASSERT_TRUE(waitForText(json, "\"event\":\"progress\"", 60000)) << readFile(sender.err);
        kill(sender.pid, c.sig);
        EXPECT_EQ(finish(sender, 30000), 128 + c.sig) << readFile(sender.err);
        // Plain receivers are not told: their operator stops them.
        if (!c.keyed)
            for (Rx& rx : rxs)
                kill(rx.proc.pid, SIGTERM);
        collect();
        std::string err = readFile(sender.err);
        EXPECT_NE(err.find("Transfer failed: stopped by " +
                           std::string(c.sig == SIGINT ? "SIGINT" : "SIGTERM") +
                           " before the end of the stream was confirmed\n"),
                  std::string::npos)
            << err;
        EXPECT_NE(err.find("; 0 of 2 receivers confirmed\n"), std::string::npos) << err;
        // Keyed receivers told by the abort leave at once: the sender may hear them before it
        // stops reading, and then says so.
        EXPECT_EQ(occurrences(err, "did not confirm: the stream did not reach its end\n") +
                      (c.keyed ? occurrences(err, "did not confirm: left\n") : 0),
                  2)
            << err;
        for (Rx& rx : rxs) {
            EXPECT_EQ(rx.status, 4) << rx.err;
            if (c.keyed) {
                EXPECT_NE(rx.err.find(std::string("the sender stopped: ") + c.why),
                          std::string::npos)
                    << rx.err;
            }
            EXPECT_NE(access(rx.copy.c_str(), F_OK), 0) << "a short copy under its name";
        }
        std::string x = cross(json, rjson);
        // Stopped halfway: some of the stream went out, not all of it.
        size_t at = x.find("\nsummary False 0 ");
        ASSERT_NE(at, std::string::npos) << x;
        long long bytes = atoll(x.c_str() + at + 17);
        EXPECT_GT(bytes, 0) << x;
        EXPECT_LT(bytes, 20'000'000) << x;
        EXPECT_NE(x.find(" abort=" + std::string(c.why) + " summary"), std::string::npos) << x;
        std::string v = c.keyed ? "False" : "-";
        for (std::string address : {"10.9.0.2", "10.9.0.3"})
            EXPECT_TRUE(hasLine(x, address + " incomplete " + v + " 4 incomplete ") ||
                        (c.keyed && hasLine(x, address + " left " + v + " 4 incomplete ")))
                << x;
    }
}

// The receiver's operator reads the same standard error with --json as without it; only the
// figures of time and rate, which differ from run to run, are masked.
TEST_F(JsonBoth, ReceiversStandardErrorIsTheSameWithAndWithoutJson) {
    std::string input = makeInput(600'000, 95);
    auto run = [&](bool json) {
        resetLab();
        rxs.clear();
        std::vector<std::string> rargs = {"--timeout", "30", "--sha256"};
        if (json)
            rargs.insert(rargs.end(), {"--json", tempPath("r.json")});
        startReceive(addReceiver(1), rargs);
        std::vector<std::string> args = syncArgs(1);
        args.push_back(input);
        EXPECT_EQ(send(args), 0) << senderErr;
        expectExactCopies(input);
        std::string err = rxs[0].err;
        err = std::regex_replace(err, std::regex("[0-9]+(\\.[0-9]+)? ?(s|ms|MB/s|Mbit/s|B/s)\\b"),
                                 "N");
        err = std::regex_replace(err, std::regex(rxs[0].copy), "COPY");
        return err;
    };
    std::string without = run(false);
    std::string with = run(true);
    EXPECT_EQ(with, without);
    EXPECT_NE(without.find("complete: 600000 bytes in N (N) from 10.9.0.1, written to COPY; sha256 "),
              std::string::npos)
        << without;
}

// Daemon mode over two rounds with a looping receiver: round n of the sender and transfer n of
// the receiver tell the same story, and each copy is the input.
TEST_F(JsonBoth, DaemonRoundsMatchTheLoopingReceiversTransfers) {
    std::string input = makeInput(900'000, 96);
    std::string rjson = tempPath("r.json");
    std::string pattern = tempPath("loop") + "-%n";
    startReceive(addReceiver(1),
                 {"--timeout", "30", "--loop", "--sha256", "--json", rjson, "--file", pattern});
    std::string json = tempPath("daemon.json");
    sender = startSender(
        {"--daemon-mode", "--nokbd", "--min-receivers", "1", "-H", "200", "--json", json, input});
    // Both rounds are over once the receiver has written its second result.
    for (int i = 0; i < 6000 && occurrences(readFile(rjson), "\"event\":\"result\"") < 2; i++)
        usleep(10000);
    for (int i = 0; i < 3000 && occurrences(readFile(json), "\"event\":\"summary\"") < 2; i++)
        usleep(10000);
    kill(sender.pid, SIGTERM);
    finish(sender, 10000);
    kill(rxs[0].proc.pid, SIGTERM);
    collect();
    for (int n = 1; n <= 2; n++) {
        std::string copy = pattern.substr(0, pattern.size() - 2) + std::to_string(n);
        EXPECT_TRUE(readFile(copy) == readFile(input)) << n;
    }
    ProgramResult r = runProgram({"/usr/bin/python3", "-c", R"(
import json, sys
sender = [json.loads(l) for l in open(sys.argv[1])]
receiver = [json.loads(l) for l in open(sys.argv[2])]
for n in (1, 2):
    s = [o for o in sender if o['event'] == 'summary' and o['round'] == n][0]
    mine = [x for x in s['receivers'] if x['address'] == '10.9.0.2'][0]
    res = [o for o in receiver if o['event'] == 'result' and o['transfer'] == n][0]
    print(n, s['bytes'], mine['outcome'], res['status_name'], res['bytes'], res['sender'])
)",
                                  json, rjson},
                                 30000);
    EXPECT_EQ(r.out, "1 900000 confirmed complete 900000 10.9.0.1\n"
                     "2 900000 confirmed complete 900000 10.9.0.1\n")
        << r.err << readFile(json) << readFile(rjson);
}
