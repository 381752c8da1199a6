// The JSON Lines emitter: hostile strings decoded back by a real JSON parser, the line frame, and
// a stream whose reader is slow, gone or out of space.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "log/log.h"
#include "support/capture.h"
#include "support/lab.h"

// Python parses every line; stdout holds one result line per JSON line, or the error.
static ProgramResult runPython(const std::string& program, const std::vector<std::string>& args) {
    // With -c, Python sets sys.argv[0] to "-c", so the first entry of args is sys.argv[1] in the
    // program.
    std::vector<std::string> argv = {"/usr/bin/python3", "-c", program};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProgram(argv, 30000);
}

static std::string toHex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // The unsigned type matters: a plain char may be signed, and 0xe9 would then shift to a
    // negative index. Here it gives e9, from digits[14] and then digits[9].
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Each case becomes one JSON line in one file and one line of hex in another. Python turns the hex
// back into raw bytes, decodes them itself and compares. name_hex must be present exactly when the
// bytes are not valid UTF-8, and must then give back the same bytes.
TEST(JsonEscape, HostileNamesDecodeAsUtf8WithReplacementAndExactHexTwin) {
    struct Case {
        const char* what;
        std::string bytes;
    };
    std::string everyControl;
    // The loop starts at 0, so the string begins with a NUL. Appending keeps it, where building
    // from a C string would stop there; with DEL the case has 33 bytes.
    for (int c = 0; c < 0x20; c++)
        everyControl += char(c);
    everyControl += '\x7f';
    // The NUL case passes its length, 6 + 1 + 5 = 12, because the conversion from a literal stops
    // at the first NUL.
    const Case cases[] = {
        {"empty", ""},
        {"quotes and backslashes", "a\"b\\c\\\"\\\\\"\""},
        {"newlines and tabs", "line1\nline2\r\n\tend"},
        {"every control byte and DEL", everyControl},
        {"a NUL inside", std::string("before\0after", 12)},
        {"two-byte", "caf\xc3\xa9"},
        {"three-byte and a real U+FFFD", "\xe2\x82\xac \xef\xbf\xbd"},
        {"four-byte", "\xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf"},
        {"lone continuation bytes", "a\x80\xbf z"},
        {"invalid lead bytes", "\xc0\xc1\xf5\xf8\xfc\xfe\xff"},
        {"overlong slash and NUL", "\xc0\xaf \xe0\x80\xaf \xf0\x80\x80\xaf \xc0\x80"},
        {"surrogates in UTF-8", "\xed\xa0\x80\xed\xbf\xbf \xed\xa0\xbd\xed\xb8\x80"},
        {"above U+10FFFF", "\xf4\x90\x80\x80"},
        {"truncated at the end", "ok\xe2\x82"},
        {"truncated before ASCII", "\xf0\x9f\x98x\xe2y"},
        {"Latin-1 path", "/srv/images/\xe9t\xe9.img"},
        {"mixed", "\"\\\n\x01\xff\xc3\xa9\xed\xa0\x80\xf0\x9f\x98\x80"},
    };
    std::string path = tempPath("hostile.json");
    JsonStream s{};
    ASSERT_EQ(jsonStreamOpen(&s, path.c_str()), 0);
    // The empty case adds a bare newline here. The Python side drops only the piece after the last
    // newline, so that blank row still stands for its case and the pairs stay aligned.
    std::string expected;
    for (const Case& c : cases) {
        JsonLine line;
        jsonBegin(&line, &s, "name");
        jsonAddBytes(&line, "name", c.bytes.data(), c.bytes.size());
        jsonAddString(&line, "what", c.what);
        jsonEmit(&s, &line);
        expected += toHex(c.bytes) + "\n";
    }
    jsonStreamClose(&s, 1000);
    std::string expectedPath = tempPath("hostile.hex");
    ASSERT_TRUE(writeFile(expectedPath, expected));
    // The oracle is Python's own decoder: U+FFFD for each maximal invalid subpart, as we write.
    ProgramResult r = runPython(R"(
import json, sys
want = [bytes.fromhex(h) for h in open(sys.argv[2]).read().split('\n')[:-1]]
lines = open(sys.argv[1], 'rb').read().split(b'\n')
assert lines[-1] == b'', 'the stream ends with a newline'
for raw, text in zip(want, lines[:-1]):
    text.decode('utf-8')  # the line itself is valid UTF-8
    o = json.loads(text)
    if o['name'] != raw.decode('utf-8', 'replace'):
        print('MISMATCH', o['what'], ascii(o['name'])); continue
    try:
        raw.decode('utf-8'); valid = True
    except UnicodeDecodeError:
        valid = False
    if valid != ('name_hex' not in o) or (not valid and bytes.fromhex(o['name_hex']) != raw):
        print('TWIN', o['what'], o.get('name_hex')); continue
    print('ok')
print(len(lines) - 1)
)",
                                {path, expectedPath});
    // Only an exception in Python, such as a failed assertion or bad JSON, changes the status. A
    // mismatch is printed and the loop goes on, so the output has to be compared too.
    ASSERT_EQ(r.status, 0) << r.err;
    std::string allOk;
    // zip stops at the shorter list, so a missing line would show as too few ok lines, and a
    // surplus one only in the line count printed last. With 17 cases the output is 17 times ok and
    // then 17.
    for (size_t i = 0; i < std::size(cases); i++)
        allOk += "ok\n";
    EXPECT_EQ(r.out, allOk + std::to_string(std::size(cases)) + "\n");
}

