#pragma once

#include "TempFolder.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

// Stops the run with the reason when a property does not hold; the fuzzer keeps the input.
inline void FuzzCheck(bool holds, const char* what) {
    if (!holds) {
        std::fprintf(stderr, "property broken: %s\n", what);
        std::abort();
    }
}

// A folder for the run's files, in memory when the machine offers it; removed at exit.
class TFuzzFolder {
public:
    TFuzzFolder()
        : folder_(std::filesystem::is_directory("/dev/shm") && access("/dev/shm", W_OK) == 0
                      ? std::filesystem::path("/dev/shm")
                      : std::filesystem::temp_directory_path(),
                  "doorlock-fuzz") {}

    std::string File(const char* name) const { return (folder_.Path() / name).string(); }

private:
    TTempFolder folder_;
};
