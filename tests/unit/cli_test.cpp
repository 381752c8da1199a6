#include <getopt.h>
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cli/cli.h"
#include "governor/governor_internal.h"
#include "log/log.h"
#include "support/capture.h"
#include "support/lab.h"

static int parseInto(CommandLine* cl, std::vector<std::string>* args) {
    std::vector<char*> argv;
    for (std::string& a : *args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    initCommandLine(cl);
    return parseCommandLine(cl, int(args->size()), argv.data());
}

// Parses args in-process: parseCommandLine's result, the captured standard error, and the records,
// released at the end. The argument texts live as long as the records, which point into them
// (--interface); neither is copied.
struct Parsed {
    Parsed(std::vector<std::string> words, const char* argv0) : args(std::move(words)) {
        args.insert(args.begin(), argv0);
        err = captureStderr([&] { result = parseInto(&cl, &args); });
    }
    Parsed(const Parsed&) = delete;
    ~Parsed() { releaseCommandLine(&cl); }
    std::vector<std::string> args;
    CommandLine cl;
    int result = 0;
    std::string err;
};

static Parsed parse(std::vector<std::string> words, const char* argv0 = "brolvane") {
    return Parsed(std::move(words), argv0);
}

// For death tests: parses with standard error left in place.
static void parseToTheEnd(std::vector<std::string> args) {
    args.insert(args.begin(), "brolvane");
    CommandLine cl;
    parseInto(&cl, &args);
    releaseCommandLine(&cl);
}

static std::string str(const char* s) {
    return s ? s : "(none)";
}

TEST(CommandLine, StartupValues) {
    Parsed p = parse({});
    const SenderConfig& c = p.cl.config;
    EXPECT_EQ(p.result, 0);
    EXPECT_EQ(p.err, "");
    EXPECT_EQ(c.portBase, 9000);
    EXPECT_EQ(c.blockSize, 1456);
    EXPECT_EQ(c.sliceSize, 16);
    EXPECT_EQ(c.ttl, 1);
    EXPECT_EQ(c.minSliceSize, 16);
    EXPECT_EQ(c.defaultSliceSize, 0);
    EXPECT_EQ(c.maxSliceSize, 1024);
    EXPECT_EQ(c.retriesUntilDrop, 200);
    EXPECT_EQ(c.rehelloOffset, 50);
    EXPECT_EQ(c.rexmitHelloInterval, 0);
    EXPECT_EQ(c.flags, 0u);
    EXPECT_EQ(p.cl.stats.statPeriod, 500000);
    EXPECT_EQ(p.cl.stats.printUncompressedPos, -1);
    EXPECT_EQ(p.cl.source.fileName, nullptr);
    EXPECT_EQ(p.cl.daemonMode, 0);
}

// The values an option sets, one accessor per field, so that a row of a table names the field
// it checks: numbers (flags and addresses too) and texts.
using NumberField = int64_t (*)(const CommandLine&);
using TextField = std::string (*)(const CommandLine&);
struct Field {
    static int64_t uncompressedPos(const CommandLine& c) { return c.stats.printUncompressedPos; }
    static int64_t blockSize(const CommandLine& c) { return c.config.blockSize; }
    static int64_t portBase(const CommandLine& c) { return c.config.portBase; }
    static int64_t ttl(const CommandLine& c) { return c.config.ttl; }
    static int64_t fecStripes(const CommandLine& c) { return c.config.fec_stripes; }
    static int64_t defaultSlice(const CommandLine& c) { return c.config.defaultSliceSize; }
    static int64_t maxSlice(const CommandLine& c) { return c.config.maxSliceSize; }
    static int64_t minSlice(const CommandLine& c) { return c.config.minSliceSize; }
    static int64_t flags(const CommandLine& c) { return c.config.flags; }
    static int64_t helloMs(const CommandLine& c) { return c.config.rexmitHelloInterval; }
    static int64_t sendbuf(const CommandLine& c) { return c.config.sendbuf; }
    static int64_t rehelloOffset(const CommandLine& c) { return c.config.rehelloOffset; }
    static int64_t statPeriod(const CommandLine& c) { return c.stats.statPeriod; }
    static int64_t maxWait(const CommandLine& c) { return c.config.maxWait; }
    static int64_t minReceivers(const CommandLine& c) { return c.config.minReceivers; }
    static int64_t dataAddress(const CommandLine& c) {
        return c.config.dataMcastAddress.sin_addr.s_addr;
    }
    static std::string fileName(const CommandLine& c) { return str(c.source.fileName); }
    static std::string rendezvous(const CommandLine& c) { return str(c.config.mcastRdvAddress); }
};

// The arguments as the trace of a row.
static std::string joined(const std::vector<std::string>& args) {
    std::string text;
    for (const std::string& a : args)
        text += a + " ";
    return text;
}

// Each row parses to the end (result 0) and sets one field; where `err` is given, that is all
// the parse printed.
TEST(CommandLine, ValuesShortAndLong) {
    struct NumberRow {
        std::vector<std::string> args;
        NumberField field;
        int64_t expected;
        const char* err = nullptr;
    };
    const char* fec8x8 = "stripes=8 redund=8 stripesize=128\n";
    const NumberRow numbers[] = {
        {{"-b", "1459"}, Field::blockSize, 1456},
        {{"--blocksize", "0x400"}, Field::blockSize, 1024},
        {{"--blocksize=010"}, Field::blockSize, 8},
        {{"-P", "7000", "--portbase", "7100"}, Field::portBase, 7100},
        {{"--port", "12x"}, Field::portBase, 12},
        {{"--portbase", "1", "-P", "65534"}, Field::portBase, 65534, ""},
        {{"--ttl", "abc"}, Field::ttl, 0},
        {{"--fec", "4x2/64"}, Field::fecStripes, 4, "stripes=4 redund=2 stripesize=64\n"},
        {{"--fec", "1024x0/1"}, Field::fecStripes, 1024, "stripes=1024 redund=0 stripesize=1\n"},
        {{"--default-slice-size", "2000"}, Field::defaultSlice, 1024},
        {{"--slice-size", "3"}, Field::defaultSlice, 16},
        {{"--max-slice-size", "8"}, Field::maxSlice, 16},
        {{"--min-slice-size", "0"}, Field::minSlice, 1},
        {{"-c", "-d"}, Field::flags, CFG_HALF_DUPLEX | CFG_FULL_DUPLEX},
        {{"--full-duplex", "--half-duplex"}, Field::flags, CFG_HALF_DUPLEX},
        {{"--async", "--fec", "8x8", "-H", "500"}, Field::helloMs, 500, fec8x8},
        {{"--autostart", "3"}, Field::helloMs, 1000},
        {{"-a", "-k", "-S", "1", "--fec", "8x8"}, Field::helloMs, 1000},
        {{"-H", "0", "--rexmit-hello-interval", "2147483647"}, Field::helloMs, 2147483647},
        {{"-s", "64k"}, Field::sendbuf, 65536},
        {{"--sendbuf", "2M"}, Field::sendbuf, 2 * 1024 * 1024},
        {{"--sendbuf", "2047M"}, Field::sendbuf, 2047 * 1024 * 1024},
        {{"-s", "2097151k"}, Field::sendbuf, 2147482624},
        {{"--rehello-offset", "30"}, Field::rehelloOffset, 30},
        {{"-Y", "31"}, Field::rehelloOffset, 31},
        {{"--stat-period", "250"}, Field::statPeriod, 250000},
        {{"--statistics-period", "2"}, Field::statPeriod, 2000},
        {{"-z", "2147483"}, Field::statPeriod, 2147483000},
        {{"-z", "0"}, Field::statPeriod, 0},
        {{"--mcast_data_address", "255.255.255.255"}, Field::dataAddress, 0xffffffff},
    };
    for (const NumberRow& c : numbers) {
        SCOPED_TRACE(joined(c.args));
        Parsed p = parse(c.args);
        EXPECT_EQ(p.result, 0);
        EXPECT_EQ(c.field(p.cl), c.expected);
        if (c.err) {
            EXPECT_EQ(p.err, c.err);
        }
    }
    struct TextRow {
        std::vector<std::string> args;
        TextField field;
        const char* expected;
        const char* err = nullptr;
    };
    const char* extraFirst = "Extra argument \"first\" ignored\n";
    const char* extraSecond = "Extra argument \"second\" ignored\n";
    const TextRow texts[] = {
        {{"--mcast-all-address", "239.9.9.9"}, Field::rendezvous, "239.9.9.9"},
        {{"in.img", "second", "third"}, Field::fileName, "in.img", extraSecond},
        {{"first", "--file", "f.img", "second"}, Field::fileName, "f.img", extraFirst},
    };
    for (const TextRow& c : texts) {
        SCOPED_TRACE(joined(c.args));
        Parsed p = parse(c.args);
        EXPECT_EQ(p.result, 0);
        EXPECT_EQ(c.field(p.cl), c.expected);
        if (c.err) {
            EXPECT_EQ(p.err, c.err);
        }
    }
}

// The options that set several values at once, and the parses that end in a refusal.
TEST(CommandLine, ValuesSetTogether) {
    const std::string asyncWithoutFec = "Warning: Async mode but no forward error correction\n"
                                        "Transmission may fail due to packet loss\n"
                                        "Add \"--fec 8x8\" to commandline\n";
    {
        Parsed p = parse({"-F", "8x8"});
        EXPECT_EQ(p.cl.config.fec_stripes, 8);
        EXPECT_EQ(p.cl.config.fec_redundancy, 8);
        EXPECT_EQ(p.cl.config.fec_stripesize, 128);
        EXPECT_TRUE(p.cl.config.flags & CFG_FEC);
        EXPECT_EQ(p.err, "stripes=8 redund=8 stripesize=128\n");
    }
    {
        Parsed p = parse({"--fec", "4"});
        EXPECT_EQ(p.cl.config.fec_stripes, 8);
        EXPECT_EQ(p.cl.config.fec_redundancy, 4);
    }
    {
        Parsed p = parse({"-a"});
        EXPECT_EQ(p.cl.config.flags, CFG_ASYNC | CFG_FULL_DUPLEX);
        EXPECT_EQ(p.cl.config.rexmitHelloInterval, 1000);
        EXPECT_EQ(p.err, asyncWithoutFec);
    }
    // Asynchronous mode without keyboard can start by announcements or give up by time-out; the
    // warnings stay where they were.
    {
        Parsed p = parse({"--async", "--nokbd", "--start-timeout", "5"});
        EXPECT_EQ(p.result, 0);
        EXPECT_EQ(p.err, asyncWithoutFec);
    }
    {
        Parsed p = parse({"--async", "--pointopoint", "-m", "239.1.2.3"});
        EXPECT_EQ(p.result, 0);
        EXPECT_FALSE(p.cl.config.flags & CFG_POINT_TO_POINT);
    }
    {
        Parsed p = parse({"--async", "--point-to-point"});
        EXPECT_EQ(p.result, -1);
        EXPECT_EQ(p.err,
                  "Pointopoint supplied together with async, but no dataMcastAddress (-m)\n");
    }
    {
        Parsed p = parse({"-x", "0", "--bw-period", "5"});
        EXPECT_EQ(p.cl.stats.printUncompressedPos, 0);
        EXPECT_EQ(p.cl.stats.bwPeriod, 5);
    }
    {
        Parsed p = parse({"-C", "2", "--min-clients", "3", "-w", "4", "-W", "5", "-T", "6",
                          "--retriesUntilDrop", "7"});
        const SenderConfig& c = p.cl.config;
        EXPECT_EQ(c.minReceivers, 3);
        EXPECT_EQ(c.minWait, 4);
        EXPECT_EQ(c.maxWait, 5);
        EXPECT_EQ(c.startTimeout, 6);
        EXPECT_EQ(c.retriesUntilDrop, 7);
    }
    {
        Parsed p = parse({"-B", "-k", "-Z", "-2", "-D", "-i", "eth3"});
        EXPECT_EQ(p.cl.config.flags,
                  CFG_BROADCAST | CFG_NO_KEYBOARD | CFG_STREAMING | CFG_NO_POINT_TO_POINT);
        EXPECT_EQ(p.cl.daemonMode, 1);
        EXPECT_EQ(str(p.cl.interfaceName), "eth3");
    }
    {
        Parsed p = parse({"--pipe", "gzip -c", "-f", "a", "-f", "b"});
        EXPECT_EQ(str(p.cl.source.pipeCommand), "gzip -c");
        EXPECT_EQ(str(p.cl.source.fileName), "b");
    }
    {
        Parsed p = parse({"--max-bitrate", "10M", "--autorate", "-r", "500k"});
        const SenderConfig& c = p.cl.config;
        ASSERT_EQ(c.governorCount, 3);
        EXPECT_EQ(c.governorOps[0], &maxBitrateGovernor);
        EXPECT_EQ(c.governorOps[1], &autorateGovernor);
        EXPECT_EQ(static_cast<MaxBitrateState*>(c.governorInstances[0])->bitrate, 10000000);
        EXPECT_EQ(static_cast<MaxBitrateState*>(c.governorInstances[2])->bitrate, 500000);
    }
}

// A row of loose numbers: the arguments, the field and the value it is read as, and the report.
struct LooseRow {
    std::vector<std::string> args;
    NumberField field;
    int64_t value;
    std::string err;
};
static LooseRow loose(std::vector<std::string> args, NumberField field, int64_t value,
                      std::string err) {
    return {std::move(args), field, value, std::move(err)};
}

// Numbers are still read as before (text that is not a number is 0, trailing characters are
// ignored), but the operator is told, under the long name written or the one of a short option.
TEST(CommandLine, LooseNumbersAreReadAsBeforeAndReported) {
    const LooseRow cases[] = {
        loose({"--max-wait", "5m"}, Field::maxWait, 5,
              "--max-wait 5m: read as 5 (trailing 'm' ignored)\n"),
        loose({"--max-w", "5min"}, Field::maxWait, 5,
              "--max-wait 5min: read as 5 (trailing 'min' ignored)\n"),
        loose({"-x", "4294967301"}, Field::uncompressedPos, 5,
              "--print-uncompressed-position 4294967301: out of range, read as 5\n"),
        loose({"--min-receivers", "three"}, Field::minReceivers, 0,
              "--min-receivers three: not a number, read as 0\n"),
        loose({"-C", "three"}, Field::minReceivers, 0,
              "--min-receivers three: not a number, read as 0\n"),
        loose({"--min-clients=2x"}, Field::minReceivers, 2,
              "--min-clients 2x: read as 2 (trailing 'x' ignored)\n"),
        loose({"--min-clients="}, Field::minReceivers, 0,
              "--min-clients : not a number, read as 0\n"),
        loose({"-t", "abc"}, Field::ttl, 0, "--ttl abc: not a number, read as 0\n"),
        loose({"--port", "9100/udp"}, Field::portBase, 9100,
              "--port 9100/udp: read as 9100 (trailing '/udp' ignored)\n"),
        loose({"-b", "1460k"}, Field::blockSize, 1460,
              "--blocksize 1460k: read as 1460 (trailing 'k' ignored)\n"),
        loose({"--slice-size", "64 blocks"}, Field::defaultSlice, 64,
              "--slice-size 64 blocks: read as 64 (trailing ' blocks' ignored)\n"),
        loose({"--max-slice-size", "1kb"}, Field::maxSlice, 16,
              "--max-slice-size 1kb: read as 1 (trailing 'kb' ignored)\n"),
        loose({"-z", "2s"}, Field::statPeriod, 2000,
              "--stat-period 2s: read as 2 (trailing 's' ignored)\n"),
    };
    for (const LooseRow& c : cases) {
        SCOPED_TRACE(joined(c.args));
        Parsed p = parse(c.args);
        EXPECT_EQ(p.result, 0);
        EXPECT_EQ(p.err, c.err);
        EXPECT_EQ(c.field(p.cl), c.value);
    }
    // Two reports in one parse, each for its own option.
    {
        Parsed p = parse({"-R", "9x", "-Y", "y"});
        EXPECT_EQ(p.result, 0);
        EXPECT_EQ(p.err, "--retries-until-drop 9x: read as 9 (trailing 'x' ignored)\n"
                         "--rehello-offset y: not a number, read as 0\n");
        EXPECT_EQ(p.cl.config.retriesUntilDrop, 9);
        EXPECT_EQ(p.cl.config.rehelloOffset, 0);
    }
    // Leading blanks and signs are part of a number, not trailing text: nothing is reported.
    {
        Parsed p = parse({"-w", " 7", "-T", "+3", "-I", "+4", "-x", "0"});
        EXPECT_EQ(p.result, 0);
        EXPECT_EQ(p.err, "");
        EXPECT_EQ(p.cl.config.minWait, 7);
        EXPECT_EQ(p.cl.config.startTimeout, 3);
        EXPECT_EQ(p.cl.stats.bwPeriod, 4);
    }
}

// The exact text as an extended regular expression.
static std::string exactly(const std::string& text) {
    std::string re = "^";
    for (char ch : text) {
        if (strchr("\\^$.|?*+()[]{}", ch))
            re += '\\';
        re += ch;
    }
    return re + "$";
}

// Values the run cannot use end it at parsing, with one line and status 1.
TEST(CommandLine, UnusableValuesRefused) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const std::string async = "--async with --nokbd can never start without --autostart\n";
    const Case cases[] = {
        {{"--rexmit-hello-interval", "-5"},
         "--rexmit-hello-interval -5: it must not be negative\n"},
        {{"-H", "4294967291"},
         "--rexmit-hello-interval 4294967291: it must not exceed 2147483647\n"},
        {{"--portbase", "70000"}, "--portbase 70000: it must lie between 1 and 65534\n"},
        {{"--port", "65535"}, "--port 65535: it must lie between 1 and 65534\n"},
        {{"-P", "4294976296"}, "--portbase 4294976296: it must lie between 1 and 65534\n"},
        {{"-P", "0"}, "--portbase 0: it must lie between 1 and 65534\n"},
        {{"-P", "none"},
         "--portbase none: not a number, read as 0\n"
         "--portbase none: it must lie between 1 and 65534\n"},
        {{"--sendbuf", "4096M"}, "--sendbuf 4096M: it must not exceed 2147483647 bytes\n"},
        {{"-s", "2048m"}, "--sendbuf 2048m: it must not exceed 2147483647 bytes\n"},
        {{"-s", "2147483648"}, "--sendbuf 2147483648: it must not exceed 2147483647 bytes\n"},
        {{"-s", "17592186044416M"},
         "--sendbuf 17592186044416M: it must not exceed 2147483647 bytes\n"},
        {{"-s", "-1"}, "--sendbuf -1: it must not exceed 2147483647 bytes\n"},
        {{"--stat-period", "2147484"},
         "--stat-period 2147484: it must lie between 0 and 2147483 milliseconds\n"},
        {{"--statistics-period", "-4294967"},
         "--statistics-period -4294967: it must lie between 0 and 2147483 milliseconds\n"},
        {{"-z", "4294967297"},
         "--stat-period 4294967297: it must lie between 0 and 2147483 milliseconds\n"},
        {{"--fec", "20000000x0"}, "FEC stripes must be between 1 and 1024\n"},
        {{"--fec", "1025x0/1"}, "FEC stripes must be between 1 and 1024\n"},
        {{"--fec", "4294967304x8"}, "FEC stripes must be between 1 and 1024\n"},
        {{"--fec", "8x4294967304"}, "FEC redundancy must be between 0 and 128\n"},
        {{"--fec", "8x8/4294967304"}, "FEC stripe size must be between 1 and 128\n"},
        {{"--async", "--nokbd"}, async},
        {{"-a", "-k", "--autostart", "0", "--start-timeout", "0", "--fec", "8x8"},
         "stripes=8 redund=8 stripesize=128\n" + async},
        {{"-k", "-a", "--max-wait", "5", "--min-receivers", "1"}, async},
        {{"--async", "--nokbd", "--daemon-mode", "-m", "239.1.1.1", "--pointopoint"}, async},
    };
    for (const Case& c : cases) {
        std::string joined;
        for (const std::string& a : c.args)
            joined += a + " ";
        SCOPED_TRACE(joined);
        EXPECT_EXIT(parseToTheEnd(c.args), testing::ExitedWithCode(1), exactly(c.err));
    }
}

