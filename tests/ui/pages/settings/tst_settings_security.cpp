#include "security/password_hasher.h"
#include "security/pin_hasher.h"
#include "services/shell/backup_service.h"
#include "services/shell/log_crypto_service.h"
#include "settings_world.h"
#include "support/damaged_database.h"
#include "support/fake_backend_server.h"
#include "app/restart_widget.h"

#include <QFile>
#include <QtTest>

namespace {
// The trailing blank is deliberate: a password path that trimmed its input would accept "teach pw"
// as well, and the rows that type the trimmed form expect a refusal.
const QString kTeacherPw = QStringLiteral("teach pw ");

// Who is signed in for a teacher-password check.
enum class Who { Nobody, Admin, Teacher, StudentWithTeacher, StudentWithLegacyTeacher, StudentWithPlaceholder,
                 StudentAlone };

// The backend is declared before the world, so it is built first and destroyed last. The world
// takes its base URL on construction and must not outlive the server it talks to.
struct SignedInWorld {
    FakeBackendServer backend;
    std::unique_ptr<SettingsWorld> world;

    explicit SignedInWorld(Who who)
    {
        world = std::make_unique<SettingsWorld>(backend.baseUrl());
        AppDatabase &db = world->db();
        switch (who) {
        case Who::Nobody:
            break;
        case Who::Admin:
            QVERIFY(runTask(world->auth->login(QStringLiteral("admin"), QStringLiteral("admin pw"))));
            break;
        case Who::Teacher:
            backend.addAccount("tina", kTeacherPw.toStdString(), "teacher");
            QVERIFY(runTask(world->auth->login(QStringLiteral("tina"), kTeacherPw)));
            break;
        // Covers the four student roles. Each of the first three creates a teacher whose stored
        // hash differs in kind, and StudentAlone matches none of the conditions, so teacherId
        // stays empty and no link is written.
        default: {
            std::optional<qint64> teacherId;
            if (who == Who::StudentWithTeacher)
                teacherId = db.createUser(QStringLiteral("tom"), PasswordHasher::make(kTeacherPw), QStringLiteral("teacher"));
            if (who == Who::StudentWithLegacyTeacher)
                teacherId = db.createUser(QStringLiteral("tom"), PinHasher::hash(kTeacherPw), QStringLiteral("teacher"));
            if (who == Who::StudentWithPlaceholder)
                teacherId = db.createUser(QStringLiteral("ph"), AppDatabase::_remoteTeacherPlaceholderPinHash(),
                                          QStringLiteral("teacher"));
            backend.addAccount("sam", "student pw", "student");
            QVERIFY(runTask(world->auth->login(QStringLiteral("sam"), QStringLiteral("student pw"))));
            if (teacherId) {
                // The link can be written only after the login, because the student's local id
                // comes from the signed-in user. The refresh then has to follow the write, or the
                // session would go on holding the user as loaded before the teacher was set.
                db.updateStudentTeacherId(world->auth->currentUser()->id, *teacherId);
                world->auth->refreshCurrentUser();
            }
        }
        }
    }
};

// Sets the flag through the settings object instead of the page's toggle handler, so no prompt is
// involved. Callers use it before opening the page, which then starts with study mode already on
// or off.
void setStudyModeStored(SettingsWorld &world, bool on)
{
    world.settings->updateStudyMode(on);
}
} // namespace

// Teacher password, study mode, quitting, password changes, export and
// restore: the settings page over a real database and backend stand-in.
class TestSettingsSecurity : public QObject {
    Q_OBJECT
private slots:
    // Qt Test runs this before each data row as well as before each plain test. The log key is
    // therefore cleared between rows too, while the shared world survives only as long as the
    // running function is teacherPinMatrix. Any other test drops it first and starts without a
    // leftover signed-in world.
    void init()
    {
        LogCryptoService::instance().clear();
        if (QLatin1String(QTest::currentTestFunction()) != QLatin1String("teacherPinMatrix"))
            m_pinWorld.reset();
    }
    // When the matrix is the last or only function run, no later init() releases its world, so it
    // is released here.
    void cleanupTestCase() { m_pinWorld.reset(); }
    void teacherPinMatrix_data();
    void teacherPinMatrix();
    void studyModeOnAndOff();
    void quit_data();
    void quit();
    void changePasswordMessages_data();
    void changePasswordMessages();
    void changeStudentPassword();
    void exportThroughService();
    void exportOfDamagedDatabase_data();
    void exportOfDamagedDatabase();
    void exportProposesAFreeName();
    void restoreThroughService();
    void restoreInStudyModeNeedsTeacher();

private:
    // Signing in costs seconds under the sanitizer and checking the teacher
    // password changes nothing, so neighbouring rows of one role share a world.
    SignedInWorld &pinWorld(Who who);
    std::unique_ptr<SignedInWorld> m_pinWorld;
    // Meaningful only while m_pinWorld is set. The initial Nobody cannot be mistaken for a ready
    // world, since pinWorld() tests the pointer first.
    Who m_pinWho = Who::Nobody;
};

