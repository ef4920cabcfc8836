#pragma once

#include <QDateTime>
#include <QString>

#include <optional>

namespace dbtime {
// An ISO-8601 date, optionally followed (after "T" or a blank) by a time with
// optional seconds and fraction, and an optional zone ("Z", +hh, +hh:mm or
// +hhmm). Without a zone the text is a local time. None when it does not parse.
std::optional<QDateTime> parseIsoDateTime(const QString &text);

// Now in local time, to the whole second (the precision the tables keep).
inline QDateTime nowSeconds() { return QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch()); }
} // namespace dbtime