TEST(CommandLine, StartedAsInitIgnoresOptions) {
    for (const char* name : {"init", "/sbin/init"}) {
        Parsed p = parse({"--blocksize", "64", "x"}, name);
        EXPECT_EQ(str(p.cl.source.fileName), "/dev/hda");
        EXPECT_EQ(str(p.cl.source.pipeCommand), "/bin/gzip -c");
        EXPECT_EQ(p.cl.config.blockSize, 1456);
        EXPECT_EQ(p.err, "Extra argument \"--blocksize\" ignored\n");
    }
    Parsed p = parse({}, "/sbin/initx");
    EXPECT_EQ(p.cl.source.fileName, nullptr);
}

TEST(CommandLine, LogFileOpenedForAppending) {
    std::string path = tempPath("cli.log");
    Parsed p = parse({"--log", path});
    ASSERT_NE(p.cl.stats.logFile, nullptr);
    EXPECT_EQ(p.cl.stats.logFile, globalLogFile);
    fclose(p.cl.stats.logFile);
    globalLogFile = nullptr;
    unlink(path.c_str());
    Parsed unwritable = parse({"-l", "/nonexistent/dir/x.log"});
    EXPECT_EQ(unwritable.cl.stats.logFile, nullptr);
    EXPECT_EQ(unwritable.err, "");
}

