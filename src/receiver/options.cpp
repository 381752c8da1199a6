// The command line of brolvane-receive: GNU long options with short forms, read into the
// ReceiverConfig through a table of small handlers; --help and --version.
#include <arpa/inet.h>
#include <errno.h>
#include <getopt.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "receiver/session.h"
#include "seal/seal.h"

// Turns the words of the command line into settings in a ReceiverConfig, or into a message on
// standard error. parseReceiverOptions lets getopt_long split the words, answers help and version
// itself and passes other codes to applyOption, which looks up the handler in HANDLERS. A handler
// checks its argument, often through one of the small parsers, stores the result and returns 0, or
// hands back the -1 of usageError, which ends the scan. Conflicts between two options wait for
// checkCombination after the last word, so their order does not matter there. The parse sets no
// defaults: initReceiverConfig supplies them and has to run first, since it overwrites the whole
// structure.
enum : int {
    // Codes for options without a short form start at 256, above the value of a letter and of
    // getopt's '?' and ':', so one switch value cannot mean two things.
    OPT_PASSIVE = 0x100,
    OPT_SHA256,
    OPT_NO_PROGRESS,
    OPT_KEY,
    OPT_KEEP_PARTIAL,
    OPT_MAX_CLOCK_SKEW,
    OPT_REMOVE_MISMATCHED,
    OPT_JSON,
    OPT_CRYPTO_THREADS,
};

// The leading colon makes getopt report a missing argument as ':' instead of '?', which
// optionError relies on to tell the two apart. A colon after a letter means that it takes an
// argument: in "b:St:" the letters b and t do, S does not. A new letter also needs its entry in
// HANDLERS.
static const char SHORT_OPTIONS[] = ":P:i:s:M:f:p:b:St:n:ql:LhV";

