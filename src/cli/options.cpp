// Reads the command line into the configuration records, then checks and completes them.
#include <arpa/inet.h>
#include <errno.h>
#include <getopt.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli/cli.h"
#include "fec/fec.h"
#include "governor/governor.h"
#include "log/log.h"
#include "net/net.h"
#include "process/process.h"
#include "protocol/protocol.h"
#include "seal/seal.h"

// Codes of the options that have no short form.
enum : int {
    OPT_MIN_SLICE = 0x100,
    OPT_DEFAULT_SLICE,
    OPT_MAX_SLICE,
    OPT_KEY,
    OPT_NEW_KEY,
    OPT_ALLOW,
    OPT_JSON,
    OPT_CRYPTO_THREADS,
    OPT_HELP,
    OPT_VERSION,
};

static const char SHORT_OPTIONS[] = "b:C:f:F:g:H:i:I:l:m:M:p:P:r:R:s:S:t:T:w:W:x:z:12aABcdDkLY:Z";

static const option LONG_OPTIONS[] = {
    {"file", required_argument, nullptr, 'f'},
    {"pipe", required_argument, nullptr, 'p'},
    {"portbase", required_argument, nullptr, 'P'},
    {"port", required_argument, nullptr, 'P'},
    {"blocksize", required_argument, nullptr, 'b'},
    {"interface", required_argument, nullptr, 'i'},
    {"mcast-address", required_argument, nullptr, 'm'},
    {"mcast_address", required_argument, nullptr, 'm'},
    {"mcast-data-address", required_argument, nullptr, 'm'},
    {"mcast_data_address", required_argument, nullptr, 'm'},
    {"mcast-rdv-address", required_argument, nullptr, 'M'},
    {"mcast_rdv_address", required_argument, nullptr, 'M'},
    {"mcast-all-address", required_argument, nullptr, 'M'},
    {"mcast_all_address", required_argument, nullptr, 'M'},
    {"max-bitrate", required_argument, nullptr, 'r'},
    {"max_bitrate", required_argument, nullptr, 'r'},
    {"autorate", no_argument, nullptr, 'A'},
    {"rate-governor", required_argument, nullptr, 'g'},
    {"point-to-point", no_argument, nullptr, '1'},
    {"point_to_point", no_argument, nullptr, '1'},
    {"pointopoint", no_argument, nullptr, '1'},
    {"nopoint-to-point", no_argument, nullptr, '2'},
    {"nopoint_to_point", no_argument, nullptr, '2'},
    {"nopointopoint", no_argument, nullptr, '2'},
    {"async", no_argument, nullptr, 'a'},
    {"half-duplex", no_argument, nullptr, 'c'},
    {"full-duplex", no_argument, nullptr, 'd'},
    {"broadcast", no_argument, nullptr, 'B'},
    {"nokbd", no_argument, nullptr, 'k'},
    {"streaming", no_argument, nullptr, 'Z'},
    {"daemon-mode", no_argument, nullptr, 'D'},
    {"license", no_argument, nullptr, 'L'},
    {"log", required_argument, nullptr, 'l'},
    {"min-slice-size", required_argument, nullptr, OPT_MIN_SLICE},
    {"default-slice-size", required_argument, nullptr, OPT_DEFAULT_SLICE},
    {"slice-size", required_argument, nullptr, OPT_DEFAULT_SLICE},
    {"max-slice-size", required_argument, nullptr, OPT_MAX_SLICE},
    {"ttl", required_argument, nullptr, 't'},
    {"fec", required_argument, nullptr, 'F'},
    {"rexmit-hello-interval", required_argument, nullptr, 'H'},
    {"autostart", required_argument, nullptr, 'S'},
    {"sendbuf", required_argument, nullptr, 's'},
    {"min-receivers", required_argument, nullptr, 'C'},
    {"min-clients", required_argument, nullptr, 'C'},
    {"max-wait", required_argument, nullptr, 'W'},
    {"min-wait", required_argument, nullptr, 'w'},
    {"start-timeout", required_argument, nullptr, 'T'},
    {"retries-until-drop", required_argument, nullptr, 'R'},
    {"retriesUntilDrop", required_argument, nullptr, 'R'},
    {"bw-period", required_argument, nullptr, 'I'},
    {"print-uncompressed-position", required_argument, nullptr, 'x'},
    {"stat-period", required_argument, nullptr, 'z'},
    {"statistics-period", required_argument, nullptr, 'z'},
    {"rehello-offset", required_argument, nullptr, 'Y'},
    {"key", required_argument, nullptr, OPT_KEY},
    {"new-key", required_argument, nullptr, OPT_NEW_KEY},
    {"allow", required_argument, nullptr, OPT_ALLOW},
    {"json", required_argument, nullptr, OPT_JSON},
    {"crypto-threads", required_argument, nullptr, OPT_CRYPTO_THREADS},
    // Long forms only: the short-option string stays as scripts know it.
    {"help", no_argument, nullptr, OPT_HELP},
    {"version", no_argument, nullptr, OPT_VERSION},
    {nullptr, 0, nullptr, 0},
};
static_assert(sizeof LONG_OPTIONS / sizeof LONG_OPTIONS[0] == 61 + 1);

