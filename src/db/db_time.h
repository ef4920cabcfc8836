#pragma once

#include <QDateTime>
#include <QString>

#include <optional>

namespace dbtime {
// An ISO-8601 date, optionally followed (after "T" or a blank) by a time with
// optional seconds and fraction, and an optional zone ("Z", +hh, +hh:mm or
// +hhmm). Without a zone the text is a local time. None when it does not parse.
// The forms written by this system and its server are read directly; the
// rest goes through a regular expression.
std::optional<QDateTime> parseIsoDateTime(const QString &text);
// The same by the regular expression alone (tests hold the two side by side).
std::optional<QDateTime> parseIsoDateTimeByExpression(const QString &text);

// The application's clock: the system's, moved by an offset that tests set
// to play a clock set back or forward. Every stored change time reads it.
qint64 nowMSecs();
void setClockOffsetMSecs(qint64 offset);
// Now in local time, to the millisecond.
inline QDateTime now() { return QDateTime::fromMSecsSinceEpoch(nowMSecs()); }
// Now in local time, to the whole second (the precision the tables keep).
inline QDateTime nowSeconds() { return QDateTime::fromSecsSinceEpoch(nowMSecs() / 1000); }
} // namespace dbtime
