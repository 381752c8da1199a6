// brolvane-receive --json: the status stream of real transfers, read back by Python's JSON parser;
// the result agrees with the exit status and the copy, and hostile output names come back whole.
#include <signal.h>
#include <sys/stat.h>

#include <map>

#include "e2e/receivers.h"

// Python reads the stream strictly (UTF-8, no NaN or Infinity, one object a line, the version on
// the first) and prints each object flattened, one line each: "key=value" separated by a tab,
// nested keys joined by '.', a string as "hex:" and its exact bytes (from its "_hex" twin when
// it has one), null as "null", anything else as JSON. Its last line is "sha256=" and the
// SHA-256 of the file given as the second argument.
static const char CHECKER[] = R"(
import hashlib, json, sys
def bad(c): raise ValueError('not JSON: ' + c)
text = open(sys.argv[1], 'rb').read().decode('utf-8')
assert text.endswith('\n'), 'the last line is not ended'
def flat(prefix, o, out):
    for k, v in o.items():
        if k.endswith('_hex') and k[:-4] in o:
            continue
        if isinstance(v, dict):
            flat(prefix + k + '.', v, out)
        elif isinstance(v, str):
            raw = bytes.fromhex(o[k + '_hex']) if k + '_hex' in o else v.encode('utf-8')
            out.append(prefix + k + '=hex:' + raw.hex())
        elif v is None:
            out.append(prefix + k + '=null')
        else:
            out.append(prefix + k + '=' + json.dumps(v))
for i, line in enumerate(text.split('\n')[:-1]):
    o = json.loads(line, parse_constant=bad)
    assert isinstance(o, dict), 'not an object: ' + line
    assert (o.get('version') == 1) == (i == 0), 'version on line %d' % i
    out = []
    flat('', o, out)
    print('\t'.join(out))
print('sha256=' + hashlib.sha256(open(sys.argv[2], 'rb').read()).hexdigest())
)";