const char* senderShortOptions() {
    return SHORT_OPTIONS;
}

const option* senderLongOptions() {
    return LONG_OPTIONS;
}

// Options whose value is a plain decimal integer stored in one field. A value outside lo..hi would
// break the run later (a port that wraps, a negative select time-out): it is refused with `rule`.
struct IntOption {
    int code;
    int* (*field)(CommandLine* cl);
    long lo = INT_MIN;
    long hi = INT_MAX;
    const char* rule = nullptr;
};

static const IntOption INT_OPTIONS[] = {
    // The sender's own sockets use portBase + 1, which must be a port too.
    {'P', [](CommandLine* cl) { return &cl->config.portBase; }, 1, 65534,
     "it must lie between 1 and 65534"},
    // Below the minimum it is raised to the minimum slice size, a working value.
    {OPT_DEFAULT_SLICE, [](CommandLine* cl) { return &cl->config.defaultSliceSize; }},
    // The kernel refuses a time-to-live above 255 and reads -1 as its default of 1, unnoticed
    // (the option's result is not checked): datagrams would stay on the link while the operator
    // asked for routers.
    {'t', [](CommandLine* cl) { return &cl->config.ttl; }, 0, 255, "it must lie between 0 and 255"},
    {'H', [](CommandLine* cl) { return &cl->config.rexmitHelloInterval; }, 0, INT_MAX,
     "it must not be negative"},
    // Negative counts and times read as "already reached": the transfer would start (or be
    // abandoned) at the first wait instead of waiting for what the operator asked. 0 keeps its
    // meaning, off.
    {'S', [](CommandLine* cl) { return &cl->config.autostart; }, 0, INT_MAX,
     "it must not be negative (0: off)"},
    // The wire bitmaps have one bit per receiver, so at most 1024 take part: a larger count could
    // never be reached.
    {'C', [](CommandLine* cl) { return &cl->config.minReceivers; }, 0, BITMAP_BITS,
     "it must lie between 0 and 1024"},
    {'W', [](CommandLine* cl) { return &cl->config.maxWait; }, 0, INT_MAX,
     "it must not be negative (0: off)"},
    {'w', [](CommandLine* cl) { return &cl->config.minWait; }, 0, INT_MAX,
     "it must not be negative"},
    {'T', [](CommandLine* cl) { return &cl->config.startTimeout; }, 0, INT_MAX,
     "it must not be negative (0: off)"},
    // Below 1 a receiver is dropped at the first repeated request: one lost datagram drops it,
    // and one silent receiver takes the healthy ones with it.
    {'R', [](CommandLine* cl) { return &cl->config.retriesUntilDrop; }, 1, INT_MAX,
     "it must be at least 1"},
    // A negative offset would put the repeated announcement past the slice's end: never sent.
    {'Y', [](CommandLine* cl) { return &cl->config.rehelloOffset; }, 0, INT_MAX,
     "it must not be negative"},
    // A negative period would write the bandwidth line at every slice instead of never.
    {'I', [](CommandLine* cl) { return &cl->stats.bwPeriod; }, 0, INT_MAX,
     "it must not be negative (0: off)"},
    {'x', [](CommandLine* cl) { return &cl->stats.printUncompressedPos; }},
    // Each thread holds a copy of the session key and wakes for every batch: more than a few
    // only cost.
    {OPT_CRYPTO_THREADS, [](CommandLine* cl) { return &cl->config.cryptoThreads; }, 0,
     CRYPTO_THREADS_LIMIT, "it must lie between 0 and 16"},
};
static_assert(CRYPTO_THREADS_LIMIT == 16, "the --crypto-threads rule names the limit");

// Options whose value is a text kept in one field; a later one replaces an earlier one.
struct TextOption {
    int code;
    char** (*field)(CommandLine* cl);
};

static const TextOption TEXT_OPTIONS[] = {
    {'f', [](CommandLine* cl) { return &cl->source.fileName; }},
    {'p', [](CommandLine* cl) { return &cl->source.pipeCommand; }},
    {'M', [](CommandLine* cl) { return &cl->config.mcastRdvAddress; }},
};

// Flag options: bits set, then bits cleared.
struct FlagOption {
    int code;
    uint32_t set;
    uint32_t clear;
};

static const FlagOption FLAG_OPTIONS[] = {
    {'1', CFG_POINT_TO_POINT, 0},
    {'2', CFG_NO_POINT_TO_POINT, 0},
    {'a', CFG_ASYNC | CFG_FULL_DUPLEX, 0},
    {'c', CFG_HALF_DUPLEX, CFG_FULL_DUPLEX},
    {'d', CFG_FULL_DUPLEX, 0},
    {'B', CFG_BROADCAST, 0},
    {'k', CFG_NO_KEYBOARD, 0},
    {'Z', CFG_STREAMING, 0},
};

// Largest block whose datagram (16-byte header plus payload) fits one UDP datagram.
constexpr int MAX_BLOCK_SIZE = int(MAX_UDP_PAYLOAD - DATA_HEADER_SIZE);
// Keyed mode: the largest block whose sealed datagram still fits one 1500-byte-MTU packet.
constexpr int MAX_KEYED_BLOCK_SIZE = int(SEAL_MTU_PAYLOAD - SEAL_OVERHEAD - DATA_HEADER_SIZE);
static_assert(MAX_KEYED_BLOCK_SIZE % 4 == 0, "block sizes are multiples of 4");
// The statistics period is kept in microseconds in an int.
constexpr long MAX_STAT_PERIOD_MS = INT_MAX / 1000;

