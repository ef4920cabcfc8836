#pragma once

#include <nlohmann/json.hpp>

#include <QDateTime>
#include <QString>

struct EncryptedEnvelope;

// Text forms shared by every synchronisation payload. Other installations
// hash and parse these texts, so each form is fixed to the character.
namespace SyncTextForms {

// ISO-8601 in UTC with milliseconds and "Z": 2025-03-01T08:05:09.000Z.
QString timeText(const QDateTime &time);

// Compact JSON, object keys in insertion order, only quote, backslash and
// control characters escaped (everything else, non-ASCII too, as is).
QString jsonText(const nlohmann::ordered_json &value);

// Lowercase hex SHA-256 of the text's UTF-8 bytes.
QString hashText(const QString &text);
// The hash of a map's JSON text: its key order is part of what is hashed.
QString hashJson(const nlohmann::ordered_json &map);

// An envelope as it travels: its JSON text, that text's UTF-8 bytes in
// standard base64 (the "envelope" value) and the hash of the JSON text
// itself, not of the base64 (the "envelope_hash" value).
struct WireEnvelope {
    QString text;
    QString base64;
    QString hash;
};
WireEnvelope wireEnvelope(const EncryptedEnvelope &envelope);

// Sessions and progress are grouped by chapter: the first two levels of a
// knowledge-point key (3.2.1 -> 3.2), "ungrouped" for an empty key and for
// the skill tree's view-state row.
QString chapterKey(const QString &kpKey);

} // namespace SyncTextForms
