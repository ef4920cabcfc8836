/*
 * Reads single keys of a decoded JSON object and checks their types. Each function looks its key
 * up through one helper that turns an absent key and a null into the same null pointer, then tests
 * the type of what it found. A mismatch ends in one throwing helper, so the messages share one
 * form.
 */
#include "core/json_fields.h"

#include <nlohmann/json.hpp>

#include <cmath>

namespace {
// The pointer leads into `object` and is valid only while that lives unchanged. A value that is no
// object at all counts as having no keys, so readers give their fallback instead of throwing.
const nlohmann::json *present(const nlohmann::json &object, const char *key)
{
    if (!object.is_object())
        return nullptr;
    auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return nullptr;
    return &*it;
}

// Being noreturn, it lets readInt end on this call without a return value.
[[noreturn]] void wrongType(const char *key, const nlohmann::json &value, const char *expected)
{
    throw JsonTypeError(QStringLiteral("Type error: \"%1\" is %2, expected %3.")
                            .arg(QString::fromUtf8(key), QString::fromUtf8(value.type_name()),
                                 QString::fromUtf8(expected)));
}
} // namespace

namespace JsonFields {

qint64 readInt(const nlohmann::json &object, const char *key, qint64 missing)
{
    const nlohmann::json *value = present(object, key);
    if (!value)
        return missing;
    if (value->is_number_integer())
        return value->get<qint64>();
    if (value->is_number_float()) {
        const double d = value->get<double>();
        // 9.2e18 lies just below 2^63 (about 9.223e18), so the cast below cannot overflow; NaN and
        // infinities are refused too.
        if (!std::isfinite(d) || std::fabs(d) >= 9.2e18)
            wrongType(key, *value, "an integer in range");
        // 2.9 gives 2 and -2.9 gives -2.
        return static_cast<qint64>(std::trunc(d));
    }
    wrongType(key, *value, "a number");
}

QString readText(const nlohmann::json &object, const char *key, const QString &missing)
{
    const nlohmann::json *value = present(object, key);
    if (!value)
        return missing;
    if (!value->is_string())
        wrongType(key, *value, "a string");
    return QString::fromStdString(value->get_ref<const std::string &>());
}

QByteArray readBytes(const nlohmann::json &object, const char *key)
{
    const nlohmann::json *value = present(object, key);
    if (!value)
        return {};
    if (!value->is_string())
        wrongType(key, *value, "a string");
    const std::string &text = value->get_ref<const std::string &>();
    // The length is passed along, so a NUL byte inside the string does not cut it short.
    return QByteArray(text.data(), qsizetype(text.size()));
}

bool readBool(const nlohmann::json &object, const char *key, bool missing)
{
    const nlohmann::json *value = present(object, key);
    if (!value)
        return missing;
    if (!value->is_boolean())
        wrongType(key, *value, "a boolean");
    return value->get<bool>();
}

void checkNumber(const nlohmann::json &object, const char *key)
{
    const nlohmann::json *value = present(object, key);
    // An absent or null key passes the check.
    if (value && !value->is_number())
        wrongType(key, *value, "a number");
}

void checkText(const nlohmann::json &object, const char *key)
{
    const nlohmann::json *value = present(object, key);
    if (value && !value->is_string())
        wrongType(key, *value, "a string");
}

void checkBool(const nlohmann::json &object, const char *key)
{
    const nlohmann::json *value = present(object, key);
    if (value && !value->is_boolean())
        wrongType(key, *value, "a boolean");
}

} // namespace JsonFields
