// `auralith --list-devices` run by a test, in an environment of its choosing.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/support/TempDir.h"

namespace e2e_test {

struct DeviceListing {
    int exitCode = -1;  // -1: it did not exit by itself
    std::string out;
    std::string err;
};

// `environment` is one NAME=value entry added to the program's environment.
inline DeviceListing listDevices(const std::string& environment) {
    const al_test::TempDir dir;
    const std::string errPath = dir.file("stderr.txt").string();
    const std::string command =
        environment + " " + AURALITH_BINARY + " --list-devices 2>" + errPath;
    DeviceListing listing;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return listing;
    char chunk[4096];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) listing.out.append(chunk, n);
    const int status = ::pclose(pipe);
    if (WIFEXITED(status)) listing.exitCode = WEXITSTATUS(status);
    std::ifstream errFile(errPath);
    listing.err.assign(std::istreambuf_iterator<char>(errFile), std::istreambuf_iterator<char>());
    return listing;
}

}  // namespace e2e_test