TEST(JsonLine, FrameVersionTimeRoundAndValuesOfEveryType) {
    std::string path = tempPath("frame.json");
    JsonStream s{};
    ASSERT_EQ(jsonStreamOpen(&s, path.c_str()), 0);
    JsonLine line;
    jsonBegin(&line, &s, "first");
    jsonAddInt(&line, "negative", -9223372036854775807LL - 1);
    jsonAddUnsigned(&line, "big", 18446744073709551615ULL);
    jsonAddDouble(&line, "rate", 0.1);
    jsonAddDouble(&line, "infinite", 1.0 / 0.0);
    jsonAddBool(&line, "yes", true);
    jsonAddNull(&line, "nothing");
    jsonAddString(&line, "absent", nullptr);
    jsonOpenArray(&line, "receivers");
    jsonOpenObject(&line, nullptr);
    jsonAddString(&line, "address", "10.0.0.2");
    jsonOpenArray(&line, "empty");
    // Each jsonClose ends the innermost open level: this one the array "empty", the next the
    // object around it, so the 7 below lands in receivers.
    jsonClose(&line);
    jsonClose(&line);
    jsonAddInt(&line, nullptr, 7);
    jsonAddString(&line, "ignored key", "in an array");
    jsonClose(&line);
    jsonOpenObject(&line, "left open");
    jsonAddBool(&line, "closed by emit", false);
    jsonEmit(&s, &line);
    s.round = 3;
    // The same JsonLine is used again, so jsonBegin has to drop what the first event left in it.
    // The version belongs to the first line of a stream only.
    jsonBegin(&line, &s, "second");
    jsonEmit(&s, &line);
    jsonStreamClose(&s, 1000);
    ProgramResult r = runPython(R"(
import json, re, sys
a, b = [json.loads(l) for l in open(sys.argv[1])]
stamp = re.compile(r'^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$')
assert list(a)[:3] == ['version', 'event', 'time'] and a['version'] == 1, a
assert list(b)[:3] == ['event', 'time', 'round'] and b['round'] == 3, b
assert 'round' not in a and 'version' not in b
assert stamp.match(a['time']) and stamp.match(b['time']), (a['time'], b['time'])
assert a['negative'] == -2**63 and a['big'] == 2**64 - 1 and a['rate'] == 0.1, a
assert a['infinite'] is None and a['yes'] is True and a['nothing'] is None and a['absent'] is None
assert a['receivers'] == [{'address': '10.0.0.2', 'empty': []}, 7, 'in an array'], a
assert a['left open'] == {'closed by emit': False}, a
print('ok')
)",
                                {path});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "ok\n");
}

// The time stamp is UTC: checked against Python's reading of the same moment.
TEST(JsonLine, TimeIsUtcNow) {
    std::string path = tempPath("time.json");
    JsonStream s{};
    ASSERT_EQ(jsonStreamOpen(&s, path.c_str()), 0);
    JsonLine line;
    jsonBegin(&line, &s, "now");
    jsonEmit(&s, &line);
    jsonStreamClose(&s, 1000);
    // A stamp in local time would be off by the zone's offset, for one hour 3600 seconds, and miss
    // the window of 60.
    ProgramResult r = runPython(R"(
import json, sys, datetime
t = json.loads(open(sys.argv[1]).read())['time']
then = datetime.datetime.strptime(t, '%Y-%m-%dT%H:%M:%S.%fZ').replace(tzinfo=datetime.timezone.utc)
age = (datetime.datetime.now(datetime.timezone.utc) - then).total_seconds()
print('ok' if -1 < age < 60 else 'age %f' % age)
)",
                                {path});
    EXPECT_EQ(r.out, "ok\n") << r.err;
}

struct FailureCase {
    const char* what;
    const char* message; // the one line on standard error
};

// Emits lines until the stream stops or count is reached; returns the lines tried.
static int emitMany(JsonStream* s, int count) {
    // The line on which the stream stops is still counted, since jsonActive is asked only before
    // the next one.
    int i = 0;
    for (; i < count && jsonActive(s); i++) {
        JsonLine line;
        jsonBegin(&line, s, "progress");
        jsonAddString(&line, "padding", std::string(200, 'x').c_str());
        jsonEmit(s, &line);
    }
    return i;
}

