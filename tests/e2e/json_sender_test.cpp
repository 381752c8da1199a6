// The sender's JSON status stream read by a real JSON parser: the events of a plain and a keyed
// run in order, the summary against each receiver's own end and copy, daemon rounds, and an
// operator's standard error that --json leaves as it was.
#include <signal.h>

#include <regex>

#include "e2e/receivers.h"

// Parses every line with Python's json module and prints a digest the tests compare: the events
// in order (runs of progress as one), then one line per fact that matters. Fails (status 1, the
// reason on stderr) on a line that does not parse, a missing or misplaced version, event or
// time, or progress whose byte count goes back.
static const char* const DIGEST = R"(
import json, re, sys
raw = open(sys.argv[1], 'rb').read()
assert raw.endswith(b'\n'), 'the stream ends with a whole line'
objs = [json.loads(l) for l in raw.split(b'\n')[:-1]]
assert objs[0].get('version') == 1, objs[0]
assert all('version' not in o for o in objs[1:])
stamp = re.compile(r'^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$')
events, last = [], None
for o in objs:
    assert isinstance(o['event'], str) and stamp.match(o['time']), o
    if o['event'] != 'progress' or last != 'progress':
        events.append(o['event'])
    last = o['event']
print('events', ' '.join(events))
sent = 0
for o in objs:
    e, r = o['event'], o.get('round', 0)
    if e == 'start':
        print('start', r, o['mode'], o['keyed'], o['block_size'], o['interface'])
    elif e == 'join':
        print('join', r, o['address'], o['slot'])
    elif e == 'refused':
        print('refused', r, o['address'], o['why'])
    elif e == 'drop':
        print('drop', r, o['address'], o['slot'], o['why'])
    elif e == 'transfer':
        print('transfer', r, o['receivers'], o['started_by'])
    elif e == 'progress':
        assert o['bytes'] >= sent and o['rate_bps'] >= 0 and o['slice_size'] > 0, o
        sent = o['bytes']
    elif e in ('end', 'abort'):
        print(e, r, o.get('why', ''))
    elif e == 'summary':
        assert o['seconds'] > 0 and o['rate_bps'] > 0, o
        assert o['bytes'] == sent, (o['bytes'], sent)
        print('summary', r, o['bytes'], o['delivered'], o['admitted'], o['confirmed'])
        for x in o['receivers']:
            print('receiver', r, x['address'], x['slot'], x['outcome'],
                  x.get('verified', '-'), x.get('why', '-'))
        sent = 0
)";

class JsonSender : public ReceiverLabTest {
  protected:
    // The digest of the JSON at path; a failure of the parser fails the test.
    std::string digest(const std::string& path) {
        ProgramResult r = runProgram({"/usr/bin/python3", "-c", DIGEST, path}, 30000);
        EXPECT_EQ(r.status, 0) << r.err << "\n" << readFile(path);
        return r.out;
    }

    // The slot the sender gave the address, from its "New connection" line; -1 when none.
    int slotOf(const std::string& address) {
        size_t at = senderErr.find("New connection from " + address + "  (#");
        if (at == std::string::npos)
            return -1;
        return atoi(senderErr.c_str() + at + address.size() + 24);
    }

    static bool has(const std::string& digest, const std::string& line) {
        return digest.find("\n" + line + "\n") != std::string::npos;
    }
};

// A run's events: start, the joins and refusals of admission, the transfer, progress with drops
// among it, its end, then the summary, and nothing after it.
static const std::regex RUN_ORDER(
    "^events start( (join|refused|drop))* transfer( (progress|join|drop|silent|refused))* "
    "progress (end|abort) summary\n");

