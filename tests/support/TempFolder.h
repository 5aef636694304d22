#pragma once

#include "PrivateFolder.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

// A fresh folder named PREFIX-XXXXXX in Base (the system's temporary folder unless given), only its owner may
// enter, removed with everything in it unless kept. Tests, fuzz targets, benchmarks and the PostgreSQL
// fixture all make their folders with it.
class TTempFolder {
public:
    explicit TTempFolder(const std::filesystem::path& base = std::filesystem::temp_directory_path(),
                         const std::string& prefix = "doorlock-test")
        : path_(MakePrivateFolder(base, prefix)) {}
    ~TTempFolder() {
        if (keep_) {
            return;
        }
        std::error_code ignored;
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ignored);
        std::filesystem::remove_all(path_, ignored);
    }
    TTempFolder(const TTempFolder&) = delete;
    TTempFolder& operator=(const TTempFolder&) = delete;

    // The folder that the environment variable names (to measure another disk, say), else the system's
    // temporary folder.
    static std::filesystem::path BaseFrom(const char* variable) {
        const char* named = std::getenv(variable);
        return named != nullptr && *named != '\0' ? std::filesystem::path(named)
                                                  : std::filesystem::temp_directory_path();
    }

    const std::filesystem::path& Path() const { return path_; }
    // The folder with its trailing separator, as the program names its own folder.
    std::string Folder() const {
        const std::u8string text = path_.u8string();
        return std::string(text.begin(), text.end()) + "/";
    }
    // Leaves the folder and what it holds in place, to be looked at after the run.
    void Keep() { keep_ = true; }

private:
    std::filesystem::path path_;
    bool keep_ = false;
};

inline std::string ReadFileBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFileBytes(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}