// The returned reference stays valid until a call with another role or until init() runs for
// another test. Only the latest role is kept, so the saving depends on row order: the matrix's
// twelve rows build seven worlds, and alternating two roles would rebuild on every row.
SignedInWorld &TestSettingsSecurity::pinWorld(Who who)
{
    if (!m_pinWorld || m_pinWho != who) {
        // The old world leaves the app context before the new one enters it.
        m_pinWorld.reset();
        m_pinWorld = std::make_unique<SignedInWorld>(who);
        m_pinWho = who;
    }
    return *m_pinWorld;
}

// Keep rows of the same role next to each other, as pinWorld() caches one role at a time. Rows
// with asked set to false still queue the right password, which shows that the refusal comes
// before any prompt and not from a bad answer.
void TestSettingsSecurity::teacherPinMatrix_data()
{
    QTest::addColumn<Who>("who");
    QTest::addColumn<QVariant>("typed"); // invalid: the prompt was cancelled
    QTest::addColumn<bool>("asked");
    QTest::addColumn<bool>("confirmed");
    QTest::addColumn<QString>("message");
    const QVariant right(kTeacherPw);
    QTest::newRow("nobody signed in") << Who::Nobody << right << false << false << "Not logged in.";
    QTest::newRow("administrator") << Who::Admin << right << false << false << "Teacher account not found.";
    QTest::newRow("student without teacher") << Who::StudentAlone << right << false << false
                                             << "Teacher account not found.";
    QTest::newRow("teacher, own password") << Who::Teacher << right << true << true << "";
    QTest::newRow("teacher, wrong password") << Who::Teacher << QVariant("nope") << true << false << "Invalid password.";
    QTest::newRow("teacher, password trimmed") << Who::Teacher << QVariant(kTeacherPw.trimmed()) << true << false
                                               << "Invalid password.";
    // Blank input is expected to act like a cancelled prompt: the question was asked and not
    // confirmed, but no "Invalid password." appears. The wrong and trimmed passwords above do
    // produce that text.
    QTest::newRow("teacher, blanks only") << Who::Teacher << QVariant("   ") << true << false << "";
    QTest::newRow("teacher, cancelled") << Who::Teacher << QVariant() << true << false << "";
    QTest::newRow("student with teacher") << Who::StudentWithTeacher << right << true << true << "";
    QTest::newRow("student, own password is not the teacher's")
        << Who::StudentWithTeacher << QVariant("student pw") << true << false << "Invalid password.";
    QTest::newRow("student with legacy-hash teacher") << Who::StudentWithLegacyTeacher << right << true << true << "";
    QTest::newRow("student with placeholder teacher")
        << Who::StudentWithPlaceholder << QVariant("remote_teacher_placeholder") << true << false
        << "Invalid password.";
}

// The world may be shared with earlier rows, but the page, the message collector and the dialog
// script are new for each row. The recorded prompts and the last message therefore belong to this
// row alone.
void TestSettingsSecurity::teacherPinMatrix()
{
    QFETCH(Who, who);
    QFETCH(QVariant, typed);
    QFETCH(bool, asked);
    QFETCH(bool, confirmed);
    QFETCH(QString, message);
    SignedInWorld &s = pinWorld(who);
    auto page = s.world->openPage();
    Messages messages(*page);
    DialogScript dialogs(*page);
    dialogs.answers << typed;
    QCOMPARE(runTask(page->_confirmTeacherPin()), confirmed);
    QCOMPARE(dialogs.asked, asked ? QStringList{"teacherPin"} : QStringList());
    QCOMPARE(messages.last(), message);
}

