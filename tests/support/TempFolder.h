#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>

// A fresh folder named PREFIX-XXXXXX in Base (the system's temporary folder unless given), only its owner may
// enter, removed with everything in it unless kept. Tests, fuzz targets, benchmarks and the PostgreSQL
// fixture all make their folders with it.
class TTempFolder {
public:
    explicit TTempFolder(const std::filesystem::path& base = std::filesystem::temp_directory_path(),
                         const std::string& prefix = "doorlock-test") {
        // Made with a name no other folder has (creating fails on one that exists), then closed to others
        // before anything goes in; the same on both platforms, which have no mkdtemp in common.
        std::random_device seed;
        std::mt19937_64 names(
            static_cast<uint64_t>(seed()) << 32 ^ seed() ^
            static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
        static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
        for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
            std::string name = prefix + "-";
            for (int i = 0; i < 6; ++i) {
                name += letters[names() % (sizeof letters - 1)];
            }
            std::error_code error;
            if (std::filesystem::create_directory(base / name, error)) {
                path_ = base / name;
            } else if (error) {
                throw std::runtime_error("cannot make a folder in " + base.string() + ": " + error.message());
            }
        }
        if (path_.empty()) {
            throw std::runtime_error("no free folder name in " + base.string());
        }
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::replace);
    }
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
    std::string Folder() const { return path_.string() + "/"; }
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
