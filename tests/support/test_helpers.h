#pragma once

#include "hang_limit.h"

#include <QString>
#include <QTemporaryDir>

#include <functional>
#include <memory>

class AppDatabase;

// A fresh database file in its own temporary folder.
struct TempDatabase {
    QTemporaryDir dir;
    std::unique_ptr<AppDatabase> db;

    TempDatabase();
    ~TempDatabase();
    QString path() const;
    // Reopens the same file with a new AppDatabase.
    void reopen();
};

// Runs the event loop until pending queued deliveries have run.
void drainEvents();

// Runs the event loop until `condition` holds or `limitMs` (a hang) has passed.
void spinUntil(const std::function<bool()> &condition, int limitMs = kHangLimitMs);

// Runs the event loop for `ms`.
void spinFor(int ms);
