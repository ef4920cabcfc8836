#include "services/sync/sync_text_forms.h"

#include "services/sync/session_crypto_service.h"

#include <QCryptographicHash>
#include <QRegularExpression>

namespace SyncTextForms {

QString timeText(const QDateTime &time)
{
    // QDateTime holds milliseconds only, so the optional microsecond digits
    // never appear.
    return time.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")) + u'Z';
}

QString jsonText(const nlohmann::ordered_json &value)
{
    // dump() without indent is compact and, with ensure_ascii off, escapes
    // exactly the quote, the backslash and the control characters.
    return QString::fromStdString(value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

QString hashText(const QString &text)
{
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
}

QString hashJson(const nlohmann::ordered_json &map) { return hashText(jsonText(map)); }

WireEnvelope wireEnvelope(const EncryptedEnvelope &envelope)
{
    WireEnvelope wire;
    wire.text = jsonText(envelope.toJson());
    wire.base64 = QString::fromLatin1(wire.text.toUtf8().toBase64());
    wire.hash = hashText(wire.text);
    return wire;
}

namespace {
// Decimal digits with an optional sign (within 64 bits), or hexadecimal
// after "0x" and an optional sign (within 64 unsigned bits).
bool readsAsInteger(const QString &text)
{
    QStringView digits(text);
    const bool signed_ = digits.startsWith(u'+') || digits.startsWith(u'-');
    if (signed_)
        digits = digits.mid(1);
    const bool hex = digits.startsWith(QLatin1String("0x"), Qt::CaseInsensitive);
    if (hex)
        digits = digits.mid(2);
    if (digits.isEmpty())
        return false;
    for (const QChar c : digits) {
        const char16_t u = c.unicode();
        const bool digit = u >= u'0' && u <= u'9';
        const bool hexLetter = (u >= u'a' && u <= u'f') || (u >= u'A' && u <= u'F');
        if (!digit && !(hex && hexLetter))
            return false;
    }
    bool ok = false;
    // Only whether the value fits matters.
    if (hex) {
        [[maybe_unused]] const quint64 value = digits.toULongLong(&ok, 16);
    } else {
        [[maybe_unused]] const qint64 value = QStringView(text).toLongLong(&ok, 10);
    }
    return ok;
}
} // namespace

QString chapterKey(const QString &kpKey)
{
    static const QRegularExpression leadingChapter(QStringLiteral("^([0-9]+\\.[0-9]+)"));
    const QString key = kpKey.trimmed();
    if (key.isEmpty() || key == QLatin1String("__view_state__"))
        return QStringLiteral("ungrouped");
    if (const QRegularExpressionMatch m = leadingChapter.match(key); m.hasMatch())
        return m.captured(1);
    const QStringList parts = key.split(u'.');
    if (parts.size() < 2)
        return key;
    const QString first = parts[0].trimmed();
    const QString second = parts[1].trimmed();
    if (readsAsInteger(first) && readsAsInteger(second))
        return first + u'.' + second;
    return key;
}

} // namespace SyncTextForms
