#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sqlite3.h>
#include <stdexcept>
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
    TFuzzFolder() {
        const std::filesystem::path base =
            std::filesystem::is_directory("/dev/shm") && access("/dev/shm", W_OK) == 0
                ? std::filesystem::path("/dev/shm")
                : std::filesystem::temp_directory_path();
        std::string pattern = (base / "doorlock-fuzz-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        path_ = pattern;
    }
    ~TFuzzFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TFuzzFolder(const TFuzzFolder&) = delete;
    TFuzzFolder& operator=(const TFuzzFolder&) = delete;

    std::string File(const char* name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

// An empty record store made from the project's schema.
inline void MakeStoreFile(const std::string& path) {
    std::ifstream in(std::filesystem::path(DOORLOCK_SCHEMA_DIR) / "Client.sqlite.sql");
    const std::string schema((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    const bool made =
        !schema.empty() && sqlite3_exec(db, schema.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    if (!made) {
        throw std::runtime_error("cannot make the record store from the schema");
    }
}
