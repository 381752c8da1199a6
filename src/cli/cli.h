// The command line: what it decides, and the parser that fills the configuration records.
#pragma once

#include "config/config.h"

// Everything the command line decides.
struct CommandLine {
    SenderConfig config;
    SourceSpec source;
    StatOptions stats;
    const char* interfaceName; // --interface, or null
    int daemonMode;
    int dataAddressGiven;
    int blockSizeGiven;
};

// Fills the records with their start-up values.
void initCommandLine(CommandLine* cl);

// Parses argv (or applies the start-up name "init"), then runs the checks and completions.
// Returns 0 to go on, -1 when the program must end with status 255 (async with point-to-point
// and no data address; the message is already printed). Fatal errors end the process.
int parseCommandLine(CommandLine* cl, int argc, char** argv);

// Ends the run (status 1, one line) when the input names a directory or the --pipe program cannot
// be run: found now, before any receiver joins and waits for a stream that cannot come.
void checkSource(const CommandLine* cl);

// With --async and no pacing but --autorate, warns on standard error that receivers which cannot
// keep up lose data silently. Prints nothing otherwise.
void warnUnpacedAsync(const CommandLine* cl);

// Frees what parsing gave the records: the file name, filter command and rendezvous address
// texts, and every attached governor (its release operation where it has one, else its instance,
// a plain allocation of a built-in). Leaves those fields empty and no governor attached; the log
// file stays open. For a program or test that goes on after the records; main needs none.
void releaseCommandLine(CommandLine* cl);

struct option;
// The parser's own tables, read by the checks that the manual page and the bash completion name
// every option: the short-option string, and the long options ended by an entry with a null name.
const char* senderShortOptions();
const option* senderLongOptions();

// The usage line and a pointer to --help on standard error, status 1.
[[noreturn]] void printUsage(const char* progName);
// The licence notice on standard error, status 0.
[[noreturn]] void printLicense();
// The grouped help on standard output, where a pager can take it; status 0 (1 when it cannot be
// written).
[[noreturn]] void printHelp();
// "brolvane VERSION" on standard output; status 0 (1 when it cannot be written).
[[noreturn]] void printVersion();
