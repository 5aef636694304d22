/*
 * These tests pin the stored form of a password, "pbkdf2-sha256$iterations$salt$digest", and the
 * three functions that work on it. HashPassword makes such a text, IsPasswordHash decides whether
 * a text has exactly that form, and VerifyPassword uses the same distinction: it recomputes the
 * digest for a hash and compares anything else as clear text.
 */
#include "settings/PasswordHashUnit.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// PBKDF2-HMAC-SHA-256 of "passwordPASSWORDpassword" with salt "saltSALTsaltSALTsaltSALTsaltSALTsalt" and
// 4096 iterations: the first 32 bytes of the published test vector 348c89db...
const std::string KnownHash = "pbkdf2-sha256$4096$c2FsdFNBTFRzYWx0U0FMVHNhbHRTQUxUc2FsdFNBTFRzYWx0$"
                              "NIyJ28vTKy8y2BS4EW6EzysXNH68GAAYHE4qH7jdU+E=";
// "新密码" hashed as UTF-8 with salt 00..0f and 1000 iterations (GBK bytes would give another digest).
const std::string Utf8Hash =
    "pbkdf2-sha256$1000$AAECAwQFBgcICQoLDA0ODw==$+trgVH6upqvD8j+kjVEAJIQoGLKsTqHx2JMx+nu4A6I=";

// Keeps the tests quick; the standard cost is 600 times as high and is used once below.
constexpr int LowCost = 1000;

TEST(PasswordHashTest, VerifiesKnownDigests) {
    EXPECT_TRUE(IsPasswordHash(KnownHash));
    // The salt here is 36 bytes long, so verification must take its length from the stored text
    // and not assume the 16 bytes of new hashes.
    EXPECT_TRUE(VerifyPassword(KnownHash, "passwordPASSWORDpassword"));
    EXPECT_FALSE(VerifyPassword(KnownHash, "passwordPASSWORDpassworD"));
    EXPECT_FALSE(VerifyPassword(KnownHash, ""));
    EXPECT_TRUE(VerifyPassword(Utf8Hash, "新密码"));
    EXPECT_FALSE(VerifyPassword(Utf8Hash, "新密"));
}

TEST(PasswordHashTest, NewHashesCarryCostAndFreshSalt) {
    const std::string first = HashPassword("secret", LowCost);
    const std::string second = HashPassword("secret", LowCost);
    EXPECT_EQ(first.rfind("pbkdf2-sha256$1000$", 0), 0u) << first;
    EXPECT_TRUE(IsPasswordHash(first));
    // Cutting at the last '$' drops the digest and leaves name, cost and salt. The first two are
    // equal in both texts, so a difference can come only from the salt.
    EXPECT_NE(first.substr(0, first.rfind('$')), second.substr(0, second.rfind('$'))) << "salt repeated";
    EXPECT_TRUE(VerifyPassword(first, "secret"));
    EXPECT_TRUE(VerifyPassword(second, "secret"));
    EXPECT_FALSE(VerifyPassword(first, "Secret"));
    EXPECT_FALSE(VerifyPassword(first, "secret "));

    const std::string empty = HashPassword("", LowCost);
    EXPECT_TRUE(VerifyPassword(empty, ""));
    EXPECT_FALSE(VerifyPassword(empty, " "));

    const std::string standard = HashPassword("x");
    EXPECT_EQ(standard.rfind("pbkdf2-sha256$600000$", 0), 0u) << standard;
    // 24 characters hold the 16-byte salt, 1 is the '$', and 44 hold the 32-byte digest.
    EXPECT_EQ(standard.size(), std::string("pbkdf2-sha256$600000$").size() + 24 + 1 + 44);
}

// Each row breaks the form in one small way. The check has to be strict because a value that fails
// it is itself taken as the password.
TEST(PasswordHashTest, AnythingNotExactlyInTheStoredFormIsClearText) {
    const std::string salt = "AAECAwQFBgcICQoLDA0ODw==";
    const std::string digest = "+trgVH6upqvD8j+kjVEAJIQoGLKsTqHx2JMx+nu4A6I=";
    const std::vector<std::string> notHashes = {
        "",
        "mivret",
        "pbkdf2-sha256",
        "PBKDF2-SHA256$1000$" + salt + "$" + digest,
        "pbkdf2-sha1$1000$" + salt + "$" + digest,
        "pbkdf2-sha256$0$" + salt + "$" + digest,
        "pbkdf2-sha256$01000$" + salt + "$" + digest,
        "pbkdf2-sha256$+1000$" + salt + "$" + digest,
        "pbkdf2-sha256$-1$" + salt + "$" + digest,
        "pbkdf2-sha256$10000001$" + salt + "$" + digest,
        "pbkdf2-sha256$99999999999999999999$" + salt + "$" + digest,
        "pbkdf2-sha256$$" + salt + "$" + digest,
        "pbkdf2-sha256$1000$" + salt,
        "pbkdf2-sha256$1000$" + salt + "$" + digest + "$",
        "pbkdf2-sha256$1000$" + salt + "$" + digest + " ",
        " pbkdf2-sha256$1000$" + salt + "$" + digest,
        "pbkdf2-sha256$1000$AAECAwQFBgcICQoLDA0O$" + digest,     // 15-byte salt
        "pbkdf2-sha256$1000$AAECAwQFBgcICQoLDA0ODw$" + digest,   // padding missing
        "pbkdf2-sha256$1000$AAECAwQFBgcICQoLDA0ODx==$" + digest, // bits beyond the last byte
        "pbkdf2-sha256$1000$AAECAwQFBgcI!QoLDA0ODw==$" + digest, // not base64
        "pbkdf2-sha256$1000$" + salt + "$+trgVH6upqvD8j+kjVEAJIQoGLKsTqHx2JMx+nu4A6I",  // padding missing
        "pbkdf2-sha256$1000$" + salt + "$+trgVH6upqvD8j+kjVEAJIQoGLKsTqHx2JMx+nu4Ag==", // 31 bytes
        "pbkdf2-sha256$1000$" + salt + "$+trgVH6upqvD8j+kjVEAJIQoGLKsTqHx2JMx+nu4A6I+", // 33 bytes
    };
    for (const auto& value : notHashes) {
        EXPECT_FALSE(IsPasswordHash(value)) << value;
        // Matching the value against itself proves the clear text path: as a hash, it would not
        // verify with its own text.
        EXPECT_TRUE(VerifyPassword(value, value)) << value;
        EXPECT_FALSE(VerifyPassword(value, value + "x")) << value;
    }
    // The limits themselves are accepted: 10000000 passes where 10000001 failed above, and 1
    // passes where 0 failed. Only the form is examined, so the digest need not belong to that cost
    // and no iterations are run.
    EXPECT_TRUE(IsPasswordHash("pbkdf2-sha256$10000000$" + salt + "$" + digest));
    EXPECT_TRUE(IsPasswordHash("pbkdf2-sha256$1$" + salt + "$" + digest));
}

// One step outside either limit throws instead of being adjusted, so HashPassword cannot produce a
// text that IsPasswordHash would then take for clear text.
TEST(PasswordHashTest, CostOutsideTheBoundsIsRefused) {
    EXPECT_THROW(HashPassword("x", 0), std::invalid_argument);
    EXPECT_THROW(HashPassword("x", PasswordHashMaxIterations + 1), std::invalid_argument);
}

} // namespace
