// Program entry: parse, announce, then one transfer (or one after another in daemon mode).
#include <stdio.h>

#include "cli/cli.h"
#include "log/log.h"
#include "rendezvous/rendezvous.h"

static CommandLine commandLine;

int main(int argc, char** argv) {
    initCommandLine(&commandLine);
    if (parseCommandLine(&commandLine, argc, argv) < 0)
        return -1;
    fprintf(stderr, "Brolvane %s\n", BROLVANE_VERSION);
    openSystemLog();
    SenderConfig* config = &commandLine.config;
    // A transfer rewrites the data address, the capabilities, duplex and async flags and the slice
    // size for its own receivers. Each transfer of daemon mode starts from the settings of the
    // command line, so that one receiver's address does not become the next group's data address.
    const SenderConfig startup = *config;
    int status =
        runTransfer(&commandLine.source, config, &commandLine.stats, commandLine.interfaceName);
    while (commandLine.daemonMode) {
        freeInterfaceDesc(config->netIf);
        *config = startup;
        runTransfer(&commandLine.source, config, &commandLine.stats, commandLine.interfaceName);
    }
    releaseAllGovernors(config);
    return status;
}