// The built program, as an operator runs it: exact standard error and exit status.
TEST(CommandLineProgram, FailuresAndTheirStatus) {
    const std::string prog = BROLVANE_BINARY;
    const std::string usage =
        prog +
        " [--file file] [--full-duplex] [--pipe pipe] [--portbase portbase] [--blocksize size] [--interface net-interface] [--mcast-data-address data-mcast-address] [--mcast-rdv-address mcast-rdv-address] [--max-bitrate bitrate] [--pointopoint] [--async] [--log file] [--min-slice-size min] [--max-slice-size max] [--slice-size] [--ttl time-to-live] [--fec <stripes>x<redundancy>/<stripesize>] [--print-seed] [--rexmit-hello-interval interval] [--autostart autostart] [--broadcast] [--min-receivers receivers] [--min-wait sec] [--max-wait sec] [--start-timeout n] [--retries-until-drop n] [--nokbd] [--bw-period n] [--streaming] [--rehello-offset offs] [--rate-governor module:parameters] [--autorate][--license]\n"
        "Try '" +
        prog + " --help' for more information.\n";
    struct Case {
        std::vector<std::string> args;
        std::string err;
        int status;
    };
    const Case cases[] = {
        {{"--print-seed"}, prog + ": unrecognized option '--print-seed'\n" + usage, 1},
        {{"-q"}, prog + ": invalid option -- 'q'\n" + usage, 1},
        {{"--file"}, prog + ": option '--file' requires an argument\n" + usage, 1},
        {{"-b"}, prog + ": option requires an argument -- 'b'\n" + usage, 1},
        {{"--rehello-offset"},
         prog + ": option '--rehello-offset' requires an argument\n" + usage,
         1},
        {{"--blocksize", "3"}, "block size too small: Success\n", 1},
        {{"--blocksize", "65492"},
         "block size 65492 too big: a block and its 16-byte header must fit one UDP datagram (at most 65491 bytes)\n",
         1},
        {{"--min-slice-size", "1025"}, "min slice size too big\n", 1},
        {{"--max-slice-size", "2000"}, "max slice size too big\n", 1},
        {{"--fec", "4y2"}, "string not at end y2\n" + usage, 1},
        {{"--fec", "4yx2"}, "x2 != yx2\n" + usage, 1},
        {{"--fec", "8x8z"}, "string not at end z\n" + usage, 1},
        {{"--fec", "4x2/64/"}, "string not at end /\n" + usage, 1},
        {{"--fec", "0x8"}, "FEC stripes must be between 1 and 1024\n", 1},
        {{"--fec", "8x8/0"}, "FEC stripe size must be between 1 and 128\n", 1},
        {{"--fec", "8x8/129"}, "FEC stripe size must be between 1 and 128\n", 1},
        {{"--fec", "8x129"}, "FEC redundancy must be between 0 and 128\n", 1},
        {{"--fec", "-1"}, "FEC redundancy must be between 0 and 128\n", 1},
        {{"--fec", "600x128"}, "FEC stripes x redundancy must not exceed 65535\n", 1},
        {{"--sendbuf", "1G"}, "Unit G unsupported\n", 1},
        {{"-m", "1.2.3.400"}, "Bad address 1.2.3.400", 255},
        {{"--max-bitrate", "10G"}, "Unit G unsupported\n", 1},
        {{"--max-bitrate", "0"},
         "Bad maximum bit rate 0: it must lie between 1 and 2147483647 bit/s\n",
         1},
        {{"-r", "3000M"},
         "Bad maximum bit rate 3000M: it must lie between 1 and 2147483647 bit/s\n",
         1},
        {{"--async", "--pointopoint"},
         "Pointopoint supplied together with async, but no dataMcastAddress (-m)\n",
         255},
        {{"-1", "-2"}, "pointopoint and nopointopoint cannot be set both\n", 1},
        {{"--min-slice-size", "2000", "--license"}, "min slice size too big\n", 1},
        {{"-A", "-A", "-A", "-A", "-A", "-A", "-A", "-A", "-A", "-A", "-r", "1M"},
         "Too many rate governors\n",
         1},
        {{"--rate-governor", "/nonexistent/gov.so:a=1"},
         "Library load error /nonexistent/gov.so: cannot open shared object file: No such file or directory\n",
         1},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv{prog};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        ProgramResult r = runProgram(argv, 10000);
        EXPECT_EQ(r.err, c.err) << c.args[0];
        EXPECT_EQ(r.status, c.status) << c.args[0];
        EXPECT_EQ(r.out, "");
    }
}

