#pragma once

#include <QString>

// Lowercase hex SHA-256 of the UTF-8 text: names keys, the device and legacy
// password hashes. Stored passwords use PasswordHasher (salted) instead.
class PinHasher {
public:
    static QString hash(const QString &text);
};
