#include <getopt.h>
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <functional>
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

TEST(CommandLine, ValuesShortAndLong) {
    struct Case {
        std::vector<std::string> args;
        std::function<void(const Parsed&)> check;
    };
    const Case cases[] = {
        {{"-b", "1459"}, [](const Parsed& p) { EXPECT_EQ(p.cl.config.blockSize, 1456); }},
        {{"--blocksize", "0x400"}, [](const Parsed& p) { EXPECT_EQ(p.cl.config.blockSize, 1024); }},
        {{"--blocksize=010"}, [](const Parsed& p) { EXPECT_EQ(p.cl.config.blockSize, 8); }},
        {{"-P", "7000", "--portbase", "7100"},
         [](const Parsed& p) { EXPECT_EQ(p.cl.config.portBase, 7100); }},
        {{"--port", "12x"}, [](const Parsed& p) { EXPECT_EQ(p.cl.config.portBase, 12); }},
        {{"--ttl", "abc"}, [](const Parsed& p) { EXPECT_EQ(p.cl.config.ttl, 0); }},
        {{"-F", "8x8"},
         [](const Parsed& p) {
             EXPECT_EQ(p.cl.config.fec_stripes, 8);
             EXPECT_EQ(p.cl.config.fec_redundancy, 8);
             EXPECT_EQ(p.cl.config.fec_stripesize, 128);
             EXPECT_TRUE(p.cl.config.flags & CFG_FEC);
             EXPECT_EQ(p.err, "stripes=8 redund=8 stripesize=128\n");
         }},
        {{"--fec", "4"},
         [](const Parsed& p) {
             EXPECT_EQ(p.cl.config.fec_stripes, 8);
             EXPECT_EQ(p.cl.config.fec_redundancy, 4);
         }},
        {{"--fec", "4x2/64"},
         [](const Parsed& p) { EXPECT_EQ(p.err, "stripes=4 redund=2 stripesize=64\n"); }},
        {{"--default-slice-size", "2000"},
         [](const Parsed& p) { EXPECT_EQ(p.cl.config.defaultSliceSize, 1024); }},
        {{"--slice-size", "3"},
         [](const Parsed& p) { EXPECT_EQ(p.cl.config.defaultSliceSize, 16); }},
        {{"--max-slice-size", "8"},
         [](const Parsed& p) { EXPECT_EQ(p.cl.config.maxSliceSize, 16); }},
        {{"--min-slice-size", "0"},
         [](const Parsed& p) { EXPECT_EQ(p.cl.config.minSliceSize, 1); }},
        {{"-c", "-d"},
         [](const Parsed& p) { EXPECT_EQ(p.cl.config.flags, CFG_HALF_DUPLEX | CFG_FULL_DUPLEX); }},
        {{"--full-duplex", "--half-duplex"},
         [](const Parsed& p) { EXPECT_EQ(p.cl.config.flags, CFG_HALF_DUPLEX); }},
        {{"-a"},
         [](const Parsed& p) {
             EXPECT_EQ(p.cl.config.flags, CFG_ASYNC | CFG_FULL_DUPLEX);
             EXPECT_EQ(p.cl.config.rexmitHelloInterval, 1000);
             EXPECT_EQ(p.err, "Warning: Async mode but no forward error correction\n"
                              "Transmission may fail due to packet loss\n"
                              "Add \"--fec 8x8\" to commandline\n");
         }},
        {{"--async", "--fec", "8x8", "-H", "500"},
         [](const Parsed& p) {
             EXPECT_EQ(p.cl.config.rexmitHelloInterval, 500);
             EXPECT_EQ(p.err, "stripes=8 redund=8 stripesize=128\n");
         }},
        {{"--autostart", "3"},
         [](const Parsed& p) { EXPECT_EQ(p.cl.config.rexmitHelloInterval, 1000); }},
        {{"--async", "--pointopoint", "-m", "239.1.2.3"},
         [](const Parsed& p) {
             EXPECT_EQ(p.result, 0);
             EXPECT_FALSE(p.cl.config.flags & CFG_POINT_TO_POINT);
         }},
        {{"--async", "--point-to-point"},
         [](const Parsed& p) {
             EXPECT_EQ(p.result, -1);
             EXPECT_EQ(p.err,
                       "Pointopoint supplied together with async, but no dataMcastAddress (-m)\n");
         }},
        {{"-s", "64k"}, [](const Parsed& p) { EXPECT_EQ(p.cl.config.sendbuf, 65536); }},
        {{"--sendbuf", "2M"},
         [](const Parsed& p) { EXPECT_EQ(p.cl.config.sendbuf, 2 * 1024 * 1024); }},
        {{"--rehello-offset", "30"},
         [](const Parsed& p) { EXPECT_EQ(p.cl.config.rehelloOffset, 30); }},
        {{"-Y", "31"}, [](const Parsed& p) { EXPECT_EQ(p.cl.config.rehelloOffset, 31); }},
        {{"--stat-period", "250"},
         [](const Parsed& p) { EXPECT_EQ(p.cl.stats.statPeriod, 250000); }},
        {{"--statistics-period", "2"},
         [](const Parsed& p) { EXPECT_EQ(p.cl.stats.statPeriod, 2000); }},
        {{"-x", "0", "--bw-period", "5"},
         [](const Parsed& p) {
             EXPECT_EQ(p.cl.stats.printUncompressedPos, 0);
             EXPECT_EQ(p.cl.stats.bwPeriod, 5);
         }},
        {{"--mcast_data_address", "255.255.255.255"},
         [](const Parsed& p) {
             EXPECT_EQ(p.cl.config.dataMcastAddress.sin_addr.s_addr, 0xffffffffu);
         }},
        {{"--mcast-all-address", "239.9.9.9"},
         [](const Parsed& p) { EXPECT_EQ(str(p.cl.config.mcastRdvAddress), "239.9.9.9"); }},
        {{"-C", "2", "--min-clients", "3", "-w", "4", "-W", "5", "-T", "6", "--retriesUntilDrop",
          "7"},
         [](const Parsed& p) {
             const SenderConfig& c = p.cl.config;
             EXPECT_EQ(c.minReceivers, 3);
             EXPECT_EQ(c.minWait, 4);
             EXPECT_EQ(c.maxWait, 5);
             EXPECT_EQ(c.startTimeout, 6);
             EXPECT_EQ(c.retriesUntilDrop, 7);
         }},
        {{"-B", "-k", "-Z", "-2", "-D", "-i", "eth3"},
         [](const Parsed& p) {
             EXPECT_EQ(p.cl.config.flags,
                       CFG_BROADCAST | CFG_NO_KEYBOARD | CFG_STREAMING | CFG_NO_POINT_TO_POINT);
             EXPECT_EQ(p.cl.daemonMode, 1);
             EXPECT_EQ(str(p.cl.interfaceName), "eth3");
         }},
        {{"in.img", "second", "third"},
         [](const Parsed& p) {
             EXPECT_EQ(str(p.cl.source.fileName), "in.img");
             EXPECT_EQ(p.err, "Extra argument \"second\" ignored\n");
         }},
        {{"first", "--file", "f.img", "second"},
         [](const Parsed& p) {
             EXPECT_EQ(str(p.cl.source.fileName), "f.img");
             EXPECT_EQ(p.err, "Extra argument \"first\" ignored\n");
         }},
        {{"--pipe", "gzip -c", "-f", "a", "-f", "b"},
         [](const Parsed& p) {
             EXPECT_EQ(str(p.cl.source.pipeCommand), "gzip -c");
             EXPECT_EQ(str(p.cl.source.fileName), "b");
         }},
        {{"--portbase", "1", "-P", "65534"},
         [](const Parsed& p) {
             EXPECT_EQ(p.cl.config.portBase, 65534);
             EXPECT_EQ(p.err, "");
         }},
        {{"--sendbuf", "2047M"},
         [](const Parsed& p) { EXPECT_EQ(p.cl.config.sendbuf, 2047 * 1024 * 1024); }},
        {{"-s", "2097151k"}, [](const Parsed& p) { EXPECT_EQ(p.cl.config.sendbuf, 2147482624); }},
        {{"-z", "2147483"}, [](const Parsed& p) { EXPECT_EQ(p.cl.stats.statPeriod, 2147483000); }},
        {{"-z", "0"}, [](const Parsed& p) { EXPECT_EQ(p.cl.stats.statPeriod, 0); }},
        {{"-H", "0", "--rexmit-hello-interval", "2147483647"},
         [](const Parsed& p) { EXPECT_EQ(p.cl.config.rexmitHelloInterval, 2147483647); }},
        {{"--fec", "1024x0/1"},
         [](const Parsed& p) {
             EXPECT_EQ(p.cl.config.fec_stripes, 1024);
             EXPECT_EQ(p.err, "stripes=1024 redund=0 stripesize=1\n");
         }},
        // Asynchronous mode without keyboard can start by announcements or give up by time-out;
        // the warnings stay where they were.
        {{"--async", "--nokbd", "--start-timeout", "5"},
         [](const Parsed& p) {
             EXPECT_EQ(p.result, 0);
             EXPECT_EQ(p.err, "Warning: Async mode but no forward error correction\n"
                              "Transmission may fail due to packet loss\n"
                              "Add \"--fec 8x8\" to commandline\n");
         }},
        {{"-a", "-k", "-S", "1", "--fec", "8x8"},
         [](const Parsed& p) {
             EXPECT_EQ(p.result, 0);
             EXPECT_EQ(p.cl.config.rexmitHelloInterval, 1000);
         }},
        {{"--max-bitrate", "10M", "--autorate", "-r", "500k"},
         [](const Parsed& p) {
             const SenderConfig& c = p.cl.config;
             ASSERT_EQ(c.governorCount, 3);
             EXPECT_EQ(c.governorOps[0], &maxBitrateGovernor);
             EXPECT_EQ(c.governorOps[1], &autorateGovernor);
             EXPECT_EQ(static_cast<MaxBitrateState*>(c.governorInstances[0])->bitrate, 10000000);
             EXPECT_EQ(static_cast<MaxBitrateState*>(c.governorInstances[2])->bitrate, 500000);
         }},
    };
    for (const Case& c : cases) {
        std::string joined;
        for (const std::string& a : c.args)
            joined += a + " ";
        SCOPED_TRACE(joined);
        Parsed p = parse(c.args);
        c.check(p);
    }
}

