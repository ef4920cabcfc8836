#pragma once

#include <QStringList>

#include <chrono>

// What a copy of a damaged database could read (AppDatabase::salvageTo).
struct DatabaseSalvageReport {
    qint64 rowsCopied = 0;
    // Rows found unreadable where they were looked for; a table whose end
    // cannot be read and whose row count is not recorded is named in
    // tablesUnreadable instead.
    qint64 rowsUnreadable = 0;
    QStringList tablesUnreadable;
    // The time or size bound was reached: what was read until then is kept.
    bool cutShort = false;
    bool complete() const { return rowsUnreadable == 0 && tablesUnreadable.isEmpty() && !cutShort; }
};

struct DatabaseSalvageBounds {
    std::chrono::milliseconds time{std::chrono::seconds(120)};
    // The new file's largest size; 0: twice what the database holds on disk,
    // at least 64 MiB.
    qint64 maxBytes = 0;
};