static const char LICENSE_TEXT[] =
    "Brolvane %s - one-to-many file distribution over UDP multicast\n"
    "Copyright (C) 2026 vendrak\n"
    "\n"
    "This program is free software: you may use, copy, modify and distribute it\n"
    "under the terms of the GNU General Public License, version 2 or (at your\n"
    "option) any later version. It comes WITHOUT ANY WARRANTY, to the extent\n"
    "permitted by law; without even the implied warranty of MERCHANTABILITY or\n"
    "FITNESS FOR A PARTICULAR PURPOSE.\n";

static const char USAGE_TEXT[] =
    "%s [--file file] [--full-duplex] [--pipe pipe] [--portbase portbase] [--blocksize size] [--interface net-interface] [--mcast-data-address data-mcast-address] [--mcast-rdv-address mcast-rdv-address] [--max-bitrate bitrate] [--pointopoint] [--async] [--log file] [--min-slice-size min] [--max-slice-size max] [--slice-size] [--ttl time-to-live] [--fec <stripes>x<redundancy>/<stripesize>] [--print-seed] [--rexmit-hello-interval interval] [--autostart autostart] [--broadcast] [--min-receivers receivers] [--min-wait sec] [--max-wait sec] [--start-timeout n] [--retries-until-drop n] [--nokbd] [--bw-period n] [--streaming] [--rehello-offset offs] [--rate-governor module:parameters] [--autorate][--license]\n";

static const char HELP_TEXT[] =
    "Usage: brolvane [OPTION]... [FILE]\n"
    "Send one stream (FILE, a disk, standard input or a filter's output) to every receiver\n"
    "on the local network at once; brolvane-receive runs on the receiving machines.\n"
    "\n"
    "Input:\n"
    "  -f, --file=PATH            file or device to send (default: standard input)\n"
    "  -p, --pipe=CMD             send the output of CMD (split at spaces, e.g. \"gzip -c\")\n"
    "                             fed with the input\n"
    "\n"
    "Network:\n"
    "  -i, --interface=IF         interface: a name, an address or a name prefix (default:\n"
    "                             $IFNAME, else the best-scored one: eth0/en0 first); name the\n"
    "                             lab's NIC on a machine with more than one\n"
    "  -P, --portbase=P           receivers listen on P, the sender on P+1 (default 9000)\n"
    "  -m, --mcast-data-address=A data to this group or address (default 234.x.y.z from the\n"
    "                             interface address; one receiver: its own address)\n"
    "  -M, --mcast-rdv-address=A  announcements to this group (default: broadcast)\n"
    "  -t, --ttl=N                multicast time-to-live (default 1: the local link)\n"
    "  -B, --broadcast            data to the broadcast address\n"
    "  -1, --pointopoint          exactly one receiver, data to its own address\n"
    "  -2, --nopointopoint        never point-to-point, even with one receiver\n"
    "  -s, --sendbuf=SIZE         socket send buffer (K, M suffixes; default: the system's)\n"
    "\n"
    "Starting the transfer (the first condition met starts it):\n"
    "      a key on the console (q ends the program), or a receiver's --start\n"
    "  -C, --min-receivers=N      N receivers have joined (and --min-wait has passed)\n"
    "  -w, --min-wait=SEC         least seconds after the first receiver (default 0)\n"
    "  -W, --max-wait=SEC         start SEC seconds after the first receiver (default: off)\n"
    "  -S, --autostart=N          start after N repeated announcements (default: off)\n"
    "  -H, --rexmit-hello-interval=MS  repeat the announcement every MS ms (default: once;\n"
    "                             1000 with --autostart or --async)\n"
    "  -T, --start-timeout=SEC    give up after SEC seconds without a message (status 0)\n"
    "  -k, --nokbd                no keyboard: needed when standard input is no terminal\n"
    "  -D, --daemon-mode          one transfer after another for ever\n"
    "\n"
    "Transfer:\n"
    "  -R, --retries-until-drop=N drop a silent receiver after N unanswered requests\n"
    "                             (default 200: more than 3 minutes; 30 drops it in about 20 s)\n"
    "  -d, --full-duplex          full-duplex link: send a slice while the last is confirmed\n"
    "  -c, --half-duplex          half-duplex link: one slice at a time\n"
    "  -b, --blocksize=BYTES      bytes of data per datagram (default 1456)\n"
    "      --min-slice-size=N, --max-slice-size=N, --slice-size=N  blocks per slice (1-1024)\n"
    "  -F, --fec=[Sx]R[/Z]        forward error correction: S stripes (default 8) of up to\n"
    "                             Z blocks (default 128), each with R redundant blocks\n"
    "  -a, --async                one-way: no receiver answers (use --fec and --max-bitrate)\n"
    "  -Z, --streaming            receivers may join a running transfer\n"
    "  -Y, --rehello-offset=N     streaming: announce N blocks before a slice's end (50)\n"
    "  -r, --max-bitrate=RATE     at most RATE bit/s (K, M suffixes)\n"
    "  -A, --autorate             pace by the socket's send queue\n"
    "  -g, --rate-governor=MODULE:PARAMS  pace through a plug-in\n"
    "\n"
    "Security:\n"
    "      --key=FILE             keyed mode: only holders of the key in FILE take part, and\n"
    "                             nothing on the wire is readable (default block size 1412)\n"
    "      --new-key=FILE         write a fresh key to FILE (mode 0600) and exit\n"
    "      --allow=ADDR[/PREFIX][,...]  admit joins from these addresses only\n"
    "      --crypto-threads=N     keyed mode: N threads seal the data beside the sending\n"
    "                             thread (0: it seals them itself; default: one fewer than\n"
    "                             the cores the program may use, at most 4)\n"
    "\n"
    "Messages:\n"
    "  -l, --log=FILE             append time-stamped slice and retransmission lines to FILE\n"
    "      --json=FILE            write each event of the run as a JSON line to FILE (- for\n"
    "                             standard output)\n"
    "  -I, --bw-period=SEC        bandwidth line in the log every SEC seconds (default: off)\n"
    "  -z, --stat-period=MS       least time between progress lines (default 500; a plain\n"
    "                             line every 10 s when standard error is no terminal)\n"
    "  -x, --print-uncompressed-position=N  show the unfiltered input's position (0 never,\n"
    "                             -1 with a filter reading a file or device, else always)\n"
    "  -L, --license              print the licence notice and exit\n"
    "      --help                 print this help and exit\n"
    "      --version              print the version and exit\n"
    "\n"
    "Exit status:\n"
    "  0    the stream reached its end at every receiver still connected; also no receiver\n"
    "       joined, or --start-timeout abandoned the admission\n"
    "  1    the stream did not reach its end (the filter failed, no receiver was left), a\n"
    "       bad option or setting, an input or --pipe command that cannot be used, no usable\n"
    "       interface, the key q\n"
    "  255  a malformed address, a failed interface query, --async --pointopoint without -m\n"
    "\n"
    "The manual page brolvane(1) tells more.\n"
    "Coming from uftp: the rate is -r (not -R), the interface -i (not -I), -p runs a filter.\n";