// Plain: one receiver confirms, one leaves after its first slice, one goes silent and is dropped,
// one is refused by --allow. Each has a join (or refusal) and the summary's outcome that its own
// end and copy show; the bytes are the input's.
TEST_F(JsonSender, PlainRunEventsAndSummaryMatchEachReceiver) {
    std::string input = makeInput(1456 * 130 * 6, 41);
    std::vector<Proc> peers;
    std::vector<std::string> copies;
    std::vector<std::vector<std::string>> extra = {
        {}, {"--leave-after-slices", "1"}, {"--silent-after", "2"}, {"--duration", "8000"}};
    for (int i = 1; i <= 4; i++) {
        copies.push_back(tempPath("copy" + std::to_string(i)));
        std::vector<std::string> args = {"--output", copies.back(), "--duration", "60000"};
        args.insert(args.end(), extra[size_t(i - 1)].begin(), extra[size_t(i - 1)].end());
        peers.push_back(startPeer(addReceiver(i), args));
    }
    std::string json = tempPath("sender.json");
    std::vector<std::string> args = syncArgs(3);
    args.insert(args.end(), {"--retries-until-drop", "8", "--allow", "10.9.0.2,10.9.0.3,10.9.0.4",
                             "--json", json, input});
    EXPECT_EQ(send(args), 0) << senderErr;
    std::vector<int> status;
    for (Proc& p : peers)
        status.push_back(finish(p, 30000));
    EXPECT_EQ(status[0], 0);
    EXPECT_TRUE(readFile(copies[0]) == readFile(input));
    EXPECT_NE(readFile(copies[1]).size(), readFile(input).size());
    // The silent one still takes what is multicast: its copy may be whole, but it never said so.
    EXPECT_TRUE(readFile(copies[3]).empty()) << "the refused receiver got data";

    std::string d = digest(json);
    EXPECT_TRUE(std::regex_search(d, RUN_ORDER)) << d;
    std::string size = std::to_string(readFile(input).size());
    EXPECT_TRUE(has(d, "summary 0 " + size + " True 3 1")) << d;
    EXPECT_TRUE(has(d, "end 0 ")) << d;
    EXPECT_TRUE(has(d, "start 0 multicast False 1456 eth0")) << d;
    EXPECT_TRUE(has(d, "transfer 0 3 min-receivers")) << d;
    EXPECT_TRUE(has(d, "refused 0 10.9.0.5 allow")) << d;
    EXPECT_TRUE(has(d, "receiver 0 10.9.0.5 None refused - allow")) << d;
    struct Row {
        const char* address;
        const char* drop;    // the drop event's why, or null
        const char* outcome; // in the summary
    } rows[] = {{"10.9.0.2", nullptr, "confirmed"},
                {"10.9.0.3", "left", "left"},
                {"10.9.0.4", "silent", "dropped"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.address);
        std::string slot = std::to_string(slotOf(row.address));
        ASSERT_NE(slot, "-1") << senderErr;
        std::string join = "join 0 " + std::string(row.address) + " " + slot;
        EXPECT_TRUE(has(d, join)) << d;
        EXPECT_TRUE(has(d, "receiver 0 " + std::string(row.address) + " " + slot + " " +
                               row.outcome + " - -"))
            << d;
        std::string drop = "drop 0 " + std::string(row.address) + " " + slot + " ";
        if (row.drop) {
            EXPECT_TRUE(has(d, drop + row.drop)) << d;
            EXPECT_LT(d.find(join), d.find(drop)) << d;
        } else {
            EXPECT_EQ(d.find(drop), std::string::npos) << d;
        }
    }
}

