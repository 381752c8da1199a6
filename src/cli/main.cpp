// Program entry: parse, announce, then one transfer (or one after another in daemon mode).
#include <stdio.h>

#include "cli/cli.h"
#include "governor/governor.h"
#include "log/log.h"
#include "transfer/transfer.h"

static CommandLine commandLine;

int main(int argc, char** argv) {
    // Before anything opens a descriptor: a socket or log file on 0, 1 or 2 would be read as the
    // data or written with the operator's messages.
    guardStandardDescriptors();
    serviceNotifyOpen();
    initCommandLine(&commandLine);
    if (parseCommandLine(&commandLine, argc, argv) < 0)
        return -1;
    checkSource(&commandLine);
    warnUnpacedAsync(&commandLine);
    closeOnExec(commandLine.stats.logFile);
    fprintf(stderr, "Brolvane %s\n", BROLVANE_VERSION);
    // Said once: nothing else tells the operator that receivers without the key cannot join.
    if (commandLine.config.seal)
        fprintf(stderr, "Keyed session: control messages and data are sealed\n");
    openSystemLog();
    SenderConfig* config = &commandLine.config;
    if (commandLine.daemonMode)
        runDaemon(&commandLine.source, config, &commandLine.stats, commandLine.interfaceName);
    int status =
        runTransfer(&commandLine.source, config, &commandLine.stats, commandLine.interfaceName);
    releaseAllGovernors(config);
    // A slow reader of the JSON gets a few seconds to take the last lines.
    jsonStreamClose(&jsonStatus, 5000);
    return status;
}
