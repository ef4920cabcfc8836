/*
 * Supplies an adjustable clock and reads ISO date texts into QDateTime. A text first goes through
 * a hand-written scan that moves a position over date, time, fraction and zone; when the scan
 * gives none, a regular expression decides. Both paths build the result by the same rules, so a
 * change to one of them has to be made in the other too. The clock offset is the only state that
 * changes between calls.
 */
#include "db/db_time.h"

#include <QRegularExpression>

#include <atomic>

namespace dbtime {

namespace {
// Relaxed order is enough: the offset stands alone, and no other data is published through it.
std::atomic<qint64> clockOffset{0};
} // namespace

qint64 nowMSecs() { return QDateTime::currentMSecsSinceEpoch() + clockOffset.load(std::memory_order_relaxed); }

void setClockOffsetMSecs(qint64 offset) { clockOffset.store(offset, std::memory_order_relaxed); }

namespace {
// The number written by `count` ASCII digits at `at`, or -1.
int number(QStringView text, qsizetype at, qsizetype count)
{
    // Checked before any character is read, so callers may pass positions beyond the end of a
    // short text.
    if (at + count > text.size())
        return -1;
    int value = 0;
    for (qsizetype i = at; i < at + count; ++i) {
        const char16_t c = text[i].unicode();
        if (c < u'0' || c > u'9')
            return -1;
        value = value * 10 + (c - u'0');
    }
    return value;
}

bool charAt(QStringView text, qsizetype at, char16_t c) { return at < text.size() && text[at].unicode() == c; }

// The forms this system and its server write ("2026-01-02T03:04:05.678Z",
// "2026-01-02 03:04:05", "2026-01-02T03:04:05+08:00"), read without the
// regular expression. Anything else, and any value out of range, gives
// none, which leaves the text to the general parse: that one decides.
std::optional<QDateTime> parseCommonForm(QStringView text)
{
    // A wrong separator and a bad digit both leave -1, so one test below covers the whole date.
    const int year = number(text, 0, 4);
    const int month = charAt(text, 4, u'-') ? number(text, 5, 2) : -1;
    const int day = charAt(text, 7, u'-') ? number(text, 8, 2) : -1;
    if (year < 0 || month < 0 || day < 0)
        return std::nullopt;
    const QDate date(year, month, day);
    if (!date.isValid())
        return std::nullopt;
    // The date takes ten characters. Without "T" or a blank after it the time stays midnight, and
    // a zone may follow at once.
    qsizetype at = 10;
    QTime time(0, 0);
    if (charAt(text, at, u'T') || charAt(text, at, u' ')) {
        const int hour = number(text, at + 1, 2);
        const int minute = charAt(text, at + 3, u':') ? number(text, at + 4, 2) : -1;
        if (hour < 0 || minute < 0)
            return std::nullopt;
        // Skips the separator, hour and minute: "T03:04" moves the position from 10 to 16, and
        // ":05" below moves it on to 19.
        at += 6;
        int second = 0;
        int ms = 0;
        if (charAt(text, at, u':')) {
            second = number(text, at + 1, 2);
            if (second < 0)
                return std::nullopt;
            at += 3;
            if (charAt(text, at, u'.') || charAt(text, at, u',')) {
                const qsizetype first = ++at;
                while (at < text.size() && text[at].unicode() >= u'0' && text[at].unicode() <= u'9')
                    ++at;
                const qsizetype digits = at - first;
                // The same limit of nine digits as in the expression, so both paths refuse a
                // longer fraction.
                if (digits < 1 || digits > 9)
                    return std::nullopt;
                // Milliseconds: the first three digits, missing ones as 0.
                for (qsizetype i = 0; i < 3; ++i)
                    ms = ms * 10 + (i < digits ? text[first + i].unicode() - u'0' : 0);
            }
        }
        time = QTime(hour, minute, second, ms);
        if (!time.isValid())
            return std::nullopt;
    }
    if (at == text.size())
        return QDateTime(date, time);
    if ((charAt(text, at, u'Z') || charAt(text, at, u'z')) && at + 1 == text.size())
        return QDateTime(date, time, Qt::UTC);
    if (!charAt(text, at, u'+') && !charAt(text, at, u'-'))
        return std::nullopt;
    const int sign = text[at].unicode() == u'-' ? -1 : 1;
    const int hours = number(text, at + 1, 2);
    // This may step past the end of a short zone such as "+8"; the minutes are then not read, and
    // the missing hours refuse the text below. For "+08:00" starting at 19 the position goes to
    // 22, past the colon to 23 and ends at 25, the size of the text.
    at += 3;
    int minutes = 0;
    if (at < text.size()) {
        if (charAt(text, at, u':'))
            ++at;
        minutes = number(text, at, 2);
        at += 2;
    }
    if (hours < 0 || minutes < 0 || at != text.size() || hours > 23 || minutes > 59)
        return std::nullopt;
    // The offset is in seconds east of UTC: "+08:00" gives 28800 and "-03:30" gives -12600.
    return QDateTime(date, time, Qt::OffsetFromUTC, sign * (hours * 3600 + minutes * 60));
}

std::optional<QDateTime> parseByExpression(const QString &text)
{
    // Compiled once, at the first call. Unlike the scan it allows blanks before the zone, as in
    // "2026-01-02 03:04:05 +0800".
    static const QRegularExpression re(QStringLiteral(
        R"(^(\d{4})-(\d{2})-(\d{2})(?:[T ](\d{2}):(\d{2})(?::(\d{2})(?:[.,](\d{1,9}))?)?)?\s*(Z|z|[+-]\d{2}(?::?\d{2})?)?$)"));
    const auto m = re.match(text.trimmed());
    if (!m.hasMatch())
        return std::nullopt;
    const QDate date(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
    if (!date.isValid())
        return std::nullopt;
    int ms = 0;
    // Padding before the cut keeps the place value: "5" becomes "500" and "678912" becomes "678",
    // cut and not rounded.
    if (m.hasCaptured(7))
        ms = (m.captured(7) + QStringLiteral("00")).left(3).toInt();
    QTime time(0, 0);
    if (m.hasCaptured(4)) {
        time = QTime(m.captured(4).toInt(), m.captured(5).toInt(), m.hasCaptured(6) ? m.captured(6).toInt() : 0, ms);
        if (!time.isValid())
            return std::nullopt;
    }
    if (!m.hasCaptured(8))
        return QDateTime(date, time);
    const QString zone = m.captured(8);
    if (zone.compare(QLatin1String("z"), Qt::CaseInsensitive) == 0)
        return QDateTime(date, time, Qt::UTC);
    const int sign = zone.startsWith(u'-') ? -1 : 1;
    // Without the colon "+08:00" and "+0800" both read "0800"; "+08" leaves two digits and so zero
    // minutes.
    const QString digits = QString(zone.mid(1)).remove(u':');
    const int hours = digits.left(2).toInt();
    const int minutes = digits.size() > 2 ? digits.mid(2, 2).toInt() : 0;
    if (hours > 23 || minutes > 59)
        return std::nullopt;
    return QDateTime(date, time, Qt::OffsetFromUTC, sign * (hours * 3600 + minutes * 60));
}
} // namespace

std::optional<QDateTime> parseIsoDateTime(const QString &text)
{
    // None here is no verdict on the text, only a sign that the scan does not know its form.
    if (auto common = parseCommonForm(QStringView(text).trimmed()))
        return common;
    return parseByExpression(text);
}

std::optional<QDateTime> parseIsoDateTimeByExpression(const QString &text) { return parseByExpression(text); }

} // namespace dbtime