void printHelp() {
    fputs(HELP_TEXT, stdout);
    exit(fflush(stdout) == 0 ? 0 : 1);
}

void printVersion() {
    printf("brolvane %s\n", BROLVANE_VERSION);
    exit(fflush(stdout) == 0 ? 0 : 1);
}

void printUsage(const char* progName) {
    fprintf(stderr, USAGE_TEXT, progName);
    // The usage line is kept as scripts know it; it does not list every option.
    fprintf(stderr, "Try '%s --help' for more information.\n", progName);
    exit(1);
}

void printLicense() {
    char text[sizeof LICENSE_TEXT + 32];
    int n = snprintf(text, sizeof text, LICENSE_TEXT, BROLVANE_VERSION);
    // One write, so the notice is never interleaved with anything else.
    fwrite(text, 1, size_t(n), stderr);
    exit(0);
}

void initCommandLine(CommandLine* cl) {
    *cl = CommandLine{};
    SenderConfig* c = &cl->config;
    c->portBase = 9000;
    c->blockSize = 1456;
    c->sliceSize = 16;
    c->dataMcastAddress.sin_family = AF_INET;
    c->ttl = 1;
    c->minSliceSize = 16;
    c->maxSliceSize = MAX_BLOCKS_PER_SLICE;
    c->retriesUntilDrop = 200;
    c->rehelloOffset = 50;
    c->cryptoThreads = -1;
    cl->stats.statPeriod = 500000;
    cl->stats.printUncompressedPos = -1;
}

void releaseCommandLine(CommandLine* cl) {
    free(cl->source.fileName);
    free(cl->source.pipeCommand);
    free(cl->config.mcastRdvAddress);
    cl->source.fileName = cl->source.pipeCommand = cl->config.mcastRdvAddress = nullptr;
    releaseAllGovernors(&cl->config);
    for (int i = 0; i < cl->config.governorCount; i++)
        if (!cl->config.governorOps[i]->release)
            free(cl->config.governorInstances[i]);
    cl->config.governorCount = 0;
}

static char* copyText(const char* text) {
    char* copy = strdup(text);
    if (!copy)
        exitWithMessage(1, "Out of memory error");
    return copy;
}

// A later option overrides an earlier one; the earlier copy is no longer referenced.
static void replaceText(char** field, const char* text) {
    free(*field);
    *field = copyText(text);
}

// The long name the operator used, or for a short option the first long name of its row.
static const char* optionName(int code, int longIndex) {
    if (longIndex >= 0)
        return LONG_OPTIONS[longIndex].name;
    for (const option& o : LONG_OPTIONS)
        if (o.name && o.val == code)
            return o.name;
    return "?";
}

struct NumberText {
    long value;
    bool digits;   // at least one digit was read
    bool overflow; // beyond the range of long
    const char* rest;
};

static NumberText scanNumber(const char* arg, int base) {
    char* end = nullptr;
    errno = 0;
    long value = strtol(arg, &end, base);
    return NumberText{value, end != arg, errno == ERANGE, end};
}