// Study mode shows in three places that have to agree: the stored setting, the lock, and the
// window's refusal to close. The stored value is loaded again from the repository at each step, so
// a change held only by the page would not pass.
void TestSettingsSecurity::studyModeOnAndOff()
{
    SignedInWorld s(Who::Teacher);
    SettingsWorld &world = *s.world;
    FakeStudyWindow window;
    world.lock->setWindow(&window);
    auto page = world.openPage();
    Messages messages(*page);
    DialogScript dialogs(*page);

    // On: no password, stored and started at once.
    runTask(page->_handleStudyModeToggle(true));
    QVERIFY(dialogs.asked.isEmpty());
    QVERIFY(world.services->settingsRepository().load().studyModeEnabled);
    QVERIFY(world.lock->isEnabled());
    QVERIFY(window.preventClose);
    // The same value again does nothing.
    runTask(page->_handleStudyModeToggle(true));
    QVERIFY(dialogs.asked.isEmpty());

    // Off with a wrong password: nothing changes.
    dialogs.answers << QVariant("wrong");
    runTask(page->_handleStudyModeToggle(false));
    QCOMPARE(messages.last(), QStringLiteral("Invalid password."));
    QVERIFY(page->studyModeEnabled());
    QVERIFY(world.services->settingsRepository().load().studyModeEnabled);
    QVERIFY(world.lock->isEnabled());

    // Off with the teacher's password: stored false, study mode ends.
    dialogs.answers << QVariant(kTeacherPw);
    runTask(page->_handleStudyModeToggle(false));
    QVERIFY(!page->studyModeEnabled());
    QVERIFY(!world.services->settingsRepository().load().studyModeEnabled);
    QVERIFY(!world.lock->isEnabled());
    QVERIFY(!window.preventClose);
    // The fake window is a local declared after the world, so it is destroyed first. Detaching it
    // here keeps the lock from holding a pointer to a dead window while the world is torn down.
    world.lock->setWindow(nullptr);

    // Nobody signed in cannot switch it off.
    SettingsWorld alone;
    setStudyModeStored(alone, true);
    auto other = alone.openPage();
    Messages otherMessages(*other);
    runTask(other->_handleStudyModeToggle(false));
    QCOMPARE(otherMessages.last(), QStringLiteral("Not logged in."));
    QVERIFY(alone.services->settingsRepository().load().studyModeEnabled);
}

// The last row has the window fail and still expects the exit, so an error while closing must not
// trap the user in the program. In the two refused study-mode rows the exit handler must not run
// at all.
void TestSettingsSecurity::quit_data()
{
    QTest::addColumn<bool>("studyMode");
    QTest::addColumn<QVariant>("typed");
    QTest::addColumn<bool>("windowFails");
    QTest::addColumn<bool>("exits");
    QTest::addColumn<QStringList>("asked");
    QTest::newRow("outside study mode: no password") << false << QVariant() << false << true << QStringList();
    QTest::newRow("study mode, right password") << true << QVariant(kTeacherPw) << false << true
                                                << QStringList{"teacherPin"};
    QTest::newRow("study mode, wrong password") << true << QVariant("no") << false << false
                                                << QStringList{"teacherPin"};
    QTest::newRow("study mode, cancelled") << true << QVariant() << false << false << QStringList{"teacherPin"};
    QTest::newRow("window refuses: still exits") << false << QVariant() << true << true << QStringList();
}

