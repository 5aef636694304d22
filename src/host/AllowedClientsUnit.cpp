#include "host/AllowedClientsUnit.h"

#include <optional>

namespace {

std::string_view TrimBlanks(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && blank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// A decimal number of 1 to 3 digits, no sign, no blanks; nullopt otherwise.
std::optional<uint32_t> SmallNumber(std::string_view text) {
    if (text.empty() || text.size() > 3) {
        return std::nullopt;
    }
    uint32_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    return value;
}

// Four decimal parts from 0 to 255 separated by dots.
std::optional<uint32_t> ParseIpv4(std::string_view text) {
    uint32_t address = 0;
    for (int part = 0; part < 4; ++part) {
        const std::size_t dot = text.find('.');
        const bool last = part == 3;
        // Only the last part may lack a dot, and it must: "1.2.3" stops at its third part and
        // "1.2.3.4.5" at its fourth.
        if (last != (dot == std::string_view::npos)) {
            return std::nullopt;
        }
        const auto value = SmallNumber(text.substr(0, dot));
        if (!value || *value > 255) {
            return std::nullopt;
        }
        address = (address << 8) | *value;
        text = last ? std::string_view() : text.substr(dot + 1);
    }
    return address;
}

} // namespace

TAllowedClients::TAllowedClients(std::string_view Text, bool keyInFile, bool listUnknown) {
    if (listUnknown) {
        unknown_ = true;
        return;
    }
    if (TrimBlanks(Text).empty()) {
        everyone_ = !keyInFile;
        emptyButPresent_ = keyInFile;
        return;
    }
    while (!Text.empty()) {
        const std::size_t comma = Text.find(',');
        const std::string_view entry = TrimBlanks(Text.substr(0, comma));
        Text = comma == std::string_view::npos ? std::string_view() : Text.substr(comma + 1);
        if (entry.empty()) {
            continue;
        }
        const std::size_t slash = entry.find('/');
        const auto address = ParseIpv4(entry.substr(0, slash));
        std::optional<uint32_t> prefix = 32;
        if (slash != std::string_view::npos) {
            prefix = SmallNumber(entry.substr(slash + 1));
        }
        if (!address || !prefix || *prefix > 32) {
            malformed_.emplace_back(entry);
            continue;
        }
        const uint32_t mask = *prefix == 0 ? 0 : ~uint32_t{0} << (32 - *prefix);
        networks_.push_back({*address & mask, mask});
    }
    emptyButPresent_ = networks_.empty() && malformed_.empty();
}

bool TAllowedClients::Admits(uint32_t address) const {
    if (everyone_) {
        return true;
    }
    for (const TNetwork& network : networks_) {
        if ((address & network.Mask) == network.Address) {
            return true;
        }
    }
    return false;
}

bool TRefusalLog::ShouldLog(uint32_t address, TClock::time_point now) {
    std::lock_guard lock(mutex_);
    if (lastLogged_.size() > PruneAbove) {
        std::erase_if(lastLogged_, [&](const auto& entry) { return now - entry.second >= Interval; });
    }
    const auto [it, inserted] = lastLogged_.try_emplace(address, now);
    if (inserted) {
        return true;
    }
    if (now - it->second >= Interval) {
        it->second = now;
        return true;
    }
    return false;
}

std::string Ipv4Text(uint32_t address) {
    return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
           std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}
