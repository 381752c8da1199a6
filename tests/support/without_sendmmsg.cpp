// Runs a program with sendmmsg refused (ENOSYS): without_sendmmsg PROGRAM [ARG...].
#include <stdio.h>
#include <unistd.h>

#include "support/no_sendmmsg.h"

int main(int argc, char** argv) {
    if (argc < 2 || !denySendmmsg()) {
        perror("without_sendmmsg");
        return 2;
    }
    execv(argv[1], argv + 1);
    perror(argv[1]);
    return 2;
}