void TestSettingsSecurity::quit()
{
    QFETCH(bool, studyMode);
    QFETCH(QVariant, typed);
    QFETCH(bool, windowFails);
    QFETCH(bool, exits);
    QFETCH(QStringList, asked);
    SignedInWorld s(Who::Teacher);
    SettingsWorld &world = *s.world;
    FakeStudyWindow window;
    world.lock->setWindow(&window);
    setStudyModeStored(world, studyMode);
    auto page = world.openPage();
    DialogScript dialogs(*page);
    // Queued in every row, including those that should not prompt. The comparison of the recorded
    // prompts below then decides whether the page asked.
    dialogs.answers << typed;
    QStringList exitSeen;
    // Stores the window calls made up to the moment of the exit, joined by commas. One entry thus
    // proves both that the exit happened once and what had already been done to the window before
    // it.
    page->setExitHandler([&] { exitSeen << window.calls.join(','); });
    if (windowFails)
        window.failWith = QStringLiteral("window gone");
    // Drops whatever the window logged while the lock and the page were set up, so that the
    // sequence compared below holds only the calls made by quitting.
    window.calls.clear();

    runTask(page->_handleQuit());
    QCOMPARE(dialogs.asked, asked);
    QCOMPARE(exitSeen.size(), exits ? 1 : 0);
    if (exits && !windowFails) {
        // One close allowed, prevention off, then the close, all before the exit.
        QCOMPARE(exitSeen.first(), QStringLiteral("preventClose:0,preventClose:0,close"));
        QVERIFY(!window.open);
    } else {
        // Two different cases end here. After a refused password the program goes on with its
        // window, and after a window failure the exit handler has run although the window never
        // closed.
        QVERIFY(window.open);
    }
    world.lock->setWindow(nullptr);
}

// The rows pin the order of the checks. In the first, the confirmation "  " also differs from "new
// pw", yet no mismatch is reported, so blank fields are tested first. In the second, both the
// current password and the confirmation are wrong, and the mismatch is the one reported.
void TestSettingsSecurity::changePasswordMessages_data()
{
    QTest::addColumn<QString>("current");
    QTest::addColumn<QString>("newPassword");
    QTest::addColumn<QString>("confirm");
    QTest::addColumn<bool>("closes");
    QTest::addColumn<QString>("message");
    QTest::newRow("a field blank") << kTeacherPw << "new pw" << "  " << false << "";
    QTest::newRow("mismatch before the current password") << "wrong" << "new pw" << "new pw2" << false
                                                          << "Passwords do not match.";
    QTest::newRow("wrong current") << "wrong" << "new pw" << "new pw" << false << "Current password is incorrect.";
    QTest::newRow("current trimmed is not the password") << kTeacherPw.trimmed() << "new pw" << "new pw" << false
                                                         << "Current password is incorrect.";
    QTest::newRow("changed, blanks kept") << kTeacherPw << " new pw " << " new pw " << true << "Password updated.";
}

// Each row signs in to a world of its own, because a successful change would leave the next row
// with a different current password. A refused change must leave the stored hash exactly as it
// was, not merely still valid for the old password.
void TestSettingsSecurity::changePasswordMessages()
{
    QFETCH(QString, current);
    QFETCH(QString, newPassword);
    QFETCH(QString, confirm);
    QFETCH(bool, closes);
    QFETCH(QString, message);
    SignedInWorld s(Who::Teacher);
    SettingsWorld &world = *s.world;
    auto page = world.openPage();
    Messages messages(*page);
    const qint64 id = world.auth->currentUser()->id;
    const QString before = world.db().getUserById(id)->pinHash;

    QCOMPARE(page->changePassword(current, newPassword, confirm), closes);
    QCOMPARE(messages.last(), message);
    const QString after = world.db().getUserById(id)->pinHash;
    if (!closes) {
        QCOMPARE(after, before);
        return;
    }
    QVERIFY(PasswordHasher::verify(newPassword, after));
    // The blanks around " new pw " are part of the password, so the trimmed form must not verify
    // against the stored hash.
    QVERIFY(!PasswordHasher::verify(newPassword.trimmed(), after));
    QVERIFY(!PasswordHasher::isLegacy(after));
    QCOMPARE(world.auth->currentUser()->pinHash, after); // reloaded
    // The log key follows the new password: a text written now decrypts
    // after signing in with it.
    const QString enc = LogCryptoService::instance().encryptForCurrentUser(QStringLiteral("note"));
    // Forgetting the key first matters: otherwise the decryption below could succeed with the key
    // still in memory and prove nothing about the one activated from the new password.
    LogCryptoService::instance().clear();
    LogCryptoService::instance().activate(newPassword, QStringLiteral("teacher"), id);
    QCOMPARE(LogCryptoService::instance().decryptForCurrentUser(enc), std::optional(QStringLiteral("note")));
}