static std::string hexOf(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

using Event = std::map<std::string, std::string>;

struct Stream {
    std::vector<Event> events;
    std::string copySha256; // of the copy, by Python
    std::string error;      // what Python said when the stream did not parse
};

static Stream readStream(const std::string& jsonPath, const std::string& copyPath) {
    ProgramResult p = runProgram({"/usr/bin/python3", "-c", CHECKER, jsonPath, copyPath}, 30000);
    Stream s;
    if (p.status != 0) {
        s.error = p.err + "\n" + readFile(jsonPath);
        return s;
    }
    size_t pos = 0;
    while (pos < p.out.size()) {
        size_t end = p.out.find('\n', pos);
        std::string line = p.out.substr(pos, end - pos);
        pos = end == std::string::npos ? p.out.size() : end + 1;
        if (line.rfind("sha256=", 0) == 0) {
            s.copySha256 = line.substr(7);
            continue;
        }
        Event e;
        for (size_t at = 0; at <= line.size();) {
            size_t tab = line.find('\t', at);
            std::string field = line.substr(at, tab - at);
            size_t eq = field.find('=');
            e[field.substr(0, eq)] = field.substr(eq + 1);
            at = tab == std::string::npos ? line.size() + 1 : tab + 1;
        }
        s.events.push_back(e);
    }
    return s;
}

static std::string str(const std::string& text) {
    return "hex:" + hexOf(text);
}

// The events of one transfer, in order.
static std::vector<Event> ofTransfer(const Stream& s, int transfer) {
    std::vector<Event> list;
    for (const Event& e : s.events)
        if (e.count("transfer") && e.at("transfer") == std::to_string(transfer))
            list.push_back(e);
    return list;
}

static std::string eventNames(const std::vector<Event>& events) {
    std::string names;
    for (const Event& e : events)
        names += (e.count("event") ? e.at("event") : "?") + " ";
    return names;
}

// A whole transfer's events: the sender, the admission, progress that grows, then the result,
// which matches the copy.
static void expectWholeTransfer(const std::vector<Event>& ev, const std::string& copySha256,
                                size_t size, bool keyed) {
    ASSERT_GE(ev.size(), 4u) << eventNames(ev);
    EXPECT_EQ(ev[0].at("event"), str("sender"));
    EXPECT_EQ(ev[0].at("address"), str("10.9.0.1"));
    EXPECT_EQ(ev[0].at("keyed"), keyed ? "true" : "false");
    EXPECT_EQ(ev[1].at("event"), str("joined"));
    EXPECT_EQ(ev[1].at("slot"), "0");
    // Keyed blocks are smaller by the envelope.
    EXPECT_EQ(ev[1].at("block_size"), keyed ? "1412" : "1456");
    EXPECT_EQ(ev[1].at("length"), keyed ? std::to_string(size) : "null");
    uint64_t last = 0;
    for (size_t i = 2; i + 1 < ev.size(); i++) {
        EXPECT_EQ(ev[i].at("event"), str("progress")) << eventNames(ev);
        uint64_t bytes = strtoull(ev[i].at("bytes").c_str(), nullptr, 10);
        EXPECT_GE(bytes, last);
        EXPECT_LE(bytes, size);
        last = bytes;
        EXPECT_EQ(ev[i].count("percent"), keyed ? 1u : 0u);
    }
    const Event& result = ev.back();
    EXPECT_EQ(result.at("event"), str("result"));
    EXPECT_EQ(result.at("status"), "0");
    EXPECT_EQ(result.at("status_name"), str("complete"));
    EXPECT_EQ(result.at("bytes"), std::to_string(size));
    EXPECT_EQ(result.at("sha256"), str(copySha256));
    EXPECT_EQ(result.count("verified"), keyed ? 1u : 0u);
    if (keyed) {
        EXPECT_EQ(result.at("verified"), "true");
    }
    EXPECT_EQ(result.count("reason"), 0u);
    EXPECT_EQ(result.at("output.kind"), str("file"));
}

class JsonReceiver : public ReceiverLabTest {};

// Plain and keyed, to a JSON file and (keyed) to standard output beside a file copy.
TEST_F(JsonReceiver, WholeTransfersMatchTheirCopies) {
    struct Case {
        const char* name;
        bool keyed, toStdout;
    };
    for (const Case& c : {Case{"plain", false, false}, Case{"keyed, --json=-", true, true}}) {
        SCOPED_TRACE(c.name);
        resetLab();
        rxs.clear();
        size_t size = 3'000'000;
        std::string input = makeInput(size, 81);
        std::string json = tempPath("rx.json");
        std::vector<std::string> both;
        if (c.keyed)
            both = {"--key", newKey()};
        std::vector<std::string> rargs = {"--timeout", "30", "--sha256"};
        rargs.push_back(c.toStdout ? "--json=-" : "--json=" + json);
        rargs.insert(rargs.end(), both.begin(), both.end());
        Rx& rx = startReceive(addReceiver(1), rargs);
        if (c.toStdout)
            json = rx.proc.out;
        std::vector<std::string> args = syncArgs(1);
        args.insert(args.end(), both.begin(), both.end());
        args.push_back(input);
        EXPECT_EQ(send(args), 0) << senderErr;
        expectExactCopies(input);
        Stream s = readStream(json, rxs[0].copy);
        ASSERT_EQ(s.error, "");
        std::vector<Event> ev = ofTransfer(s, 1);
        EXPECT_EQ(ev.size(), s.events.size());
        expectWholeTransfer(ev, s.copySha256, size, c.keyed);
        EXPECT_EQ(ev.back().at("status"), std::to_string(rxs[0].status));
        EXPECT_EQ(ev.back().at("output.path"), str(rxs[0].copy));
    }
}

// A transfer that never began ends with a result that says why, and the exit status.
TEST_F(JsonReceiver, NoSenderGivesTheReason) {
    std::string json = tempPath("rx.json");
    Rx& rx = startReceive(addReceiver(1), {"--timeout", "1", "--json", json});
    rx.status = finish(rx.proc, 30000);
    EXPECT_EQ(rx.status, 4) << readFile(rx.proc.err);
    Stream s = readStream(json, json);
    ASSERT_EQ(s.error, "");
    ASSERT_EQ(s.events.size(), 1u) << readFile(json);
    const Event& result = s.events[0];
    EXPECT_EQ(result.at("event"), str("result"));
    EXPECT_EQ(result.at("status"), "4");
    EXPECT_EQ(result.at("status_name"), str("incomplete"));
    EXPECT_EQ(result.count("sha256"), 0u);
    EXPECT_EQ(result.count("verified"), 0u);
    ASSERT_EQ(result.count("reason"), 1u);
    // The reason is the operator's own line, without the program's name.
    std::string err = readFile(rx.proc.err);
    std::string reasonHex = result.at("reason").substr(4);
    std::string reason;
    for (size_t i = 0; i + 1 < reasonHex.size(); i += 2)
        reason += char(strtol(reasonHex.substr(i, 2).c_str(), nullptr, 16));
    EXPECT_NE(err.find("brolvane-receive: " + reason + "\n"), std::string::npos) << reason << "\n"
                                                                                 << err;
}

// Quotes, a backslash, a newline, control bytes, valid and invalid UTF-8 in the output's name:
// the JSON stays valid and gives the name back byte for byte (through its hex twin where JSON
// strings cannot carry it).
TEST_F(JsonReceiver, HostileOutputNameComesBackWhole) {
    std::string input = makeInput(200'000, 82);
    std::string dir = tempPath("dir");
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    struct Case {
        const char* what;
        std::string name;
    };
    std::vector<Case> cases = {
        {"quotes, backslash, newline, tab", std::string("a\"b\\c\nd\te'f")},
        {"control bytes, DEL, UTF-8", std::string("\x01\x1f\x7f-\xc3\xa9-\xe2\x82\xac")},
        {"invalid UTF-8", std::string("\xff\xfe-\xc3-\xed\xa0\x80-end")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        resetLab();
        rxs.clear();
        std::string copy = dir + "/" + c.name;
        std::string json = tempPath("rx.json");
        startReceive(addReceiver(1), {"--timeout", "30", "--json", json, "--file", copy});
        std::vector<std::string> args = syncArgs(1);
        args.push_back(input);
        EXPECT_EQ(send(args), 0) << senderErr;
        expectExactCopies(input);
        Stream s = readStream(json, copy);
        ASSERT_EQ(s.error, "");
        ASSERT_FALSE(s.events.empty());
        EXPECT_EQ(s.events.back().at("output.path"), str(copy));
        unlink(copy.c_str());
    }
    rmdir(dir.c_str());
}

// --loop: each transfer has its own events under its own number, each ended by its result.
TEST_F(JsonReceiver, LoopNumbersEachTransfer) {
    std::string json = tempPath("rx.json");
    std::string pattern = tempPath("loop") + "-%n";
    Rx& rx = startReceive(addReceiver(1), {"--timeout", "30", "--loop", "--sha256", "--json", json,
                                           "--file", pattern});
    pid_t receiver = rx.proc.pid;
    std::vector<std::string> inputs = {makeInput(500'000, 83), makeInput(700'000, 84)};
    for (const std::string& input : inputs) {
        std::vector<std::string> args = syncArgs(1);
        args.push_back(input);
        sender = startSender(args);
        EXPECT_EQ(finish(sender, 90000), 0) << readFile(sender.err);
    }
    kill(receiver, SIGTERM);
    finish(rxs[0].proc, 30000);
    for (int n = 1; n <= 2; n++) {
        SCOPED_TRACE(n);
        std::string copy = pattern.substr(0, pattern.size() - 2) + std::to_string(n);
        ASSERT_TRUE(readFile(copy) == readFile(inputs[size_t(n - 1)]));
        Stream s = readStream(json, copy);
        ASSERT_EQ(s.error, "");
        std::vector<Event> ev = ofTransfer(s, n);
        expectWholeTransfer(ev, s.copySha256, readFile(copy).size(), false);
        if (!ev.empty()) {
            EXPECT_EQ(ev.back().at("output.path"), str(copy));
        }
    }
}