// Numbers are read without an error check, as scripts expect; the operator is told when that
// reading differs from what was written.
static void warnAboutReading(const char* name, const char* arg, const NumberText& t, long readAs,
                             bool outOfRange) {
    if (!t.digits)
        fprintf(stderr, "--%s %s: not a number, read as 0\n", name, arg);
    else if (outOfRange)
        fprintf(stderr, "--%s %s: out of range, read as %ld\n", name, arg, readAs);
    else if (*t.rest)
        fprintf(stderr, "--%s %s: read as %ld (trailing '%s' ignored)\n", name, arg, readAs,
                t.rest);
}

// A decimal int read as atoi reads it (strtol's result cut to int). With a rule, a value outside
// lo..hi ends the run with status 1.
static int readInt(const char* name, const char* arg, long lo = INT_MIN, long hi = INT_MAX,
                   const char* rule = nullptr) {
    NumberText t = scanNumber(arg, 10);
    bool inRange = !t.overflow && t.value >= lo && t.value <= hi;
    if (!rule || inRange || !t.digits)
        warnAboutReading(name, arg, t, int(t.value), !inRange);
    // A rule that only bounds the value below would name the wrong fault for a huge one.
    if (rule && !inRange && hi == INT_MAX && t.value > hi)
        exitWithMessage(1, "--%s %s: it must not exceed %d\n", name, arg, INT_MAX);
    if (rule && !inRange)
        exitWithMessage(1, "--%s %s: %s\n", name, arg, rule);
    return int(t.value);
}

// parseByteCount's result wraps when it does not fit; the field and SO_SNDBUF take an int.
static bool byteCountFitsInt(const char* arg) {
    char* end = nullptr;
    errno = 0;
    unsigned long n = strtoul(arg, &end, 10);
    unsigned long unit = 1;
    if (*end == 'k' || *end == 'K')
        unit = 1024;
    else if (*end == 'm' || *end == 'M')
        unit = 1024 * 1024;
    return errno != ERANGE && n <= INT_MAX / unit;
}

static void setBlockSize(SenderConfig* c, const char* name, const char* arg) {
    NumberText t = scanNumber(arg, 0);
    warnAboutReading(name, arg, t, t.value, t.overflow);
    long size = t.value;
    size -= size % 4;
    if (size <= 0)
        exitWithSystemError("block size too small");
    if (size > MAX_BLOCK_SIZE)
        exitWithMessage(
            1,
            "block size %ld too big: a block and its 16-byte header must fit one UDP datagram (at most %d bytes)\n",
            size, MAX_BLOCK_SIZE);
    c->blockSize = int(size);
}

// Refuses settings that would break the encoder or overflow the 16-bit FEC block number. A
// stripe holds at least one block of a slice, and a slice at most MAX_BLOCKS_PER_SLICE blocks; the
// bounds also keep every product of the three values within an int. Checked before they are
// narrowed to int, so that a huge number cannot wrap into range.
static void checkFecRange(long stripes, long redundancy, long stripesize) {
    if (stripes < 1 || stripes > MAX_BLOCKS_PER_SLICE)
        exitWithMessage(1, "FEC stripes must be between 1 and %d\n", MAX_BLOCKS_PER_SLICE);
    if (stripesize < 1 || stripesize > FEC_MAX_BLOCKS)
        exitWithMessage(1, "FEC stripe size must be between 1 and %d\n", FEC_MAX_BLOCKS);
    if (redundancy < 0 || redundancy > FEC_MAX_BLOCKS)
        exitWithMessage(1, "FEC redundancy must be between 0 and %d\n", FEC_MAX_BLOCKS);
    if (stripes * redundancy > 65535)
        exitWithMessage(1, "FEC stripes x redundancy must not exceed 65535\n");
}

// Grammar: [stripes "x"] redundancy ["/" stripesize].
static void parseFec(SenderConfig* c, const char* text, const char* progName) {
    const char* p = text;
    char* end = nullptr;
    const char* x = strchr(text, 'x');
    long stripes = 8;
    if (x) {
        stripes = strtol(text, &end, 10);
        if (end != x) {
            printMessage("%s != %s\n", x, end);
            printUsage(progName);
        }
        p = x + 1;
    }
    long redundancy = strtol(p, &end, 10);
    p = end;
    long stripesize = FEC_MAX_BLOCKS;
    if (*p == '/') {
        stripesize = strtol(p + 1, &end, 10);
        p = end;
    }
    if (*p) {
        printMessage("string not at end %s\n", p);
        printUsage(progName);
    }
    checkFecRange(stripes, redundancy, stripesize);
    c->fec_stripes = int(stripes);
    c->fec_redundancy = int(redundancy);
    c->fec_stripesize = int(stripesize);
    c->flags |= CFG_FEC;
    fprintf(stderr, "stripes=%d redund=%d stripesize=%d\n", c->fec_stripes, c->fec_redundancy,
            c->fec_stripesize);
}

static void openLog(CommandLine* cl, const char* path) {
    FILE* f = fopen(path, "a");
    if (!f)
        return;
    if (cl->stats.logFile)
        fclose(cl->stats.logFile);
    cl->stats.logFile = f;
    globalLogFile = f;
}