void TestSettingsSecurity::changeStudentPassword()
{
    SignedInWorld s(Who::Teacher);
    SettingsWorld &world = *s.world;
    auto page = world.openPage();
    Messages messages(*page);
    QSignalSpy dialog(page.get(), &SettingsPage::studentPasswordDialogRequested);

    runTask(page->_openStudentPasswordDialog());
    QCOMPARE(messages.last(), QStringLiteral("No students yet."));
    QCOMPARE(dialog.count(), 0);

    const qint64 teacherId = world.auth->currentUser()->id;
    AppDatabase &db = world.db();
    const qint64 ann = db.createUser(QStringLiteral("ann"), PasswordHasher::make("a"), QStringLiteral("student"), teacherId);
    const qint64 bob = db.createUser(QStringLiteral("bob"), PasswordHasher::make("b"), QStringLiteral("student"), teacherId);
    // Created without a teacher id, so this student must be missing from the dialog's list and be
    // refused further down.
    const qint64 stranger = db.createUser(QStringLiteral("zed"), PasswordHasher::make("z"), QStringLiteral("student"));
    runTask(page->_openStudentPasswordDialog());
    QCOMPARE(dialog.count(), 1);
    const QVariantList students = dialog.first().first().toList();
    QCOMPARE(students.size(), 2);
    QStringList names;
    for (const QVariant &v : students)
        names << v.toMap().value("username").toString();
    // Sorted because the order in which the page lists students is not part of what is checked.
    names.sort();
    QCOMPARE(names, (QStringList{"ann", "bob"}));

    QVERIFY(!page->changeStudentPassword(bob, QStringLiteral("new b"), QStringLiteral("wrong")));
    QCOMPARE(messages.last(), QStringLiteral("Current password is incorrect."));
    QVERIFY(!page->changeStudentPassword(bob, QStringLiteral("  "), kTeacherPw));
    QVERIFY(page->changeStudentPassword(bob, QStringLiteral("new b"), kTeacherPw));
    QCOMPARE(messages.last(), QStringLiteral("Password updated."));
    QVERIFY(PasswordHasher::verify(QStringLiteral("new b"), db.getUserById(bob)->pinHash));
    QVERIFY(PasswordHasher::verify(QStringLiteral("a"), db.getUserById(ann)->pinHash));
    // Only the teacher's own students.
    QVERIFY(!page->changeStudentPassword(stranger, QStringLiteral("taken"), kTeacherPw));
    // The attempt above used the correct teacher password, so the refusal can only come from the
    // student not being this teacher's. The unchanged hash shows that nothing was written before
    // the refusal.
    QVERIFY(PasswordHasher::verify(QStringLiteral("z"), db.getUserById(stranger)->pinHash));
}

void TestSettingsSecurity::exportThroughService()
{
    SettingsWorld world;
    auto page = world.openPage();
    Messages messages(*page);
    DialogScript dialogs(*page);

    // Cancelled file dialog: nothing happens.
    runTask(page->_exportDb());
    // No answer was queued, and an empty script counts as a cancelled dialog.
    QCOMPARE(dialogs.asked, QStringList{"exportFile"});
    QVERIFY(messages.texts.isEmpty());

    const QString target = world.dir.filePath(QStringLiteral("brightlore_backup.db"));
    dialogs.answers << QVariant(QUrl::fromLocalFile(target));
    runTask(page->_exportDb());
    QCOMPARE(messages.last(), QStringLiteral("Backup exported."));
    BackupService::checkBackupFile(target);

    // An existing, non-empty target fails; the user sees why and the file stays.
    QFile other(world.dir.filePath(QStringLiteral("notes.txt")));
    QVERIFY(other.open(QIODevice::WriteOnly));
    other.write("keep me");
    other.close();
    // The answer is a plain path here and a file URL in the exports before and after it, so the
    // page has to accept both forms.
    dialogs.answers << QVariant(other.fileName());
    runTask(page->_exportDb());
    QCOMPARE(messages.last(),
             QStringLiteral("\"notes.txt\" already exists. A backup never replaces a file: choose a new name."));
    world.l10n.setLocale(QLocale(QLocale::Chinese));
    dialogs.answers << QVariant(QUrl::fromLocalFile(target));
    runTask(page->_exportDb());
    QCOMPARE(messages.last(), QStringLiteral("“brightlore_backup.db”已存在。备份不会覆盖已有文件，请换一个新文件名。"));
    QVERIFY(other.open(QIODevice::ReadOnly));
    QCOMPARE(other.readAll(), QByteArray("keep me"));
}

