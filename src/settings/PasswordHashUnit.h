#pragma once

#include <string>
#include <string_view>

// The stored form of the administrator password:
//   pbkdf2-sha256$<iterations>$<salt, standard base64>$<digest, standard base64>
// PBKDF2-HMAC-SHA-256 over the password's UTF-8 bytes, a fresh random salt of 16 bytes, a digest of 32 bytes.
// Any value that is not exactly in this form is a clear-text password from an older file.

inline constexpr int PasswordHashIterations = 600000;
// Bounds of a recognised cost: an edited file must not make each password check take minutes.
inline constexpr int PasswordHashMinIterations = 1;
inline constexpr int PasswordHashMaxIterations = 10000000;

// A new salted hash of Text. Throws std::runtime_error when no random salt can be drawn.
std::string HashPassword(std::string_view Text, int iterations = PasswordHashIterations);

// True when stored is in the stored form: the marker, a decimal cost without leading zeros within the
// bounds above, a canonical base64 salt of at least 16 bytes and a canonical base64 digest of 32 bytes.
bool IsPasswordHash(std::string_view stored);

// A hash is checked by deriving Text's digest with its salt and cost; a clear-text value is compared with
// Text byte for byte. Both comparisons take time independent of where the bytes differ.
bool VerifyPassword(std::string_view stored, std::string_view Text);