static int readSliceLimit(const char* name, const char* arg, const char* tooBig) {
    int n = readInt(name, arg);
    if (n > MAX_BLOCKS_PER_SLICE)
        exitWithMessage(1, "%s", tooBig);
    return n;
}

static bool handleIntOption(CommandLine* cl, int code, const char* name, const char* arg) {
    for (const IntOption& o : INT_OPTIONS) {
        if (o.code == code) {
            *o.field(cl) = readInt(name, arg, o.lo, o.hi, o.rule);
            return true;
        }
    }
    return false;
}

static bool handleTextOption(CommandLine* cl, int code, const char* arg) {
    for (const TextOption& o : TEXT_OPTIONS) {
        if (o.code == code) {
            replaceText(o.field(cl), arg);
            return true;
        }
    }
    return false;
}

static bool handleFlagOption(SenderConfig* c, int code) {
    for (const FlagOption& o : FLAG_OPTIONS) {
        if (o.code == code) {
            c->flags |= o.set;
            c->flags &= ~o.clear;
            return true;
        }
    }
    return false;
}

// One option as the handlers below see it: the name the operator used, and its value.
struct OptionUse {
    const char* name;
    const char* arg;
    const char* progName;
};

static void takeBlockSize(CommandLine* cl, const OptionUse& u) {
    setBlockSize(&cl->config, u.name, u.arg);
    cl->blockSizeGiven = 1;
}

static void takeInterface(CommandLine* cl, const OptionUse& u) {
    cl->interfaceName = u.arg;
}

static void takeDataAddress(CommandLine* cl, const OptionUse& u) {
    parseAddr(&cl->config.dataMcastAddress, u.arg);
    cl->dataAddressGiven = 1;
}

static void attachMaxBitrate(CommandLine* cl, const OptionUse& u) {
    void* instance = attachGovernor(&cl->config, &maxBitrateGovernor);
    maxBitrateGovernor.setProperty(instance, "maxBitrate", u.arg);
}

static void attachAutorate(CommandLine* cl, const OptionUse&) {
    attachGovernor(&cl->config, &autorateGovernor);
}

static void loadGovernor(CommandLine* cl, const OptionUse& u) {
    loadGovernorModule(&cl->config, u.arg);
}

static void setDaemonMode(CommandLine* cl, const OptionUse&) {
    cl->daemonMode = 1;
}

static void showLicense(CommandLine*, const OptionUse&) {
    printLicense();
}

static void showHelp(CommandLine*, const OptionUse&) {
    printHelp();
}

static void showVersion(CommandLine*, const OptionUse&) {
    printVersion();
}

static void takeLogFile(CommandLine* cl, const OptionUse& u) {
    openLog(cl, u.arg);
}

static void takeJsonFile(CommandLine*, const OptionUse& u) {
    jsonStreamClose(&jsonStatus, 0);
    if (jsonStreamOpen(&jsonStatus, u.arg) != 0)
        exitWithMessage(1, "Cannot open the JSON status file %s: %s\n", u.arg, strerror(errno));
}

static void takeMinSliceSize(CommandLine* cl, const OptionUse& u) {
    cl->config.minSliceSize = readSliceLimit(u.name, u.arg, "min slice size too big\n");
}

static void takeMaxSliceSize(CommandLine* cl, const OptionUse& u) {
    cl->config.maxSliceSize = readSliceLimit(u.name, u.arg, "max slice size too big\n");
}

static void takeFec(CommandLine* cl, const OptionUse& u) {
    parseFec(&cl->config, u.arg, u.progName);
}

static void takeSendBuffer(CommandLine* cl, const OptionUse& u) {
    unsigned long bytes = parseByteCount(u.arg);
    if (!byteCountFitsInt(u.arg))
        exitWithMessage(1, "--%s %s: it must not exceed %d bytes\n", u.name, u.arg, INT_MAX);
    cl->config.sendbuf = int(bytes);
}

static void takeKey(CommandLine* cl, const OptionUse& u) {
    uint8_t key[SEAL_KEY_BYTES];
    char why[1024];
    if (sealLoadKeyFile(u.arg, key, why, sizeof why) < 0)
        exitWithMessage(1, "%s\n", why);
    sealSenderFree(cl->config.seal);
    cl->config.seal = sealSenderNew(key);
    sealWipe(key, sizeof key);
}

static void makeNewKey(CommandLine*, const OptionUse& u) {
    char why[1024];
    if (sealCreateKeyFile(u.arg, why, sizeof why) < 0)
        exitWithMessage(1, "%s\n", why);
    fprintf(stderr, "Wrote a new key to %s: copy it to every receiver, readable by root only\n",
            u.arg);
    exit(0);
}

// One range of --allow: an address with an optional prefix length (32 without).
static bool parseRange(const char* text, uint32_t* network, uint32_t* mask) {
    char address[ADDRESS_TEXT_SIZE];
    const char* slash = strchr(text, '/');
    size_t len = slash ? size_t(slash - text) : strlen(text);
    long prefix = 32;
    if (slash) {
        NumberText t = scanNumber(slash + 1, 10);
        if (!t.digits || *t.rest || t.value < 0 || t.value > 32)
            return false;
        prefix = t.value;
    }
    in_addr parsed;
    if (len == 0 || len >= sizeof address)
        return false;
    memcpy(address, text, len);
    address[len] = 0;
    if (inet_pton(AF_INET, address, &parsed) != 1)
        return false;
    *mask = prefix == 0 ? 0 : ~uint32_t(0) << (32 - prefix);
    *network = ntohl(parsed.s_addr) & *mask;
    return true;
}