void TestSettingsSecurity::exportOfDamagedDatabase_data()
{
    QTest::addColumn<QString>("language");
    QTest::newRow("en") << "en";
    QTest::newRow("zh") << "zh";
}

// The export of a database with a damaged page saves what can be read and
// says plainly, in the user's language, how many rows it could not.
void TestSettingsSecurity::exportOfDamagedDatabase()
{
    QFETCH(QString, language);
    SettingsWorld world;
    AppDatabase &db = world.db();
    const qint64 session = db.insert(ChatSessionsCompanion::insert(1, 1, QStringLiteral("1.1")));
    // Writes 2000 messages in one statement. Each body is 60 zero bytes as hex with every "00"
    // replaced by "ab", which makes 120 characters; message 1 is 131 characters long with its
    // prefix. The table therefore spans many pages, and destroying one leaves most rows readable.
    db.customStatement(
        QStringLiteral("INSERT INTO chat_messages (session_id, role, content) "
                       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
                       "SELECT ?, 'user', 'Message ' || i || ': ' || replace(hex(zeroblob(60)), '00', 'ab') FROM n"),
        {session});
    // Everything in the file itself, and nothing of it kept in memory: the
    // next read of the messages reads the file.
    db.select(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)"));
    db.select(QStringLiteral("PRAGMA shrink_memory"));
    const DamagedDatabase::Page page = DamagedDatabase::leafOf(db.path(), QStringLiteral("chat_messages"), 1);
    // A page without rows would make the checks below pass with nothing lost. The count has to be
    // taken before the overwrite, since the rows can no longer be read from the page afterwards.
    QVERIFY(page.rows > 0);
    DamagedDatabase::overwritePage(db.path(), page.number);

    world.l10n.setLocale(QLocale(language));
    auto page_ = world.openPage();
    Messages messages(*page_);
    DialogScript dialogs(*page_);
    const QString target = world.dir.filePath(QStringLiteral("brightlore_backup.db"));
    dialogs.answers << QVariant(QUrl::fromLocalFile(target));
    runTask(page_->_exportDb());
    QCOMPARE(messages.last(), world.l10n.text(QStringLiteral("settingsBackupExportedDamaged")) + u' '
                                  + world.l10n.text(QStringLiteral("salvageRowsMissing")).arg(page.rows));
    // The comparison above builds its expected text from the same translations, so a translation
    // that lacked the place for the number would match itself. This line makes sure that the count
    // really reaches the user.
    QVERIFY(messages.last().contains(QString::number(page.rows)));
    BackupService::checkBackupFile(target);
    // Exactly the rows of the damaged page may be missing: if it held 25, the backup must hold
    // 1975.
    QCOMPARE(DamagedDatabase::rowCount(target, QStringLiteral("chat_messages")), 2000 - page.rows);
}

void TestSettingsSecurity::exportProposesAFreeName()
{
    SettingsWorld world;
    auto page = world.openPage();
    QTemporaryDir folder;
    // Looks at the folder anew on each call, so every comparison sees the files created just
    // before it.
    const auto proposed = [&] { return page->proposedBackupFile(QUrl::fromLocalFile(folder.path())).fileName(); };
    QCOMPARE(proposed(), QStringLiteral("brightlore_backup.db"));
    world.services->backupService().exportTo(folder.filePath(QStringLiteral("brightlore_backup.db")));
    QCOMPARE(proposed(), QStringLiteral("brightlore_backup_2.db"));
    // Any file of that name counts, a gap is filled first.
    QFile(folder.filePath(QStringLiteral("brightlore_backup_2.db"))).open(QIODevice::WriteOnly);
    QFile(folder.filePath(QStringLiteral("brightlore_backup_4.db"))).open(QIODevice::WriteOnly);
    QCOMPARE(proposed(), QStringLiteral("brightlore_backup_3.db"));
    // A plain folder path gives the same proposal as a folder URL, and the result is a complete
    // file URL inside that folder.
    QCOMPARE(page->proposedBackupFile(folder.path()).toLocalFile(), folder.filePath(QStringLiteral("brightlore_backup_3.db")));
}