TEST(CommandLineProgram, LicenseAndUsageOrder) {
    const std::string prog = BROLVANE_BINARY;
    ProgramResult r = runProgram({prog, "--license", "--min-slice-size", "2000"}, 10000);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err.rfind(std::string("Brolvane ") + BROLVANE_VERSION + " - one-to-many", 0), 0u)
        << r.err;
    EXPECT_NE(r.err.find("WITHOUT ANY WARRANTY"), std::string::npos);
    EXPECT_EQ(r.out, "");
    // Overridden texts and the parameters handed to a plug-in that only reads them are not lost
    // (a leak checker run at exit reports nothing after the notice).
    r = runProgram({prog, "-f", "a", "-f", "b", "-p", "x", "-p", "y", "-M", "239.1.1.1", "-M",
                    "239.1.1.2", "--rate-governor", PPS_GOVERNOR ":pps=5,x", "--license"},
                   10000);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err.rfind(std::string("Brolvane ") + BROLVANE_VERSION + " - one-to-many", 0), 0u)
        << r.err;
    EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
}

TEST(CommandLineProgram, HelpAndVersionOnStandardOutput) {
    const std::string prog = BROLVANE_BINARY;
    ProgramResult r = runProgram({prog, "--help"}, 10000);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.rfind("Usage: brolvane [OPTION]... [FILE]\n", 0), 0u) << r.out;
    // Every option the parser takes is there under one of its names.
    for (const option* o = senderLongOptions(); o->name; o++) {
        bool shown = false;
        for (const option* alias = senderLongOptions(); alias->name; alias++)
            shown = shown || (alias->val == o->val &&
                              r.out.find(std::string("--") + alias->name) != std::string::npos);
        EXPECT_TRUE(shown) << o->name;
    }
    for (const char* part :
         {"\nStarting the transfer", "\nExit status:\n", "  255  ", "brolvane(1)", "(default 200"})
        EXPECT_NE(r.out.find(part), std::string::npos) << part;
    r = runProgram({prog, "--version"}, 10000);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string("brolvane ") + BROLVANE_VERSION + "\n");
    EXPECT_EQ(r.err, "");
    // An unknown option still gets the usage line and status 1, also beside --help.
    r = runProgram({prog, "--helpme"}, 10000);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("unrecognized option '--helpme'\n" + prog + " [--file file]"),
              std::string::npos)
        << r.err;
}

