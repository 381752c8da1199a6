// Captures what a piece of code writes to standard error, for exact-text checks.
#pragma once

#include <stdio.h>
#include <unistd.h>

#include <string>

#include "support/lab.h"

template <typename F> std::string captureStderr(F fn) {
    fflush(stderr);
    std::string path = tempPath("stderr");
    FILE* f = fopen(path.c_str(), "w+");
    int saved = dup(2);
    dup2(fileno(f), 2);
    fn();
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    fclose(f);
    std::string text = readFile(path);
    unlink(path.c_str());
    return text;
}