// Keyed: two real receivers confirm and verify their copies, a third with the key but outside
// --allow is refused and says so by its status.
TEST_F(JsonSender, KeyedRunVerifiedAndRefused) {
    std::string key = newKey();
    std::string input = makeInput(700'000, 42);
    for (int i = 1; i <= 3; i++)
        startReceive(addReceiver(i), {"--key", key, "--timeout", "30"});
    std::string json = tempPath("keyed.json");
    std::vector<std::string> args = syncArgs(2);
    args.insert(args.end(), {"--key", key, "--allow", "10.9.0.2,10.9.0.3", "--json", json, input});
    EXPECT_EQ(send(args), 0) << senderErr;
    EXPECT_EQ(rxs[2].status, 3) << rxs[2].err;
    rxs.pop_back();
    expectExactCopies(input);

    std::string d = digest(json);
    EXPECT_TRUE(std::regex_search(d, RUN_ORDER)) << d;
    EXPECT_TRUE(has(d, "start 0 multicast True 1412 eth0")) << d;
    EXPECT_TRUE(has(d, "summary 0 700000 True 2 2")) << d;
    EXPECT_TRUE(has(d, "refused 0 10.9.0.4 allow")) << d;
    EXPECT_TRUE(has(d, "receiver 0 10.9.0.4 None refused - allow")) << d;
    for (const char* address : {"10.9.0.2", "10.9.0.3"}) {
        std::string slot = std::to_string(slotOf(address));
        EXPECT_TRUE(has(d, "receiver 0 " + std::string(address) + " " + slot + " confirmed True -"))
            << d;
    }
}

// Daemon mode: every line carries its round; each of two rounds runs from its start to its
// summary, with the receiver's copy of each.
TEST_F(JsonSender, DaemonRoundsCarryTheirNumber) {
    std::string input = makeInput(300'000, 43);
    std::string out = tempPath("copy");
    Proc peer =
        startPeer(addReceiver(1), {"--transfers", "2", "--output", out, "--duration", "60000"});
    std::string json = tempPath("daemon.json");
    Proc s = startSender(
        {"--daemon-mode", "--nokbd", "--min-receivers", "1", "-H", "200", "--json", json, input});
    // The second summary is written whole and at once: bounded wait for it.
    for (int i = 0; i < 6000 && occurrences(readFile(json), "\"event\":\"summary\"") < 2; i++)
        usleep(10000);
    kill(s.pid, SIGTERM);
    finish(s, 5000);
    EXPECT_EQ(finish(peer, 30000), 0) << readFile(peer.err);
    EXPECT_TRUE(readFile(out) == readFile(input));
    EXPECT_TRUE(readFile(out + ".2") == readFile(input));

    ProgramResult r = runProgram({"/usr/bin/python3", "-c", R"(
import json, sys
objs = [json.loads(l) for l in open(sys.argv[1])]
assert all(isinstance(o.get('round'), int) for o in objs), [o for o in objs if 'round' not in o]
for n in (1, 2):
    mine = [o['event'] for o in objs if o['round'] == n]
    assert mine[0] == 'start' and mine[-1] == 'summary' and 'transfer' in mine, (n, mine)
    s = [o for o in objs if o['round'] == n and o['event'] == 'summary'][0]
    assert s['bytes'] == 300000 and s['receivers'][0]['outcome'] == 'confirmed', s
rounds = [o['round'] for o in objs]
assert rounds == sorted(rounds), rounds
print('ok')
)",
                                  json},
                                 30000);
    EXPECT_EQ(r.out, "ok\n") << r.err << readFile(json);
}

// Asynchronous with FEC: no return channel, so nobody confirms (null) and the announcements
// started the transfer; the start tells the FEC layout; the passive receiver's copy is whole.
TEST_F(JsonSender, AsynchronousWithFec) {
    std::string input = makeInput(500'000, 45);
    std::string copy = tempPath("copy");
    Proc peer =
        startPeer(addReceiver(1), {"--output", copy, "--duration", "60000", "--passive", "1"});
    std::string json = tempPath("async.json");
    sender = startSender({"--nokbd", "--async", "--fec", "8x4", "--autostart", "1", "-H", "300",
                          "--json", json, input});
    EXPECT_EQ(finish(sender, 90000), 0) << readFile(sender.err);
    finish(peer, 30000);
    EXPECT_TRUE(readFile(copy) == readFile(input));
    std::string d = digest(json);
    EXPECT_TRUE(std::regex_search(d, RUN_ORDER)) << d;
    EXPECT_TRUE(has(d, "transfer 0 0 autostart")) << d;
    EXPECT_TRUE(has(d, "summary 0 500000 True 0 None")) << d;
    ProgramResult r = runProgram({"/usr/bin/python3", "-c", R"(
import json, sys
start = json.loads(open(sys.argv[1]).readline())
print(start['async'], start['fec'])
)",
                                  json},
                                 30000);
    EXPECT_EQ(r.out, "True {'stripes': 8, 'redundancy': 4, 'stripe_size': 128}\n") << r.err;
}

// The same run with and without --json (here to standard output, which the sender does not use
// otherwise): the same standard error. The summary headline's time and rate and the progress
// line's counts differ from run to run, so those two lines are compared with their numbers
// masked; every other line must be byte-identical.
TEST_F(JsonSender, StandardErrorIsTheSameWithAndWithoutJson) {
    std::string input = makeInput(400'000, 44);
    std::string copy = tempPath("copy");
    auto run = [&](bool json) {
        Proc peer = startPeer(addReceiver(json ? 2 : 1), {"--output", copy, "--duration", "30000"});
        std::vector<std::string> args = syncArgs(1);
        if (json)
            args.insert(args.end(), {"--json", "-"});
        args.push_back(input);
        sender = startSender(args);
        EXPECT_EQ(finish(sender, 60000), 0);
        EXPECT_EQ(finish(peer, 30000), 0);
        EXPECT_TRUE(readFile(copy) == readFile(input));
        std::string err = readFile(sender.err);
        // The only address that differs is the receiver's own.
        err = std::regex_replace(err, std::regex("10\\.9\\.0\\.[23]"), "RECEIVER");
        err = std::regex_replace(err, std::regex("bytes=[^\n]*\n"), "bytes=...\n");
        err = std::regex_replace(err, std::regex("bytes in [0-9.]+ s, [0-9.]+ Mbit/s"),
                                 "bytes in ...");
        return err;
    };
    std::string without = run(false);
    std::string with = run(true);
    EXPECT_EQ(with, without);
    EXPECT_NE(without.find("Summary: 400000 bytes in ...; 1 of 1 receivers confirmed\n"),
              std::string::npos)
        << without;
    std::string d = digest(sender.out);
    EXPECT_TRUE(std::regex_search(d, RUN_ORDER)) << d;
}
