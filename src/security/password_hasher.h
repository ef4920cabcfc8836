#pragma once

#include <QString>

// Makes and checks the stored form of a user's password:
//   pbkdf2_sha256$<iterations>$<salt base64>$<hash base64>
// (PBKDF2-HMAC-SHA256, 16-byte random salt, 32-byte hash). A stored value of
// 64 lowercase hex digits was written by an older version as the bare
// SHA-256 of the password; it still verifies, and isLegacy() tells the caller
// to store make(password) in its place after the next successful check.
class PasswordHasher {
public:
    static constexpr int kIterations = 600000;

    static QString make(const QString &password);
    static bool verify(const QString &password, const QString &stored);
    static bool isLegacy(const QString &stored);
};
