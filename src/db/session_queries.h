#pragma once

#include "db/sql_types.h"

#include <QDateTime>
#include <QString>

#include <optional>

// One line of a student's session list: the session with the subject of its
// course version and the title of its node (absent when either is gone).
struct StudentSessionInfo {
    qint64 sessionId = 0;
    std::optional<QString> sessionTitle;
    QDateTime startedAt;
    qint64 courseVersionId = 0;
    std::optional<QString> courseSubject;
    std::optional<QString> nodeTitle;
    std::optional<QString> summaryText;
    std::optional<qint64> summaryLitPercent;

    // Builds the record from one result row of the student's session query.
    static StudentSessionInfo fromRow(const SqlRow &row);
    // The start time of a raw value: epoch seconds (milliseconds above
    // 20,000,000,000), an ISO-8601 text, else the current time; local time.
    static QDateTime readStartedAt(const QVariant &raw);
};
