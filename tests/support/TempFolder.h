#pragma once

#include <cerrno>
#include <cstdlib>
#include <cstring>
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
        // mkdtemp's way without mkdtemp, which Windows lacks: a random name that nobody has taken, made
        // empty and closed to others before anything goes in.
        constexpr char Letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
        std::random_device random;
        std::uniform_int_distribution<size_t> pick(0, sizeof Letters - 2);
        std::error_code error;
        for (int attempt = 0; attempt < 100; ++attempt) {
            std::string name = prefix + "-";
            for (int k = 0; k < 6; ++k) {
                name += Letters[pick(random)];
            }
            const std::filesystem::path candidate = base / name;
            if (std::filesystem::create_directory(candidate, error)) {
                std::filesystem::permissions(candidate, std::filesystem::perms::owner_all, error);
                if (error) {
                    std::error_code ignored;
                    std::filesystem::remove(candidate, ignored);
                    break;
                }
                path_ = candidate;
                return;
            }
            if (error) {
                break;
            }
        }
        throw std::runtime_error("no temporary folder could be made in " + base.string() + ": " +
                                 (error ? error.message() : "every name tried was taken"));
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