static void takeAllow(CommandLine* cl, const OptionUse& u) {
    AllowList* l = &cl->config.allow;
    char* list = copyText(u.arg);
    char* rest = list;
    for (char* item = strsep(&rest, ","); item; item = strsep(&rest, ",")) {
        if (l->count == ALLOW_LIMIT)
            exitWithMessage(1, "--%s: at most %d address ranges\n", u.name, ALLOW_LIMIT);
        if (!parseRange(item, &l->network[l->count], &l->mask[l->count]))
            exitWithMessage(1, "--%s %s: \"%s\" is not an address or address/prefix\n", u.name,
                            u.arg, item);
        l->count++;
    }
    free(list);
}

static void takeStatPeriod(CommandLine* cl, const OptionUse& u) {
    // A negative period is no shorter than 0: every line is written either way.
    cl->stats.statPeriod = readInt(u.name, u.arg, 0, MAX_STAT_PERIOD_MS,
                                   "it must lie between 0 and 2147483 milliseconds") *
                           1000;
}

// Options that need more than storing their value.
struct HandledOption {
    int code;
    void (*handle)(CommandLine* cl, const OptionUse& use);
};

static const HandledOption HANDLED_OPTIONS[] = {
    {'b', takeBlockSize},
    {'i', takeInterface},
    {'m', takeDataAddress},
    {'r', attachMaxBitrate},
    {'A', attachAutorate},
    {'g', loadGovernor},
    {'D', setDaemonMode},
    {'L', showLicense},
    {OPT_HELP, showHelp},
    {OPT_VERSION, showVersion},
    {'l', takeLogFile},
    {OPT_MIN_SLICE, takeMinSliceSize},
    {OPT_MAX_SLICE, takeMaxSliceSize},
    {'F', takeFec},
    {'s', takeSendBuffer},
    {'z', takeStatPeriod},
    {OPT_KEY, takeKey},
    {OPT_NEW_KEY, makeNewKey},
    {OPT_ALLOW, takeAllow},
    {OPT_JSON, takeJsonFile},
};

static void handleOption(CommandLine* cl, int code, int longIndex, const char* arg,
                         const char* progName) {
    const char* name = optionName(code, longIndex);
    if (handleIntOption(cl, code, name, arg) || handleTextOption(cl, code, arg) ||
        handleFlagOption(&cl->config, code))
        return;
    for (const HandledOption& o : HANDLED_OPTIONS) {
        if (o.code == code) {
            o.handle(cl, OptionUse{name, arg, progName});
            return;
        }
    }
    printUsage(progName);
}

static bool startedAsInit(const char* argv0) {
    const char* slash = strrchr(argv0, '/');
    return strcmp(slash ? slash + 1 : argv0, "init") == 0;
}

// Plain arguments: the first names the input unless --file did; at most one is reported.
static void takeRemainingArguments(CommandLine* cl, int argc, char** argv, int first) {
    if (first >= argc)
        return;
    if (!cl->source.fileName) {
        cl->source.fileName = copyText(argv[first]);
        first++;
    }
    if (first < argc)
        fprintf(stderr, "Extra argument \"%s\" ignored\n", argv[first]);
}

static void completeSliceSizes(SenderConfig* c) {
    if (c->minSliceSize <= 0)
        c->minSliceSize = 1;
    if (c->maxSliceSize < c->minSliceSize)
        c->maxSliceSize = c->minSliceSize;
    if (c->defaultSliceSize != 0) {
        if (c->defaultSliceSize < c->minSliceSize)
            c->defaultSliceSize = c->minSliceSize;
        if (c->defaultSliceSize > c->maxSliceSize)
            c->defaultSliceSize = c->maxSliceSize;
    }
}

// The envelope takes room: keyed blocks shrink so that a sealed data datagram is one packet.
static void fitKeyedBlockSize(CommandLine* cl) {
    SenderConfig* c = &cl->config;
    if (!c->seal)
        return;
    if (!cl->blockSizeGiven)
        c->blockSize = MAX_KEYED_BLOCK_SIZE;
    else if (c->blockSize > MAX_KEYED_BLOCK_SIZE)
        exitWithMessage(
            1,
            "block size %d too big for --key: a sealed block must fit one 1500-byte packet (at most %d bytes)\n",
            c->blockSize, MAX_KEYED_BLOCK_SIZE);
}

