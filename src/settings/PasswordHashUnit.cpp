/*
 * Makes and checks salted password hashes with OpenSSL and converts them to and from a single line
 * of text. ParseHash alone decides whether a stored value is a hash: IsPasswordHash reports its
 * verdict, and VerifyPassword uses it to choose between deriving a digest and comparing clear
 * text. HashPassword and VerifyPassword share DeriveDigest, so equal text, salt and cost give
 * equal digests. Nothing is kept between calls, and a failure in the library is thrown, not
 * reported as a wrong password.
 */
#include "settings/PasswordHashUnit.h"

#include <array>
#include <charconv>
#include <climits>
#include <cstdint>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <optional>
#include <stdexcept>
#include <vector>

namespace {

constexpr std::string_view HashMarker = "pbkdf2-sha256";
constexpr size_t SaltSize = 16;
constexpr size_t DigestSize = 32;
constexpr char Base64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

using TBytes = std::vector<unsigned char>;

std::string EncodeBase64(const TBytes& bytes) {
    std::string out;
    // Three bytes become four characters, rounded up to a whole group: a 16-byte salt takes 24
    // characters, a 32-byte digest 44.
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (size_t i = 0; i < bytes.size(); i += 3) {
        const size_t n = std::min<size_t>(3, bytes.size() - i);
        uint32_t group = static_cast<uint32_t>(bytes[i]) << 16;
        if (n > 1) {
            group |= static_cast<uint32_t>(bytes[i + 1]) << 8;
        }
        if (n > 2) {
            group |= bytes[i + 2];
        }
        out += Base64Alphabet[(group >> 18) & 63];
        out += Base64Alphabet[(group >> 12) & 63];
        // A last group of one byte gives two characters and "==", so 0x4D becomes "TQ=="; one of
        // two bytes gives three characters and "=".
        out += n > 1 ? Base64Alphabet[(group >> 6) & 63] : '=';
        out += n > 2 ? Base64Alphabet[group & 63] : '=';
    }
    return out;
}

int Base64Value(char c) {
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    if (c == '+') {
        return 62;
    }
    if (c == '/') {
        return 63;
    }
    return -1;
}

// Only the canonical padded form is accepted, so that one stored value has exactly one reading.
std::optional<TBytes> DecodeBase64(std::string_view text) {
    if (text.empty() || text.size() % 4 != 0) {
        return std::nullopt;
    }
    // Only the last two characters can count as padding. An "=" anywhere else reaches Base64Value
    // and is refused, as in "A===".
    size_t padding = 0;
    if (text.back() == '=') {
        padding = text[text.size() - 2] == '=' ? 2 : 1;
    }
    TBytes out;
    out.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        const size_t dataChars = last ? 4 - padding : 4;
        uint32_t group = 0;
        for (size_t k = 0; k < 4; ++k) {
            int value = 0;
            if (k < dataChars) {
                value = Base64Value(text[i + k]);
                if (value < 0) {
                    return std::nullopt;
                }
            }
            // Padding places shift in zeros, so the group is always 24 bits wide and its first
            // byte always sits at bit 16.
            group = (group << 6) | static_cast<uint32_t>(value);
        }
        out.push_back(static_cast<unsigned char>(group >> 16));
        if (dataChars > 2) {
            out.push_back(static_cast<unsigned char>(group >> 8));
        }
        if (dataChars > 3) {
            out.push_back(static_cast<unsigned char>(group));
        }
        // Bits below the last whole byte must be zero in the canonical form.
        if ((dataChars == 2 && (group & 0xFFFF) != 0) || (dataChars == 3 && (group & 0xFF) != 0)) {
            return std::nullopt;
        }
    }
    return out;
}

struct THashParts {
    int Iterations;
    TBytes Salt;
    TBytes Digest;
};

std::optional<THashParts> ParseHash(std::string_view stored) {
    std::array<std::string_view, 4> fields;
    size_t start = 0;
    for (size_t k = 0; k < fields.size(); ++k) {
        // The last field takes all that remains, so a surplus "$" ends up in it and is refused
        // below.
        const size_t end = k + 1 < fields.size() ? stored.find('$', start) : stored.size();
        if (end == std::string_view::npos) {
            return std::nullopt;
        }
        fields[k] = stored.substr(start, end - start);
        start = end + 1;
    }
    if (fields[0] != HashMarker || fields[3].find('$') != std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view cost = fields[1];
    if (cost.empty() || cost.front() == '0') {
        return std::nullopt;
    }
    THashParts parts{};
    const auto [end, error] = std::from_chars(cost.data(), cost.data() + cost.size(), parts.Iterations);
    // from_chars stops at the first character that is no digit, so the end check is what refuses
    // "600x".
    if (error != std::errc() || end != cost.data() + cost.size() ||
        parts.Iterations < PasswordHashMinIterations || parts.Iterations > PasswordHashMaxIterations) {
        return std::nullopt;
    }
    auto salt = DecodeBase64(fields[2]);
    auto digest = DecodeBase64(fields[3]);
    // The digest size must be exact because VerifyPassword compares DigestSize bytes of it; the
    // salt may be longer than the minimum.
    if (!salt || salt->size() < SaltSize || !digest || digest->size() != DigestSize) {
        return std::nullopt;
    }
    parts.Salt = std::move(*salt);
    parts.Digest = std::move(*digest);
    return parts;
}

TBytes DeriveDigest(std::string_view text, const TBytes& salt, int iterations) {
    // OpenSSL takes these lengths as int, and a larger size would not survive the casts below.
    if (text.size() > static_cast<size_t>(INT_MAX) || salt.size() > static_cast<size_t>(INT_MAX)) {
        throw std::runtime_error("Password or salt too long to hash");
    }
    TBytes digest(DigestSize);
    if (PKCS5_PBKDF2_HMAC(text.data(), static_cast<int>(text.size()), salt.data(),
                          static_cast<int>(salt.size()), iterations, EVP_sha256(),
                          static_cast<int>(digest.size()), digest.data()) != 1) {
        throw std::runtime_error("PBKDF2 failed");
    }
    return digest;
}

} // namespace

std::string HashPassword(std::string_view Text, int iterations) {
    // ParseHash applies the same bounds; a hash made outside them would later be read as clear
    // text.
    if (iterations < PasswordHashMinIterations || iterations > PasswordHashMaxIterations) {
        throw std::invalid_argument("Password hash cost out of range");
    }
    TBytes salt(SaltSize);
    if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) {
        throw std::runtime_error("No random salt available for the password hash");
    }
    // Each call draws a new salt, so two hashes of one password differ and can be matched only
    // through VerifyPassword.
    const TBytes digest = DeriveDigest(Text, salt, iterations);
    return std::string(HashMarker) + '$' + std::to_string(iterations) + '$' + EncodeBase64(salt) + '$' +
           EncodeBase64(digest);
}

bool IsPasswordHash(std::string_view stored) {
    return ParseHash(stored).has_value();
}

bool VerifyPassword(std::string_view stored, std::string_view Text) {
    if (const auto parts = ParseHash(stored)) {
        // Salt and cost come from the stored value, so hashes made with another cost than the
        // present default still verify.
        const TBytes digest = DeriveDigest(Text, parts->Salt, parts->Iterations);
        return CRYPTO_memcmp(digest.data(), parts->Digest.data(), DigestSize) == 0;
    }
    // CRYPTO_memcmp needs equal lengths, so the sizes are compared first.
    return stored.size() == Text.size() && CRYPTO_memcmp(stored.data(), Text.data(), stored.size()) == 0;
}
