#pragma once

#include "common/ResultUnit.h"

#include <cstdint>
#include <optional>
#include <string>

// What tells one file from another on this machine, whatever path leads to it: a file replaced or moved
// away under the same path has another identity.
struct TFileIdentity {
    uint64_t Device = 0;
    uint64_t Inode = 0;
    bool operator==(const TFileIdentity&) const = default;
};

// The identity of the file path leads to, or the system's reason when it cannot be reached.
TResult<TFileIdentity> FileIdentity(const std::string& path);

// What the path itself names, a symbolic link not followed: Missing also when it cannot be reached (errno
// set).
struct TPathEntry {
    enum class TKind { Missing, Regular, SymbolicLink, Other };
    TKind Kind = TKind::Missing;
    TFileIdentity Identity;
};
TPathEntry PathEntry(const std::string& path);
