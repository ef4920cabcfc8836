/*
 * Subscribes to a watched query on construction and keeps its values and errors in order of
 * arrival, so that a test can count and inspect them.
 */
#pragma once

#include "db/watch.h"

#include <QStringList>

#include <vector>

// Collects what a watched query delivers.
template <typename T>
struct WatchRecorder {
    std::vector<T> deliveries;
    QStringList errors;
    Subscription subscription;

    explicit WatchRecorder(Watch<T> watch)
    {
        subscription = watch.listen([this](const T &value) { deliveries.push_back(value); },
                                    [this](const QString &error) { errors << error; });
    }
    // The callbacks hold this object's address, so a copy would not receive their deliveries.
    WatchRecorder(const WatchRecorder &) = delete;
    WatchRecorder &operator=(const WatchRecorder &) = delete;

    // Needs at least one delivery; back() on an empty vector is undefined.
    const T &last() const { return deliveries.back(); }
    int count() const { return static_cast<int>(deliveries.size()); }
};
