#pragma once

#include <QByteArray>
#include <QObject>
#include <QQuickWindow>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QUrl>

// A documents folder, named the way the desktop names it, holding backups
// a-first.db, b-second.db, c-third.db and older/d-fourth.db, each with one
// user ("from-a" ... "from-d"). The folder is the documents folder while the
// fixture lives; the environment is put back after.
struct BackupChooserFixture {
    BackupChooserFixture();
    ~BackupChooserFixture();
    BackupChooserFixture(const BackupChooserFixture &) = delete;
    BackupChooserFixture &operator=(const BackupChooserFixture &) = delete;

    // A database file with one user, made by this program's own database.
    static void writeDatabaseWith(const QString &path, const QString &user);
    static QStringList userNames(const QString &path);

    // The rows shared by the keyboard tests of a backup chooser: "language",
    // "keys" (pressed once the chooser has opened) and "restored" (the user
    // of the file they choose).
    static void addKeyRows();

    // Presses `keys` ("Down", "Return", "Tab", "Backtab") in `window` with
    // `chooser` open and its list focused; Tab and Shift+Tab must only move
    // the focus (to the accept button before the last key when used). Gives
    // the file chosen when the last key went (empty on a failed check).
    static QUrl pressKeys(QQuickWindow *window, QObject *chooser, const QStringList &keys);

    QTemporaryDir home;
    QString documents;

private:
    QByteArray m_configBefore;
};