// The user "later" is added after the export and so marks which database is in place: present
// means the running one was kept, absent means the backup replaced it.
void TestSettingsSecurity::restoreThroughService()
{
    int restarts = 0;
    RestartWidget::setHandler([&] { ++restarts; });
    SettingsWorld world;
    auto page = world.openPage();
    Messages messages(*page);
    DialogScript dialogs(*page);
    const QString backup = world.dir.filePath(QStringLiteral("backup.db"));
    world.services->backupService().exportTo(backup);
    world.db().createUser(QStringLiteral("later"), PasswordHasher::make("x"), QStringLiteral("student"));

    // Cancelling the confirmation leaves the database as it is.
    dialogs.answers << QVariant(backup) << QVariant(false);
    runTask(page->_restoreDb());
    QCOMPARE(dialogs.asked, (QStringList{"restoreFile", "restoreConfirm"}));
    QVERIFY(world.db().findUserByUsername(QStringLiteral("later")));

    // A file that is no backup is refused with a message and no restart.
    QFile junk(world.dir.filePath(QStringLiteral("junk.db")));
    QVERIFY(junk.open(QIODevice::WriteOnly));
    junk.write("not a database");
    junk.close();
    // The confirmation is accepted this time, so the refusal has to come from the check of the
    // file and not from the user.
    dialogs.answers << QVariant(junk.fileName()) << QVariant(true);
    runTask(page->_restoreDb());
    QVERIFY(!messages.last().isEmpty());
    // Lets queued events run before counting, so that a restart posted to the event loop would be
    // noticed and not missed.
    drainEvents();
    QCOMPARE(restarts, 0);
    QVERIFY(world.db().findUserByUsername(QStringLiteral("later")));

    dialogs.answers << QVariant(backup) << QVariant(true);
    runTask(page->_restoreDb());
    QCOMPARE(messages.last(), QStringLiteral("Database restored. Restarting..."));
    drainEvents();
    QCOMPARE(restarts, 1);
    // The file in place is the backup: the later user is gone.
    AppDatabase reopened(world.dir.filePath(QStringLiteral("docs/brightlore.db")));
    QVERIFY(!reopened.findUserByUsername(QStringLiteral("later")));
    // The handler refers to a local counter and is kept outside this test, so it must be removed
    // before the counter goes out of scope.
    RestartWidget::setHandler({});
}

void TestSettingsSecurity::restoreInStudyModeNeedsTeacher()
{
    int restarts = 0;
    RestartWidget::setHandler([&] { ++restarts; });
    SignedInWorld s(Who::Teacher);
    SettingsWorld &world = *s.world;
    setStudyModeStored(world, true);
    auto page = world.openPage();
    Messages messages(*page);
    DialogScript dialogs(*page);
    const QString backup = world.dir.filePath(QStringLiteral("backup.db"));
    world.services->backupService().exportTo(backup);

    // The file and the confirmation are queued as well, so a page that carried on after the wrong
    // password would find its answers and show up in the recorded prompts.
    dialogs.answers << QVariant("wrong") << QVariant(backup) << QVariant(true);
    runTask(page->_restoreDb());
    QCOMPARE(dialogs.asked, QStringList{"teacherPin"});
    QCOMPARE(messages.last(), QStringLiteral("Invalid password."));
    drainEvents();
    QCOMPARE(restarts, 0);

    // The refused attempt used only the password answer. Without this clearing, the next attempt
    // would take the leftover backup path as its password, and the recorded prompts would still
    // include the first one.
    dialogs.answers.clear();
    dialogs.asked.clear();
    dialogs.answers << QVariant(kTeacherPw) << QVariant(backup) << QVariant(true);
    runTask(page->_restoreDb());
    QCOMPARE(dialogs.asked, (QStringList{"teacherPin", "restoreFile", "restoreConfirm"}));
    drainEvents();
    QCOMPARE(restarts, 1);
    RestartWidget::setHandler({});
}

QTEST_MAIN(TestSettingsSecurity)
#include "tst_settings_security.moc"