// Numbers are still read as before (text that is not a number is 0, trailing characters are
// ignored), but the operator is told, under the long name written or the one of a short option.
TEST(CommandLine, LooseNumbersAreReadAsBeforeAndReported) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
        std::function<int(const CommandLine&)> field;
        int value;
    };
    auto maxWait = [](const CommandLine& cl) { return cl.config.maxWait; };
    auto minReceivers = [](const CommandLine& cl) { return cl.config.minReceivers; };
    const Case cases[] = {
        {{"--max-wait", "5m"}, "--max-wait 5m: read as 5 (trailing 'm' ignored)\n", maxWait, 5},
        {{"--max-w", "5min"}, "--max-wait 5min: read as 5 (trailing 'min' ignored)\n", maxWait, 5},
        {{"-x", "4294967301"},
         "--print-uncompressed-position 4294967301: out of range, read as 5\n",
         [](const CommandLine& cl) { return cl.stats.printUncompressedPos; },
         5},
        {{"--min-receivers", "three"},
         "--min-receivers three: not a number, read as 0\n",
         minReceivers,
         0},
        {{"-C", "three"}, "--min-receivers three: not a number, read as 0\n", minReceivers, 0},
        {{"--min-clients=2x"},
         "--min-clients 2x: read as 2 (trailing 'x' ignored)\n",
         minReceivers,
         2},
        {{"--min-clients="}, "--min-clients : not a number, read as 0\n", minReceivers, 0},
        {{"-t", "abc"},
         "--ttl abc: not a number, read as 0\n",
         [](const CommandLine& cl) { return cl.config.ttl; },
         0},
        {{"--port", "9100/udp"},
         "--port 9100/udp: read as 9100 (trailing '/udp' ignored)\n",
         [](const CommandLine& cl) { return cl.config.portBase; },
         9100},
        {{"-b", "1460k"},
         "--blocksize 1460k: read as 1460 (trailing 'k' ignored)\n",
         [](const CommandLine& cl) { return cl.config.blockSize; },
         1460},
        {{"--slice-size", "64 blocks"},
         "--slice-size 64 blocks: read as 64 (trailing ' blocks' ignored)\n",
         [](const CommandLine& cl) { return cl.config.defaultSliceSize; },
         64},
        {{"--max-slice-size", "1kb"},
         "--max-slice-size 1kb: read as 1 (trailing 'kb' ignored)\n",
         [](const CommandLine& cl) { return cl.config.maxSliceSize; },
         16},
        {{"-z", "2s"},
         "--stat-period 2s: read as 2 (trailing 's' ignored)\n",
         [](const CommandLine& cl) { return cl.stats.statPeriod; },
         2000},
        {{"-R", "9x", "-Y", "y"},
         "--retries-until-drop 9x: read as 9 (trailing 'x' ignored)\n"
         "--rehello-offset y: not a number, read as 0\n",
         [](const CommandLine& cl) { return cl.config.retriesUntilDrop + cl.config.rehelloOffset; },
         9},
        {{"-w", " 7", "-T", "3", "-I", "+4", "-x", "0"},
         "",
         [](const CommandLine& cl) {
             return cl.config.minWait * 1000 + cl.config.startTimeout * 100 + cl.stats.bwPeriod;
         },
         7000 + 300 + 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
        Parsed p = parse(c.args);
        EXPECT_EQ(p.result, 0);
        EXPECT_EQ(p.err, c.err);
        EXPECT_EQ(c.field(p.cl), c.value);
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
