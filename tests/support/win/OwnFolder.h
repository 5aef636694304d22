#pragma once

#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>

// A new folder PREFIX-XXXXXX in Base; the user's temporary folder, which it inherits its rights from, is
// the user's own.
inline std::filesystem::path MakeOwnFolder(const std::filesystem::path& Base, const std::string& Prefix) {
    static constexpr char Letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device random;
    std::uniform_int_distribution<int> pick(0, static_cast<int>(sizeof Letters) - 2);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = Prefix + "-";
        for (int i = 0; i < 6; ++i) {
            name += Letters[pick(random)];
        }
        std::error_code error;
        if (std::filesystem::create_directory(Base / name, error)) {
            return Base / name;
        }
        if (error) {
            throw std::runtime_error("cannot make a folder in " + Base.string() + ": " + error.message());
        }
    }
    throw std::runtime_error("no free folder name in " + Base.string());
}
