#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// Who may send requests: SysOption's AllowedClients, a comma-separated list of IPv4 addresses and networks
// ("192.168.1.10, 10.0.0.0/24"). Without the key every address is admitted.
class TAllowedClients {
public:
    // Entries that cannot be read are left out and kept in Malformed; the list then admits only what was
    // read, and nobody when nothing was. An empty or blank list admits every address when the key is not
    // in the file, and nobody when it is (keyInFile): a key the reading rule leaves empty never opens the
    // door to everyone. When the settings file could not be read (listUnknown), nobody knows who was
    // listed, and nobody is admitted.
    explicit TAllowedClients(std::string_view Text, bool keyInFile = false, bool listUnknown = false);

    bool AdmitsEveryone() const { return everyone_; }
    // The settings file could not be read, so every address is refused.
    bool Unknown() const { return unknown_; }
    // The key is in the file but gives an empty list, so every address is refused.
    bool EmptyButPresent() const { return emptyButPresent_; }
    // Address in host byte order.
    bool Admits(uint32_t address) const;
    const std::vector<std::string>& Malformed() const { return malformed_; }

private:
    struct TNetwork {
        uint32_t Address = 0;
        uint32_t Mask = 0;
    };

    bool everyone_ = false;
    bool emptyButPresent_ = false;
    bool unknown_ = false;
    std::vector<TNetwork> networks_;
    std::vector<std::string> malformed_;
};

// Says when a refused address is to be logged: at most once per Interval for each address, so that a flood
// of connections cannot fill the disk.
class TRefusalLog {
public:
    using TClock = std::chrono::steady_clock;

    static constexpr std::chrono::seconds Interval{60};

    // True when a refusal of `address` at `now` is to be written to the log.
    bool ShouldLog(uint32_t address, TClock::time_point now);

private:
    static constexpr std::size_t PruneAbove = 4096;

    std::mutex mutex_;
    std::unordered_map<uint32_t, TClock::time_point> lastLogged_;
};

// The dotted text of an address in host byte order.
std::string Ipv4Text(uint32_t address);