TEST(JsonStream, FullDiskClosedPipeAndSlowReaderStopOnceWithoutBlocking) {
    // A full disk.
    {
        JsonStream s{};
        // /dev/full opens normally and fails every write with ENOSPC, so the error comes up while
        // emitting and not here.
        ASSERT_EQ(jsonStreamOpen(&s, "/dev/full"), 0);
        std::string err = captureStderr([&] { emitMany(&s, 10); });
        EXPECT_EQ(err,
                  "JSON status: /dev/full: No space left on device; no more JSON is written\n");
        EXPECT_FALSE(jsonActive(&s));
        jsonStreamClose(&s, 1000);
    }
    // A reader that went away: EPIPE, and the process lives on (no SIGPIPE).
    {
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        close(p[0]);
        // Opening through /proc makes a new open file description, so flags set on the stream's
        // descriptor do not touch p[1]. The pipe is anonymous: Linux lets it be opened for writing
        // with no reader, unlike the named FIFO in the last test.
        std::string fifo = "/proc/self/fd/" + std::to_string(p[1]);
        JsonStream s{};
        ASSERT_EQ(jsonStreamOpen(&s, fifo.c_str()), 0);
        close(p[1]);
        std::string err = captureStderr([&] { emitMany(&s, 10); });
        EXPECT_EQ(err, "JSON status: " + fifo + ": Broken pipe; no more JSON is written\n");
        jsonStreamClose(&s, 1000);
    }
    // A reader that never reads: the emitter goes on until its backlog passes the limit, then
    // stops; no write waited (a blocked write would hang this test at the pipe's 64 KiB).
    {
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        std::string fifo = "/proc/self/fd/" + std::to_string(p[1]);
        JsonStream s{};
        ASSERT_EQ(jsonStreamOpen(&s, fifo.c_str()), 0);
        int64_t started = monotonicMs();
        int tried = 0;
        std::string err = captureStderr([&] { tried = emitMany(&s, 100000); });
        EXPECT_EQ(err,
                  "JSON status: " + fifo + ": the reader fell behind; no more JSON is written\n");
        EXPECT_GT(size_t(tried) * 200, JSON_PENDING_LIMIT / 2);
        EXPECT_LT(tried, 100000);
        EXPECT_LT(monotonicMs() - started, 20000);
        // What the pipe took is whole lines from the start of the stream.
        jsonStreamClose(&s, 0);
        // Twelve bytes are read, the length of {"version":1, so the zeros left in head end the
        // string.
        char head[16] = {};
        ASSERT_GT(read(p[0], head, 12), 0);
        EXPECT_STREQ(head, "{\"version\":1");
        close(p[0]);
        close(p[1]);
    }
}

TEST(JsonStream, CloseWaitsBoundedForASlowReaderToTakeTheBacklog) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    std::string fifo = "/proc/self/fd/" + std::to_string(p[1]);
    JsonStream s{};
    ASSERT_EQ(jsonStreamOpen(&s, fifo.c_str()), 0);
    // From here s.fd is the only writer in this process; with p[1] still open the reader would
    // never see the end.
    close(p[1]);
    int tried = emitMany(&s, 1000); // ~200 KiB: more than the pipe holds
    ASSERT_EQ(tried, 1000);
    // The child starts only after all lines are emitted, so what the pipe could not hold is still
    // pending when jsonStreamClose runs.
    pid_t reader = fork();
    if (reader == 0) {
        close(s.fd); // else this reader holds a writer open and never meets the end
        alarm(30);
        usleep(200000);
        char buf[4096];
        size_t total = 0, newlines = 0;
        ssize_t n;
        while ((n = read(p[0], buf, sizeof buf)) > 0) {
            total += size_t(n);
            for (ssize_t i = 0; i < n; i++)
                newlines += buf[i] == '\n';
        }
        // _exit skips the exit handlers and stdio buffers inherited from the test process, which
        // would otherwise run or be written twice.
        _exit(newlines == 1000 ? 0 : 1);
    }
    // The child must be the only reader: if it died while this end stayed open, the writer would
    // see a full pipe and not a broken one.
    close(p[0]);
    std::string err = captureStderr([&] { jsonStreamClose(&s, 20000); });
    EXPECT_EQ(err, "");
    int status = 0;
    ASSERT_EQ(waitpid(reader, &status, 0), reader);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the reader got every line";
}

TEST(JsonStream, OffStreamWritesNothingAndFifoWithoutReaderIsRefused) {
    JsonStream off{};
    EXPECT_FALSE(jsonActive(&off));
    JsonLine line;
    jsonBegin(&line, &off, "nothing");
    jsonEmit(&off, &line);
    jsonStreamClose(&off, 0);
    std::string fifo = tempPath("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    JsonStream s{};
    // Opening a FIFO for writing without blocking fails with ENXIO while nobody reads it; a
    // blocking open would wait for a reader.
    EXPECT_EQ(jsonStreamOpen(&s, fifo.c_str()), -1);
    EXPECT_EQ(errno, ENXIO);
    unlink(fifo.c_str());
}
