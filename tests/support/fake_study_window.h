/*
 * Replaces the platform window and the workstation lock with objects that only keep state in
 * memory. Requests made through the window interface go through op(), which logs them or throws,
 * while loseFocus(), gainFocus() and requestClose() play the window system and notify the
 * listeners. close() does both: it is logged and then becomes a close request, which preventClose
 * can hold back.
 */
#pragma once

#include "core/errors.h"
#include "platform/study_window.h"
#include "platform/workstation_lock.h"

#include <QStringList>

#include <algorithm>
#include <optional>
#include <vector>

// A window that records what study mode asks of it; tests move its focus and
// send close requests through it.
class FakeStudyWindow : public StudyWindow {
public:
    bool preventClose = false;
    bool alwaysOnTop = false;
    bool focused = true;
    bool open = true;
    QStringList calls;                 // operations in order
    std::optional<QString> failWith;   // every operation throws this while set
    std::vector<StudyWindowListener *> listeners;

    // Logged as "preventClose:1" or "preventClose:0". As op() comes first, a failing call leaves
    // the field as it was.
    void setPreventClose(bool on) override { op(QStringLiteral("preventClose:%1").arg(on)); preventClose = on; }
    void setAlwaysOnTop(bool on) override { op(QStringLiteral("alwaysOnTop:%1").arg(on)); alwaysOnTop = on; }
    bool isFocused() const override { return focused; }
    bool isAlwaysOnTop() const override { return alwaysOnTop; }
    void show() override { op(QStringLiteral("show")); }
    // Only logs the request: `focused` stays as it is until gainFocus().
    void focus() override { op(QStringLiteral("focus")); }
    void close() override { op(QStringLiteral("close")); requestClose(); }
    void addListener(StudyWindowListener *l) override { listeners.push_back(l); }
    void removeListener(StudyWindowListener *l) override { std::erase(listeners, l); }

    // What the window system does.
    void loseFocus()
    {
        focused = false;
        // Goes over a copy, since a listener that removes itself would invalidate the iterators of
        // the original.
        for (auto *l : std::vector(listeners))
            l->onWindowBlur();
    }
    void gainFocus()
    {
        focused = true;
        for (auto *l : std::vector(listeners))
            l->onWindowFocus();
    }
    void requestClose()
    {
        for (auto *l : std::vector(listeners))
            l->onWindowClose();
        // Read after the listeners ran, so one of them can still decide this close.
        if (!preventClose)
            open = false;
    }
    int count(const QString &call) const { return int(calls.count(call)); }

private:
    void op(const QString &name)
    {
        // Throws before logging, so failed operations do not appear in `calls`.
        if (failWith)
            throw AppException(*failWith);
        calls << name;
    }
};

class CountingLocker : public WorkstationLocker {
public:
    int locks = 0;
    void lock() override { ++locks; }
};