TEST(CommandLine, UnpacedAsyncIsWarnedOfAtStart) {
    const std::string warning =
        "Warning: Async mode without --max-bitrate: receivers that cannot keep up lose data, and no one can tell the sender\n"
        "Add \"--max-bitrate 500M\" (or what the slowest receiver writes) to commandline\n";
    struct Case {
        std::vector<std::string> args;
        bool warned;
    } cases[] = {
        {{"--async", "--fec", "8x8"}, true},
        {{"--async", "--fec", "8x8", "--autorate"}, true},
        {{"--async", "--fec", "8x8", "--max-bitrate", "300M"}, false},
        {{"--async", "--autorate", "-r", "1M"}, false},
        {{"--fec", "8x8"}, false},
    };
    for (const Case& c : cases) {
        Parsed p = parse(c.args);
        std::string err = captureStderr([&] { warnUnpacedAsync(&p.cl); });
        EXPECT_EQ(err, c.warned ? warning : "") << c.args.back();
    }
}

// A missing input is found before anything is announced: receivers never join and wait for it.
TEST(CommandLineProgram, MissingInputEndsTheRunBeforeTheAnnouncement) {
    ProgramResult r = runProgram(
        {BROLVANE_BINARY, "--nokbd", "--min-receivers", "1", "--file", "/nonexistent/disk.img"},
        10000);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              std::string("Brolvane ") + BROLVANE_VERSION +
                  "\nCould not open file /nonexistent/disk.img: No such file or directory\n");
}
