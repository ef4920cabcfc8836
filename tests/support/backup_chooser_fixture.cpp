/*
 * Sets up a temporary documents folder with small backup databases and drives a file chooser
 * through it by key presses. The constructor points the desktop's configuration at the folder, and
 * the destructor puts the environment back. The shared test rows supply the keys to press and the
 * user expected afterwards; pressKeys plays such keys and reports the file chosen, and userNames
 * reads which users a database file holds.
 */
#include "support/backup_chooser_fixture.h"

#include "db/app_database.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <QDir>
#include <QFile>
#include <QMap>
#include <QQuickItem>
#include <QQuickWindow>
#include <QStandardPaths>
#include <QtTest>

// The old value is read in the initialiser, before the body overwrites the variable.
BackupChooserFixture::BackupChooserFixture() : m_configBefore(qgetenv("XDG_CONFIG_HOME"))
{
    documents = home.filePath(QStringLiteral("Docs"));
    QDir().mkpath(documents + QStringLiteral("/older"));
    {
        // The inner block closes the file, so its line is on disk before anything looks up the
        // documents folder.
        QFile dirs(home.filePath(QStringLiteral("user-dirs.dirs")));
        if (dirs.open(QIODevice::WriteOnly))
            dirs.write("XDG_DOCUMENTS_DIR=\"" + documents.toUtf8() + "\"\n");
    }
    // On Linux, Qt finds user-dirs.dirs through this variable. It has to be set before the chooser
    // asks for the documents folder.
    qputenv("XDG_CONFIG_HOME", home.path().toUtf8());
    writeDatabaseWith(documents + QStringLiteral("/a-first.db"), QStringLiteral("from-a"));
    writeDatabaseWith(documents + QStringLiteral("/b-second.db"), QStringLiteral("from-b"));
    writeDatabaseWith(documents + QStringLiteral("/c-third.db"), QStringLiteral("from-c"));
    writeDatabaseWith(documents + QStringLiteral("/older/d-fourth.db"), QStringLiteral("from-d"));
}

BackupChooserFixture::~BackupChooserFixture()
{
    // qgetenv gives an empty array both for an unset variable and for an empty one, so either ends
    // up unset.
    if (m_configBefore.isEmpty())
        qunsetenv("XDG_CONFIG_HOME");
    else
        qputenv("XDG_CONFIG_HOME", m_configBefore);
}

void BackupChooserFixture::writeDatabaseWith(const QString &path, const QString &user)
{
    // A file left at this path would be opened with its old rows, and the database would then hold
    // more than the one user.
    QFile::remove(path);
    auto db = AppDatabase::openFile(path);
    db->createUser(user, QStringLiteral("x"), QStringLiteral("student"));
    db->close();
}

QStringList BackupChooserFixture::userNames(const QString &path)
{
    QStringList names;
    // Reads the file with plain SQLite instead of the program's own database class. Read-only mode
    // never creates a file, so a missing one throws instead of giving an empty list. The sort
    // makes the result comparable as a list.
    SQLite::Database raw(path.toStdString(), SQLite::OPEN_READONLY);
    SQLite::Statement st(raw, "SELECT username FROM users ORDER BY username");
    while (st.executeStep())
        names << QString::fromStdString(st.getColumn(0).getString());
    return names;
}

void BackupChooserFixture::addKeyRows()
{
    // The arrows choose, Enter opens a folder and accepts a file, Tab and
    // Shift+Tab only move the focus. The list starts on nothing, its folder
    // first: three Downs reach the second file.
    QTest::addColumn<QString>("language");
    QTest::addColumn<QStringList>("keys");
    QTest::addColumn<QString>("restored");

    const QStringList toSecondBackup{"Down", "Down", "Down"};
    QTest::newRow("en, Enter on the file") << "en" << (toSecondBackup + QStringList{"Return"}) << "from-b";
    QTest::newRow("zh, Enter on the file") << "zh" << (toSecondBackup + QStringList{"Return"}) << "from-b";
    QTest::newRow("en, Tab to Open") << "en" << (toSecondBackup + QStringList{"Tab", "Return"}) << "from-b";
    // One Tab forward and four Shift+Tabs back reach the same button, so the focus goes round five
    // stops. Adding or removing a stop in the chooser changes the number of keys needed here.
    QTest::newRow("en, Shift+Tab round to Open")
        << "en" << (toSecondBackup + QStringList{"Backtab", "Backtab", "Backtab", "Backtab", "Return"}) << "from-b";
    QTest::newRow("zh, Shift+Tab round to Open")
        << "zh" << (toSecondBackup + QStringList{"Backtab", "Backtab", "Backtab", "Backtab", "Return"}) << "from-b";
    // The first Down lands on the folder "older" and Return opens it; the next Down lands on its
    // only file, d-fourth.db.
    QTest::newRow("zh, Enter opens a folder") << "zh" << QStringList{"Down", "Return", "Down", "Return"} << "from-d";
}

// Checks as it goes and stops at the first failure with a warning and an empty URL. An empty key
// list gives an empty URL as well, without a warning.
QUrl BackupChooserFixture::pressKeys(QQuickWindow *window, QObject *chooser, const QStringList &keys)
{
    auto *list = chooser->findChild<QQuickItem *>(QStringLiteral("file_chooser_list"));
    auto *accept = chooser->findChild<QQuickItem *>(QStringLiteral("file_chooser_accept"));
    if (!list || !accept) {
        qWarning("The chooser has no list or accept button.");
        return {};
    }
    const QMap<QString, Qt::Key> named{{"Down", Qt::Key_Down}, {"Return", Qt::Key_Return}, {"Tab", Qt::Key_Tab},
                                       {"Backtab", Qt::Key_Backtab}};
    // Only rows that move the focus must end on the accept button. In the others the last Return
    // goes to the list itself.
    const bool movesFocus = keys.contains(QStringLiteral("Tab")) || keys.contains(QStringLiteral("Backtab"));
    QUrl chosen;
    for (int i = 0; i < keys.size(); ++i) {
        const QString &key = keys[i];
        // Read before the last key is sent, because that key accepts the file and may close the
        // chooser.
        if (i == keys.size() - 1) {
            // What is chosen when the last key goes; moving the focus
            // before it changed nothing.
            chosen = chooser->property("selectedFile").toUrl();
            if (chosen.fileName().isEmpty() || (movesFocus && window->activeFocusItem() != accept)) {
                qWarning("Before the last key: chosen \"%s\", focus on the accept button: %d",
                         qPrintable(chosen.toString()), window->activeFocusItem() == accept);
                return {};
            }
        }
        // Remembered for the check after the key: Down and Return may change the row, Tab and
        // Shift+Tab may not.
        const int before = list->property("currentIndex").toInt();
        if (key == QLatin1String("Backtab"))
            QTest::keyClick(window, Qt::Key_Tab, Qt::ShiftModifier);
        else
            QTest::keyClick(window, named.value(key));
        // Without this check, a Tab that also moved the list could pick another file, and the
        // failure would show up only later as a wrong user.
        if ((key == QLatin1String("Tab") || key == QLatin1String("Backtab"))
            && list->property("currentIndex").toInt() != before) {
            qWarning("%s moved the list from %d to %d", qPrintable(key), before,
                     list->property("currentIndex").toInt());
            return {};
        }
    }
    return chosen;
}