static int checkAndComplete(CommandLine* cl, int argc, char** argv, int firstPlain) {
    SenderConfig* c = &cl->config;
    if (c->flags & CFG_ASYNC) {
        if (cl->dataAddressGiven)
            c->flags &= ~CFG_POINT_TO_POINT;
        if (c->flags & CFG_POINT_TO_POINT) {
            fprintf(stderr,
                    "Pointopoint supplied together with async, but no dataMcastAddress (-m)\n");
            return -1;
        }
    }
    takeRemainingArguments(cl, argc, argv, firstPlain);
    if ((c->flags & CFG_POINT_TO_POINT) && (c->flags & CFG_NO_POINT_TO_POINT))
        exitWithMessage(1, "pointopoint and nopointopoint cannot be set both\n");
    // Asynchronous admission ignores every receiver message, so only a key or the count of
    // announcements can start it, and only the start time-out can end it.
    if ((c->flags & CFG_ASYNC) && (c->flags & CFG_NO_KEYBOARD) && c->autostart == 0 &&
        c->startTimeout == 0)
        exitWithMessage(1, "--async with --nokbd can never start without --autostart\n");
    if (c->autostart != 0 || (c->flags & CFG_ASYNC)) {
        if (c->rexmitHelloInterval == 0)
            c->rexmitHelloInterval = 1000;
        if ((c->flags & CFG_ASYNC) && !(c->flags & CFG_FEC)) {
            fprintf(stderr, "Warning: Async mode but no forward error correction\n");
            fprintf(stderr, "Transmission may fail due to packet loss\n");
            fprintf(stderr, "Add \"--fec 8x8\" to commandline\n");
        }
    }
    completeSliceSizes(c);
    fitKeyedBlockSize(cl);
    return 0;
}

// Whether `path` names a file that exec can run: a directory passes the permission test but does
// not run. 0, or the error exec would meet.
static int runnableError(const char* path) {
    struct stat st;
    if (stat(path, &st) < 0)
        return errno;
    if (S_ISDIR(st.st_mode))
        return EISDIR;
    return access(path, X_OK) < 0 ? errno : 0;
}

// Whether the bare command name is found where execvp looks: $PATH, or the C library's default
// search path when it is not set; an empty entry is the working directory.
static bool onSearchPath(const char* name) {
    const char* path = getenv("PATH");
    if (!path)
        path = "/bin:/usr/bin";
    for (const char* dir = path;; dir++) {
        const char* end = strchrnul(dir, ':');
        char candidate[PATH_MAX];
        int n = end == dir
                    ? snprintf(candidate, sizeof candidate, "%s", name)
                    : snprintf(candidate, sizeof candidate, "%.*s/%s", int(end - dir), dir, name);
        if (n > 0 && size_t(n) < sizeof candidate && runnableError(candidate) == 0)
            return true;
        if (!*end)
            return false;
        dir = end;
    }
}

// The filter's program as exec will look for it; the words are split as the filter's are.
static void checkPipeCommand(const char* command) {
    char* argv[PROCESS_ARGV_SIZE];
    char* words = copyText(command);
    if (processSplit(words, argv) < 0)
        exitWithMessage(1, "Too many arguments for pipe command\n");
    const char* program = argv[0];
    if (program && strchr(program, '/')) {
        int err = runnableError(program);
        if (err)
            exitWithMessage(1, "Could not run the --pipe command \"%s\": %s: %s\n", command,
                            program, strerror(err));
    } else if (program && !onSearchPath(program)) {
        exitWithMessage(1,
                        "Could not run the --pipe command \"%s\": %s is not on the search path\n",
                        command, program);
    }
    free(words);
}

void checkSource(const CommandLine* cl) {
    const SourceSpec* source = &cl->source;
    struct stat st;
    // Read as a file, a directory fails only once receivers have joined and wait for it.
    if (source->fileName && stat(source->fileName, &st) == 0 && S_ISDIR(st.st_mode))
        exitWithMessage(1,
                        "Could not open file %s: Is a directory (send one with \"tar cf - %s | "
                        "brolvane\")\n",
                        source->fileName, source->fileName);
    if (source->pipeCommand)
        checkPipeCommand(source->pipeCommand);
}

// Only a fixed ceiling keeps one-way sending within what the slowest receiver takes; the send
// queue that --autorate watches fills at the link's speed, not at the receivers'.
void warnUnpacedAsync(const CommandLine* cl) {
    const SenderConfig* c = &cl->config;
    if (!(c->flags & CFG_ASYNC))
        return;
    for (int i = 0; i < c->governorCount; i++)
        if (c->governorOps[i] != &autorateGovernor)
            return;
    fprintf(
        stderr,
        "Warning: Async mode without --max-bitrate: receivers that cannot keep up lose data, and no one can tell the sender\n");
    fprintf(stderr,
            "Add \"--max-bitrate 500M\" (or what the slowest receiver writes) to commandline\n");
}

int parseCommandLine(CommandLine* cl, int argc, char** argv) {
    int firstPlain = 1;
    if (startedAsInit(argv[0])) {
        cl->source.fileName = copyText("/dev/hda");
        cl->source.pipeCommand = copyText("/bin/gzip -c");
    } else {
        optind = 0; // full re-initialisation, so the parser can run more than once per process
        int code, longIndex = -1;
        while ((code = getopt_long(argc, argv, SHORT_OPTIONS, LONG_OPTIONS, &longIndex)) != -1) {
            handleOption(cl, code, longIndex, optarg, argv[0]);
            longIndex = -1; // getopt_long sets it for long options only
        }
        firstPlain = optind;
    }
    return checkAndComplete(cl, argc, argv, firstPlain);
}
