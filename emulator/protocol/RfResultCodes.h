#pragma once

#include <cstdint>

// The encoder's result codes, as the door-lock system's driver knows them.
namespace rfwire::code {

inline constexpr std::int32_t kOk = 0;
inline constexpr std::int32_t kNoCard = 2;
inline constexpr std::int32_t kSerialError = 4;
inline constexpr std::int32_t kDataLength = 9;
inline constexpr std::int32_t kDataError = 10;
inline constexpr std::int32_t kBadCommand = 15;
inline constexpr std::int32_t kOutOfMemory = 17;
inline constexpr std::int32_t kNoAnswer = 20;
inline constexpr std::int32_t kNotAuthCard = 22;
inline constexpr std::int32_t kAuthCard = 23;
inline constexpr std::int32_t kOtherSystem = 24;

} // namespace rfwire::code
