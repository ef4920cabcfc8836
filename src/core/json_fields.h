#pragma once

#include "core/errors.h"

#include <nlohmann/json_fwd.hpp>

#include <QByteArray>
#include <QString>

// A JSON value of another type than the reader expects (a text where a
// number belongs, ...). Backend answers of the wrong shape fail with it.
class JsonTypeError : public AppException {
public:
    using AppException::AppException;
};

// Readers of one key of a decoded backend object. Absent and null keys give
// the fallback; a present value of another JSON type throws JsonTypeError.
namespace JsonFields {
// Any JSON number, its integer part kept (truncated toward zero).
qint64 readInt(const nlohmann::json &object, const char *key, qint64 missing = 0);
QString readText(const nlohmann::json &object, const char *key, const QString &missing = {});
// A string's UTF-8 bytes as they came (absent or null: empty).
QByteArray readBytes(const nlohmann::json &object, const char *key);
bool readBool(const nlohmann::json &object, const char *key, bool missing);
// Keys that are type-checked but whose value nobody uses.
void checkNumber(const nlohmann::json &object, const char *key);
void checkText(const nlohmann::json &object, const char *key);
void checkBool(const nlohmann::json &object, const char *key);
} // namespace JsonFields