// With a null third member getopt_long returns the fourth, so a long option arrives as the same
// code as its short form, and two spellings can share one handler: --port and --portbase both give
// 'P'. The row of zeros ends the table for getopt_long and must stay last.
static const option LONG_OPTIONS[] = {
    {"portbase", required_argument, nullptr, 'P'},
    {"port", required_argument, nullptr, 'P'},
    {"interface", required_argument, nullptr, 'i'},
    {"sender", required_argument, nullptr, 's'},
    {"rendezvous", required_argument, nullptr, 'M'},
    {"mcast-rdv-address", required_argument, nullptr, 'M'},
    {"file", required_argument, nullptr, 'f'},
    {"pipe", required_argument, nullptr, 'p'},
    {"buffer", required_argument, nullptr, 'b'},
    {"start", no_argument, nullptr, 'S'},
    {"timeout", required_argument, nullptr, 't'},
    {"size", required_argument, nullptr, 'n'},
    {"quiet", no_argument, nullptr, 'q'},
    {"no-progress", no_argument, nullptr, OPT_NO_PROGRESS},
    {"log", required_argument, nullptr, 'l'},
    {"json", required_argument, nullptr, OPT_JSON},
    {"loop", no_argument, nullptr, 'L'},
    {"passive", no_argument, nullptr, OPT_PASSIVE},
    {"sha256", optional_argument, nullptr, OPT_SHA256},
    {"key", required_argument, nullptr, OPT_KEY},
    {"max-clock-skew", required_argument, nullptr, OPT_MAX_CLOCK_SKEW},
    {"crypto-threads", required_argument, nullptr, OPT_CRYPTO_THREADS},
    {"keep-partial", no_argument, nullptr, OPT_KEEP_PARTIAL},
    {"remove-mismatched", no_argument, nullptr, OPT_REMOVE_MISMATCHED},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

// The defaults and limits in this text are typed by hand: a change in initReceiverConfig or in the
// bounds of a handler has to be repeated here. It is printed with fputs, so the "%n" in it is
// plain text and not a conversion.
static const char HELP[] =
    "Usage: brolvane-receive [OPTION]... [FILE]\n"
    "Receive one stream sent by brolvane on the local network and write it, in order, to\n"
    "standard output, to FILE (or --file) or through a filter command.\n"
    "\n"
    "Finding the sender:\n"
    "  -P, --portbase=P        port base of the sender (default 9000; this receiver listens on\n"
    "                          P, the sender on P+1)\n"
    "  -i, --interface=IF      network interface: a name, an address or a name prefix\n"
    "                          (default: $IFNAME, else chosen as brolvane chooses it)\n"
    "  -s, --sender=ADDR       accept only the sender at this IPv4 address\n"
    "  -M, --rendezvous=GROUP  the sender's --mcast-rdv-address: listen and join there too\n"
    "  -S, --start             ask the sender to start the transfer once joined\n"
    "      --passive           never send anything (asynchronous senders): learn the block size\n"
    "                          and data address from the announcements, repair with FEC only\n"
    "  -t, --timeout=S         give up when no sender is found, or the sender stays silent,\n"
    "                          for S seconds (default: wait for a sender for ever, give up\n"
    "                          after 60 s of silence once joined)\n"
    "      --key=FILE          keyed mode: the sender's pre-shared key (64 hex digits in a file\n"
    "                          readable by its owner only); every message is sealed and what\n"
    "                          does not open under the key is ignored\n"
    "      --max-clock-skew=S  keyed mode, a receiver that never sends (--passive, or an\n"
    "                          asynchronous sender): take a session only when the clock in\n"
    "                          its announcement is within S seconds of this machine's clock\n"
    "                          (default 30)\n"
    "      --crypto-threads=N  keyed mode: open the data blocks on N threads beside the one\n"
    "                          that receives (default: one fewer than the cores this program\n"
    "                          may use, at most 4; 0: open everything on the receiving thread)\n"
    "  -L, --loop              receive transfer after transfer (\"%n\" in FILE is the transfer\n"
    "                          number, from 1; a FILE without it keeps the last copy until the\n"
    "                          next transfer writes); ends when a transfer cannot begin\n"
    "\n"
    "Output:\n"
    "  -f, --file=PATH         write to PATH: a file is written as PATH.part and renamed to\n"
    "                          PATH once whole and flushed, so PATH keeps its last complete\n"
    "                          copy until then; a block device is written in place (default:\n"
    "                          standard output); a PATH under /dev must be a device that\n"
    "                          exists (list the disks with lsblk)\n"
    "      --keep-partial      keep an incomplete copy as PATH.part (default: removed)\n"
    "      --remove-mismatched remove a copy whose SHA-256 differs from --sha256=HEX (or,\n"
    "                          keyed, from the sender's) (default: kept as PATH.part)\n"
    "  -p, --pipe=CMD          write through CMD (split at spaces, e.g. \"gzip -dc\" or\n"
    "                          \"zstd -d\"), whose output goes to the file or standard output\n"
    "  -b, --buffer=SIZE       write buffer (default 32M; K, M, G suffixes): a slow disk\n"
    "                          slows the sender down instead of losing data\n"
    "      --sha256[=HEX]      print the stream's SHA-256; with HEX (or @FILE, a sha256sum\n"
    "                          output whose first field is read), check the stream against it\n"
    "\n"
    "Messages:\n"
    "  -n, --size=BYTES        expected length of the stream, for the percentage and time left;\n"
    "                          0: an empty stream is expected (without --key an empty stream\n"
    "                          is refused otherwise: it cannot be told from a forged end)\n"
    "  -q, --quiet             print nothing but errors\n"
    "      --no-progress       no progress line, only the messages and the summary\n"
    "  -l, --log=FILE          append time-stamped messages to FILE\n"
    "      --json=PATH         write events as JSON Lines to PATH (sender found, joined,\n"
    "                          progress, result of each transfer); \"-\" for standard output\n"
    "                          when the stream goes to a file\n"
    "  -h, --help              print this help and exit\n"
    "  -V, --version           print the version and exit\n"
    "\n"
    "Exit status:\n"
    "  0  the whole stream arrived, was written and flushed to stable storage\n"
    "  1  bad arguments, or a set-up that cannot work (interface, port already in use)\n"
    "  2  the output cannot be written (a PATH under /dev that is no device, too little room),\n"
    "     or the filter command failed\n"
    "  3  the sender did not admit this receiver (not on its list of allowed addresses, its\n"
    "     table is full, or it sends point-to-point to another receiver); no copy is written\n"
    "  4  the stream is incomplete: no sender found, the sender went silent or on without\n"
    "     this receiver, a slice was lost, the program was interrupted during a transfer,\n"
    "     a keyed sender said it stopped or sent another length than it announced, or,\n"
    "     without a key, the stream was empty and --size 0 was not given\n"
    "  5  the stream arrived whole but its SHA-256 differs from --sha256=HEX (or, keyed,\n"
    "     from the one the sender sent with the end); the copy is kept as PATH.part\n"
    "With --loop the status is that of the last transfer (4 when none began); stopped while\n"
    "it waits for the next transfer, the last one's status stands (0 after a complete one).\n"
    "Coming from uftp: a directory comes as one tar stream: brolvane-receive | tar xf - -C DIR\n";

// Declared apart from its definition to carry the format attribute, which lets the compiler check
// the arguments of each call against its format string.
static int usageError(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// The result is the constant -1, so that a handler can report and fail in one return statement.
static int usageError(const char* fmt, ...) {
    // vsnprintf cuts a longer message to 511 characters, so an argument of whatever length cannot
    // run past the buffer.
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    fprintf(stderr, "%s%s\nTry '%s --help' for more information.\n", rxLinePrefix(), text,
            RECEIVER_NAME);
    return -1;
}

// Accepts a decimal number within low and high, both included, and leaves *out untouched on
// failure.
static int parseInteger(const char* text, long low, long high, long* out) {
    char* end = nullptr;
    // strtol clamps a number too large for long to the nearest limit. The callers' bounds lie well
    // inside those limits, so the range test refuses such a number without a look at errno.
    long v = strtol(text, &end, 10);
    // An empty text needs its own test: strtol gives 0 for it with end at the terminator, which
    // would pass where 0 is allowed, as in --crypto-threads. The test of *end refuses trailing
    // characters, as in "12x".
    if (!*text || *end || v < low || v > high)
        return -1;
    *out = v;
    return 0;
}

// A byte count with an optional binary unit: 64K, 32M, 4G, 1T (a trailing "B" or "iB" too).
// The power of two a unit letter stands for (K, M, G, T, either case), or 0 for none.
static int unitShift(char unit) {
    switch (unit) {
    case 'k':
    case 'K':
        return 10;
    case 'm':
    case 'M':
        return 20;
    case 'g':
    case 'G':
        return 30;
    case 't':
    case 'T':
        return 40;
    default:
        // Zero also covers the end of the text and a plain "B"; parseBytes takes it as a shift by
        // nothing.
        return 0;
    }
}

// Reads the digits, then an optional unit, and shifts: "32M" gives 32 with shift 20, thus
// 33554432. Units are binary in each spelling, so 4G, 4GB and 4GiB are the same count.
static int parseBytes(const char* text, uint64_t* out) {
    char* end = nullptr;
    unsigned long long v = strtoull(text, &end, 10);
    // end stays at text when there are no digits to convert. The minus sign is tested because
    // strtoull accepts it and wraps the value round, turning "-1" into the largest number.
    if (end == text || *text == '-')
        return -1;
    int shift = unitShift(*end);
    if (shift)
        end++;
    // The "iB" ending counts only after a unit letter: "4GiB" passes, while "4iB" stops at the i
    // and is refused below. A lone "B" is fine with or without a unit.
    if (shift && strcmp(end, "iB") == 0)
        end += 2;
    else if (*end == 'B')
        end++;
    // The limit is tested before the shift, which would silently drop the high bits. With G the
    // shift is 30 and the largest count 17179869183, so 17179869184G is refused.
    if (*end || (shift && v > (~0ULL >> shift)))
        return -1;
    *out = uint64_t(v) << shift;
    return 0;
}

// Takes a dotted IPv4 address, not a host name, and writes *out only on success; the port in it
// stays 0.
static int parseAddress(const char* text, sockaddr_in* out) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // inet_pton returns 1 for success, but 0 for a malformed text, so a test for a negative result
    // would let bad addresses through.
    if (inet_pton(AF_INET, text, &a.sin_addr) != 1)
        return -1;
    *out = a;
    return 0;
}

static int optPortBase(ReceiverConfig* c, const char* arg) {
    long v;
    // The top is 65534 and not 65535 because the sender listens on the port base plus one, which
    // must still be a port number.
    if (parseInteger(arg, 1, 65534, &v) < 0)
        return usageError("invalid port base '%s': give a number from 1 to 65534", arg);
    c->portBase = int(v);
    return 0;
}

static int optInterface(ReceiverConfig* c, const char* arg) {
    c->interfaceName = arg;
    return 0;
}

static int optSender(ReceiverConfig* c, const char* arg) {
    if (parseAddress(arg, &c->sender) < 0)
        return usageError("invalid sender address '%s': give an IPv4 address", arg);
    c->senderGiven = 1;
    return 0;
}

static int optRendezvous(ReceiverConfig* c, const char* arg) {
    // The order matters: isMcastAddr reads the address that parseAddress has just stored. A valid
    // address outside the multicast range is already in c->rendezvous when it is refused, but
    // rendezvousGiven is not set for it.
    if (parseAddress(arg, &c->rendezvous) < 0 || !isMcastAddr(&c->rendezvous))
        return usageError("invalid rendezvous group '%s': give an IPv4 multicast address", arg);
    c->rendezvousGiven = 1;
    return 0;
}

// Serves --file and also the bare FILE word, which parseReceiverOptions passes here after the
// scan, so both get the same checks.
static int optFile(ReceiverConfig* c, const char* arg) {
    if (!*arg)
        return usageError("the output file name is empty");
    // outputKind doubles as the mark that a file was given, so --file together with a bare name is
    // refused just as two --file options are. This relies on initReceiverConfig having set
    // RX_OUT_STDOUT.
    if (c->outputKind == RX_OUT_FILE)
        return usageError("only one output file can be given");
    c->outputKind = RX_OUT_FILE;
    // The pointer is kept, not a copy of the text: the argument words must outlive the
    // configuration.
    c->outputPath = arg;
    return 0;
}

static int optPipe(ReceiverConfig* c, const char* arg) {
    // The two lengths are equal when the text holds nothing but spaces, and also when it is empty
    // (0 and 0). Such a command would have no word to run.
    if (strspn(arg, " ") == strlen(arg))
        return usageError("the filter command is empty");
    c->pipeCommand = arg;
    return 0;
}

static int optBuffer(ReceiverConfig* c, const char* arg) {
    uint64_t v;
    // The bounds are 65536 bytes and 2 to the power 40, both included: "64K" passes and "65535"
    // does not.
    if (parseBytes(arg, &v) < 0 || v < (64 << 10) || v > (uint64_t(1) << 40))
        return usageError("invalid buffer size '%s': give e.g. 64M (at least 64K)", arg);
    c->bufferBytes = size_t(v);
    return 0;
}

static int optStart(ReceiverConfig* c, const char*) {
    c->requestStart = 1;
    return 0;
}

static int optTimeout(ReceiverConfig* c, const char* arg) {
    long v;
    if (parseInteger(arg, 1, 1000000, &v) < 0)
        return usageError("invalid time-out '%s': give a number of seconds", arg);
    // One option sets two limits: the wait for a sender and the silence tolerated once joined.
    // Without it they differ, as only the silence limit gets a value of 60 in initReceiverConfig.
    c->timeoutSec = c->silenceSec = int(v);
    return 0;
}

static int optSize(ReceiverConfig* c, const char* arg) {
    uint64_t v;
    if (parseBytes(arg, &v) < 0)
        return usageError("invalid size '%s': give a byte count, e.g. 4G", arg);
    c->expectedSize = v;
    // Set anew at each --size, so that the last one decides: after "--size 0 --size 4G" an empty
    // stream is no longer expected.
    c->emptyExpected = v == 0;
    return 0;
}

static int optQuiet(ReceiverConfig* c, const char*) {
    c->quiet = 1;
    return 0;
}

static int optNoProgress(ReceiverConfig* c, const char*) {
    c->progress = 0;
    return 0;
}

static int optLog(ReceiverConfig* c, const char* arg) {
    c->logPath = arg;
    return 0;
}

static int optJson(ReceiverConfig* c, const char* arg) {
    if (!*arg)
        return usageError("the JSON status file name is empty");
    c->jsonPath = arg;
    return 0;
}
static int optLoop(ReceiverConfig* c, const char*) {
    c->loop = 1;
    return 0;
}

static int optKeepPartial(ReceiverConfig* c, const char*) {
    c->keepPartial = 1;
    return 0;
}

static int optRemoveMismatched(ReceiverConfig* c, const char*) {
    c->removeMismatched = 1;
    return 0;
}

static int optPassive(ReceiverConfig* c, const char*) {
    c->passive = 1;
    return 0;
}

static int optMaxClockSkew(ReceiverConfig* c, const char* arg) {
    long v;
    // The upper bound of 1000000000 still fits an int, so the conversion below loses nothing.
    if (parseInteger(arg, 1, 1000000000, &v) < 0)
        return usageError("invalid --max-clock-skew '%s': give a number of seconds above 0", arg);
    c->maxClockSkewSec = int(v);
    return 0;
}

static int optKey(ReceiverConfig* c, const char* arg) {
    char why[1024];
    // sealLoadKeyFile is given the size of the message buffer but not of the key, so the field's
    // size is tied to SEAL_KEY_BYTES at compile time.
    static_assert(sizeof c->key == SEAL_KEY_BYTES);
    if (sealLoadKeyFile(arg, c->key, why, sizeof why) < 0)
        return usageError("%s", why);
    // Set only after the key has loaded. Keyed mode also makes rxOutputOpen hash the stream when
    // no --sha256 was given.
    c->keyed = 1;
    return 0;
}

static int optCryptoThreads(ReceiverConfig* c, const char* arg) {
    long v;
    // Zero is a real choice here, no extra threads; "not given" is the -1 from initReceiverConfig,
    // which this range keeps a user from entering.
    if (parseInteger(arg, 0, 16, &v) < 0)
        return usageError("invalid --crypto-threads '%s': give a number of threads from 0 to 16",
                          arg);
    c->cryptoThreads = int(v);
    return 0;
}

// The first field of a file as sha256sum writes it ("HEX  NAME"), into `hex`.
static int readSha256File(const char* path, char hex[65]) {
    FILE* f = fopen(path, "r");
    if (!f)
        return usageError("--sha256 @%s: %s", path, strerror(errno));
    // The width of 64 leaves room for the terminator in the 65 bytes of hex. Leading white space
    // is skipped, and reading stops at the blank before the file name.
    int fields = fscanf(f, "%64s", hex);
    fclose(f);
    // For a file that is empty or blank fscanf returns EOF, not 0, hence the comparison with 1.
    if (fields != 1)
        return usageError("--sha256 @%s: the file holds no digest", path);
    return 0;
}

static int optSha256(ReceiverConfig* c, const char* arg) {
    // A null argument is a bare --sha256: print the digest and compare it with nothing given here.
    if (!arg) {
        c->sha256Mode = RX_SHA_PRINT;
        return 0;
    }
    // Declared outside the block that fills it, since hex may point into it until the digest is
    // parsed and named in the error message.
    char fromFile[65];
    const char* hex = arg;
    if (arg[0] == '@') {
        if (readSha256File(arg + 1, fromFile) < 0)
            return -1;
        hex = fromFile;
    }
    if (parseHex32(hex, c->sha256Expected) < 0)
        return usageError("invalid SHA-256 '%s': give 64 hexadecimal digits", hex);
    // The check mode is set last, so it is never on without a digest that parsed.
    c->sha256Mode = RX_SHA_CHECK;
    return 0;
}

// A word after a bare --sha256 that is meant as its value: "@FILE", or a run of hexadecimal
// digits as long as half a digest or more (so that a digest one digit short is refused, not
// taken for the output file's name).
static bool looksLikeDigest(const char* word) {
    // A lone "@" names no file to read, so it is not taken as a value.
    if (word[0] == '@')
        return word[1] != '\0';
    size_t n = strspn(word, "0123456789abcdefABCDEF");
    // The first test holds when the run of digits reaches the end of the word. "cafe" is all
    // hexadecimal but has 4 digits, so it remains a possible file name; 63 digits are taken as a
    // digest and left to optSha256 to judge.
    return word[n] == '\0' && n >= 32;
}

// Pairs an option's code with its handler. apply gets a null arg for an option that takes none,
// and returns 0, or -1 once the message is printed.
struct OptionHandler {
    int code;
    int (*apply)(ReceiverConfig* c, const char* arg);
};

// Codes returned by getopt_long need a row here, except 'h' and 'V', which parseReceiverOptions
// answers before the lookup. The order of rows is free while codes are unique.
static const OptionHandler HANDLERS[] = {
    {'P', optPortBase},
    {'i', optInterface},
    {'s', optSender},
    {'M', optRendezvous},
    {'f', optFile},
    {'p', optPipe},
    {'b', optBuffer},
    {'S', optStart},
    {'t', optTimeout},
    {'n', optSize},
    {'q', optQuiet},
    {OPT_NO_PROGRESS, optNoProgress},
    {'l', optLog},
    {OPT_JSON, optJson},
    {'L', optLoop},
    {OPT_PASSIVE, optPassive},
    {OPT_SHA256, optSha256},
    {OPT_KEEP_PARTIAL, optKeepPartial},
    {OPT_REMOVE_MISMATCHED, optRemoveMismatched},
    {OPT_KEY, optKey},
    {OPT_MAX_CLOCK_SKEW, optMaxClockSkew},
    {OPT_CRYPTO_THREADS, optCryptoThreads},
};

void printReceiverHelp(FILE* out) {
    fputs(HELP, out);
}

// Resets the whole structure, then sets the fields whose default is not zero or that deserve a
// name. Anything stored earlier is lost.
void initReceiverConfig(ReceiverConfig* cfg) {
    *cfg = ReceiverConfig{};
    cfg->portBase = 9000;
    cfg->capabilities = CAP_EXTENDED | CAP_NETWORK_ORDER;
    cfg->joinMode = RX_JOIN_AUTO;
    cfg->joinIntervalMs = 1000;
    cfg->rejoinIntervalMs = 5000;
    cfg->silenceSec = 60;
    cfg->lingerMs = 1000;
    cfg->outputKind = RX_OUT_STDOUT;
    cfg->bufferBytes = 32 << 20;
    cfg->progress = 1;
    cfg->fecRepair = 1;
    cfg->receiveBuffer = 8 << 20;
    cfg->maxClockSkewSec = 30;
    // Outside the 0 to 16 that --crypto-threads accepts, so "not given" stays distinct from an
    // explicit 0.
    cfg->cryptoThreads = -1;
}

static int applyOption(ReceiverConfig* cfg, int code, const char* arg) {
    for (const OptionHandler& h : HANDLERS)
        if (h.code == code)
            return h.apply(cfg, arg);
    // Reached only when a code is in the getopt tables but has no row in HANDLERS: a mistake in
    // the tables, not in the user's input.
    return usageError("option code %d has no handler", code);
}

// The stream written to standard output under another name.
static bool namesStandardOutput(const char* path) {
    // Compares spellings only and opens nothing, so it can run before there is an output.
    return strcmp(path, "/dev/stdout") == 0 || strcmp(path, "/dev/fd/1") == 0 ||
           strcmp(path, "/proc/self/fd/1") == 0;
}

static int checkCombination(ReceiverConfig* cfg) {
    if (cfg->passive && cfg->requestStart)
        return usageError("--passive never sends anything, so it cannot ask for the start");
    // JSON lines mixed into the stream would corrupt it. outputPath is read only for RX_OUT_FILE,
    // because optFile sets the two together. A --pipe without a file is refused as well: its kind
    // is still RX_OUT_STDOUT, where the filter writes.
    if (cfg->jsonPath && strcmp(cfg->jsonPath, "-") == 0 &&
        (cfg->outputKind == RX_OUT_STDOUT ||
         (cfg->outputKind == RX_OUT_FILE && namesStandardOutput(cfg->outputPath))))
        return usageError("--json=- needs standard output, which the stream takes: give the "
                          "stream a file, or --json a path");
    return 0;
}

// The usage message for an unknown option ('?') or one without its argument (':'). For a long
// option optopt holds its code, not a letter: the word itself is shown.
static int optionError(int c, const char* word) {
    // Long options are reported by their word because those without a short form have codes from
    // 256 up, which "%c" could not show.
    bool longForm = strncmp(word, "--", 2) == 0;
    if (c == '?')
        return longForm ? usageError("unrecognized option '%s'", word)
                        : usageError("invalid option -- '%c'", optopt);
    return longForm ? usageError("option '%s' requires an argument", word)
                    : usageError("option requires an argument -- '%c'", optopt);
}

// Returns 0 when the configuration is ready, 1 when help or version was printed and there is
// nothing to receive, and -1 after an error message. On -1 the options before the bad one have
// already been stored.
int parseReceiverOptions(ReceiverConfig* cfg, int argc, char** argv) {
    // GNU getopt takes 0, unlike 1, as a request to reset its internal state too, such as its
    // place within a group of short options.
    optind = 0; // a fresh scan, also when called again (tests)
    // Silences getopt's own messages, so that an error is reported once, in the form of
    // usageError.
    opterr = 0;
    for (;;) {
        int index = -1;
        int c = getopt_long(argc, argv, SHORT_OPTIONS, LONG_OPTIONS, &index);
        if (c == -1)
            break;
        // Help and version end the scan at once: later words are not looked at, while an error in
        // an earlier one has already been returned.
        if (c == 'h') {
            printReceiverHelp(stdout);
            return 1;
        }
        if (c == 'V') {
            printf("%s %s\n", RECEIVER_NAME, RECEIVER_VERSION);
            return 1;
        }
        if (c == '?' || c == ':')
            return optionError(c, argv[optind - 1]);
        // An optional value is glued on ("--sha256=HEX") for getopt; "--sha256 HEX" must not
        // leave the digest unchecked and take it for the output file's name.
        const char* value = optarg;
        // optind is the next word not yet scanned, and stepping past it keeps getopt from seeing
        // the digest again. In "--sha256 disk.img" the word does not look like a digest, so it
        // stays in place and becomes the output file.
        if (c == OPT_SHA256 && !value && optind < argc && looksLikeDigest(argv[optind]))
            value = argv[optind++];
        if (applyOption(cfg, c, value) < 0)
            return -1;
    }
    // By default getopt_long has moved the words that are no options to the end, so FILE may stand
    // before or after the options. The first such word is the file; optind then points at a
    // surplus one, if there is one.
    if (optind < argc && optFile(cfg, argv[optind++]) < 0)
        return -1;
    if (optind < argc)
        return usageError("unexpected argument '%s'", argv[optind]);
    // Left until here because the bare FILE can still change outputKind, on which the --json=-
    // rule depends.
    return checkCombination(cfg);
}
