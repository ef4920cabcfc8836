#include "app/snack_bar_host.h"
#include "llm/prompt_repository.h"
#include "support/fake_backend_server.h"
#include "ui/pages/prompts/prompt_settings_page.h"
#include "ui/pages/settings/settings_world.h"

#include <QSignalSpy>
#include <QtTest>

namespace {
// Most tests edit this one prompt, so its variable rules decide which texts save() expects to be
// refused.
const QString kLearn = QStringLiteral("learn_init");

// A signed-in teacher over real services and a fresh database file.
struct PromptWorld {
    // Declared before the world, so it is destroyed after it: the services are given this server's
    // address.
    FakeBackendServer backend;
    // A pointer because it is built in the constructor's body, once the backend has its account.
    std::unique_ptr<SettingsWorld> world;
    // The id the signed-in account has in the database. The helpers below make their rows in this
    // teacher's name.
    qint64 teacher = 0;

    PromptWorld()
    {
        // The login below is answered from this account, so it has to be there first.
        backend.addAccount("tina", "tp", "teacher");
        world = std::make_unique<SettingsWorld>(backend.baseUrl());
        // Stops the whole run: without a signed-in user there is no id to read on the next line,
        // and no test could work.
        if (!runTask(world->auth->login(QStringLiteral("tina"), QStringLiteral("tp"))))
            qFatal("sign-in failed");
        teacher = world->auth->currentUser()->id;
        // The host is one object for the whole process, so messages outlive whoever caused them.
        SnackBarHost::instance().reset();
    }
    // Back to a teacher without courses, students, prompts or profiles
    // (signing in is the slow part, so the world is shared).
    void reset()
    {
        AppDatabase &d = db();
        // The signed-in teacher stays because the session still refers to her; admins stay too.
        // Students and other teachers made by the last test go.
        d.execute(QStringLiteral("DELETE FROM users WHERE id <> ? AND role <> 'admin'"), {teacher}, {"users"});
        // A table name cannot be bound as an SQL parameter, so it is joined in from this fixed
        // list.
        for (const char *table : {"course_versions", "student_course_assignments", "prompt_templates",
                                  "student_prompt_profiles"})
            d.execute(QStringLiteral("DELETE FROM ") + table, {}, {QString::fromLatin1(table)});
        // The deletes above bypass the repository, so a text it had cached for an earlier test
        // could still be returned.
        prompts().invalidatePromptCache();
        // Delivers what the deletes have queued now, before the next test opens its page, and
        // ahead of clearing the snack bar.
        drainEvents();
        SnackBarHost::instance().reset();
    }
    AppDatabase &db() { return world->db(); }
    PromptRepository &prompts() { return world->services->promptRepository(); }
    // Returns the new row's id. No test signs a student in, so the hash is only a filler.
    qint64 student(const QString &name)
    {
        return db().createUser(name, QStringLiteral("unused-hash"), QStringLiteral("student"), teacher);
    }
    // The trimmed path becomes the key prompts are stored under: " /p/phys " gives "/p/phys". With
    // std::nullopt or blanks the course gets no scope on the page.
    qint64 course(const QString &subject, const std::optional<QString> &path)
    {
        return db().createCourseVersion(teacher, subject, path, 1, QString());
    }
    // A page whose scope list is built.
    std::unique_ptr<PromptSettingsPage> open(qint64 teacherId = -1)
    {
        auto page = std::make_unique<PromptSettingsPage>();
        // -1 stands for the signed-in teacher, since a default argument cannot name a member. Any
        // other id opens the page for that teacher while tina stays signed in.
        page->setTeacherId(teacherId < 0 ? teacher : teacherId);
        // Two rounds, so that work queued while the first one runs is also done before the page is
        // read.
        drainEvents();
        drainEvents();
        return page;
    }
};

// Finds the page's entry for one prompt name. An unknown name gives an empty map, whose values
// read as empty text, so a comparison with real text fails instead of crashing.
QVariantMap section(const PromptSettingsPage &page, const QString &name)
{
    for (const QVariant &v : page.sections()) {
        if (v.toMap().value("promptName") == name)
            return v.toMap();
    }
    return {};
}

// An empty list can mean no versions or no such section, so a test that expects an empty history
// does not prove the section is there.
QVariantList historyOf(const PromptSettingsPage &page, const QString &name)
{
    return section(page, name).value("history").toList();
}

// Matches the whole label, so "Maths" does not find "Maths - sam". A missing label gives -1.
int indexOf(const PromptSettingsPage &page, const QString &label)
{
    return int(page.scopeLabels().indexOf(label));
}

// The text the editor would start from right now.
QString editorText(PromptSettingsPage &page, const QString &name)
{
    // The page answers openEditor() with a signal carrying a map, so the spy has to be listening
    // before the call.
    QSignalSpy spy(&page, &PromptSettingsPage::editorRequested);
    page.openEditor(name);
    // An append with nothing saved starts from an empty text, so a refusal needs an answer of its
    // own.
    if (spy.count() != 1)
        return QStringLiteral("<no editor>");
    return spy.at(0).at(0).toMap().value("text").toString();
}

// Records the snack bar messages sent from its creation on. Create it after the setup whose
// messages should not count. last() is empty when nothing was shown.
struct Shown {
    QSignalSpy spy{&SnackBarHost::instance(), &SnackBarHost::shown};
    QString last() const { return spy.isEmpty() ? QString() : spy.last().at(0).toString(); }
};
} // namespace

// Qt Test runs the private slots in the order declared, and a test with a _data partner once per
// row. init() comes before each row, so rows cannot see one another's data.
class TestPromptSettingsPage : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { m_world = std::make_unique<PromptWorld>(); }
    void cleanupTestCase() { m_world.reset(); }
    void init() { m_world->reset(); }

    void snippet_data();
    void snippet();
    void formatTime();
    void diff_data();
    void diff();
    void variableHelp();

    void scopeList_data();
    void scopeList();
    void scopeListFollowsCourses();

    void save_data();
    void save();
    void useAndUseDefault();
    void cacheInvalidated();
    void previewAndDiffPerScope_data();
    void previewAndDiffPerScope();
    void editStartsFromTextInForce();
    void otherTeacherRefused();

    void profileCard();
    void profilePreview_data();
    void profilePreview();

private:
    std::unique_ptr<PromptWorld> m_world;
};

void TestPromptSettingsPage::snippet_data()
{
    QTest::addColumn<QString>("content");
    QTest::addColumn<QString>("expected");
    // Exactly at the limit: 120 units stay whole, while 121 become the first 120 followed by
    // "...".
    const QString s120(120, u'a');
    QTest::newRow("short, trimmed") << " hi \n" << "hi";
    QTest::newRow("120 whole") << s120 << s120;
    QTest::newRow("121 cut") << s120 + u'b' << s120 + "...";
    // 124 units with the blanks, 120 without. Counting before trimming would cut this text.
    QTest::newRow("trim before count") << "  " + s120 + "  " << s120;
    // "😀" is two UTF-16 code units: 60 of them are 120 units.
    QString emoji;
    for (int i = 0; i < 60; ++i)
        emoji += QString::fromUtf8("😀");
    QTest::newRow("code units, at 120") << emoji << emoji;
    // 121 units. The cut at 120 falls after the last whole emoji, so no surrogate pair is split
    // here.
    QTest::newRow("code units, past 120") << emoji + "x" << emoji + "...";
}

void TestPromptSettingsPage::snippet()
{
    QFETCH(QString, content);
    QFETCH(QString, expected);
    QCOMPARE(PromptSettingsPage::_snippet(content), expected);
}

void TestPromptSettingsPage::formatTime()
{
    // The 59 seconds show that the time is cut to the minute, not rounded up to 09:06.
    const QDateTime local(QDate(2025, 3, 1), QTime(9, 5, 59), Qt::LocalTime);
    QCOMPARE(PromptSettingsPage::_formatTime(local), QStringLiteral("2025-03-01 09:05"));
    // The same moment given in UTC has to come out in local time. On a machine whose zone is UTC
    // this line cannot tell the difference.
    QCOMPARE(PromptSettingsPage::_formatTime(local.toUTC()), QStringLiteral("2025-03-01 09:05"));
    // The year is padded to four digits: 987 becomes 0987.
    QCOMPARE(PromptSettingsPage::_formatTime(QDateTime(QDate(987, 12, 31), QTime(23, 0), Qt::LocalTime)),
             QStringLiteral("0987-12-31 23:00"));
}

void TestPromptSettingsPage::diff_data()
{
    // "current" is the text in force and gives the "- " lines; "historical" is the older version
    // and gives the "+ " lines. Unchanged lines start with two blanks, so every body line has a
    // prefix of two characters.
    QTest::addColumn<QString>("current");
    QTest::addColumn<QString>("historical");
    QTest::addColumn<QStringList>("body");
    QTest::newRow("equal") << "a\nb" << "a\nb" << QStringList{"  a", "  b"};
    QTest::newRow("inserted line") << "a\nb" << "a\nc\nb" << QStringList{"  a", "+ c", "  b"};
    QTest::newRow("x against y") << "x" << "y" << QStringList{"- x", "+ y"};
    // Within a changed stretch the removed lines come together before the added ones, instead of a
    // and c, then b and d in pairs.
    QTest::newRow("changed stretch: minus first") << "a\nb\nz" << "c\nd\nz"
                                                  << QStringList{"- a", "- b", "+ c", "+ d", "  z"};
    // An empty text counts as one empty line, which is why a bare "- " appears before "+ a".
    QTest::newRow("empty current") << "" << "a" << QStringList{"- ", "+ a"};
    QTest::newRow("both empty") << "" << "" << QStringList{"  "};
    // Lines are split at "\n" alone, so "a\r" and "a" are different lines although they look alike
    // on screen.
    QTest::newRow("carriage return kept") << "a\r\nb" << "a\nb" << QStringList{"- a\r", "+ a", "  b"};
    // "a\n" splits into "a" and an empty line. The older text lacks the second, so it shows as
    // removed.
    QTest::newRow("trailing newline is a line") << "a\n" << "a" << QStringList{"  a", "- "};
}

void TestPromptSettingsPage::diff()
{
    QFETCH(QString, current);
    QFETCH(QString, historical);
    QFETCH(QStringList, body);
    // The two header lines are the same for every row, even for equal texts, so the data holds
    // only the body.
    const QStringList expected = QStringList{"--- current", "+++ historical"} + body;
    QCOMPARE(PromptSettingsPage::_buildUnifiedDiff(current, historical), expected.join('\n'));
}

void TestPromptSettingsPage::variableHelp()
{
    // Given out of order on purpose: the rows must come back as help_bias, kp_key, types.
    const QVariantList rows = PromptSettingsPage::_buildVariableRowsForVariables({"types", "help_bias", "kp_key"});
    QCOMPARE(rows.size(), 3);
    QCOMPARE(rows[0].toMap().value("name").toString(), QStringLiteral("help_bias"));
    QCOMPARE(rows[0].toMap().value("description").toString(),
             QStringLiteral("Value provided by the session context."));
    QCOMPARE(rows[1].toMap().value("description").toString(),
             QStringLiteral("Knowledge point ID of the selected node."));
    QCOMPARE(rows[2].toMap().value("name").toString(), QStringLiteral("types"));
    // Every allowed name has a row, sorted.
    const QVariantList all = PromptSettingsPage::_buildVariableRows(QStringLiteral("summary"));
    QCOMPARE(all.size(), PromptTemplateValidator::allowedVariables(QStringLiteral("summary")).size());
    // The strict comparison also rules out a name listed twice.
    for (int i = 1; i < all.size(); ++i)
        QVERIFY(all[i - 1].toMap().value("name").toString() < all[i].toMap().value("name").toString());
}

void TestPromptSettingsPage::scopeList_data()
{
    // "setup" names the branch of scopeList() that fills the database. "keys" holds the course key
    // beside each label, empty for the teacher-wide scope.
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QStringList>("labels");
    QTest::addColumn<QStringList>("keys");
    QTest::newRow("no course versions") << "none" << QStringList{"Teacher default"} << QStringList{""};
    // Neither Maths with its blank folder, nor its student ann, nor Chemistry without a folder may
    // appear. Physics keeps its student and gets a trimmed key.
    QTest::newRow("blank folder skipped with its students")
        << "blank" << QStringList{"Teacher default", "Physics v2", "Physics v2 - sam"}
        << QStringList{"", "/p/phys", "/p/phys"};
    // A student id assigned to the course but without a user is labelled by the number itself.
    QTest::newRow("missing user row") << "missing"
                                      << QStringList{"Teacher default", "Maths", "Maths - 4242", "Maths - sam"}
                                      << QStringList{"", "/m", "/m", "/m"};
    // Only the two course labels are listed: this row takes the second half of the test, where the
    // full list is not compared.
    QTest::newRow("two versions on one folder")
        << "shared" << QStringList{"Maths", "Maths (copy)"} << QStringList{"/same", "/same"};
}

void TestPromptSettingsPage::scopeList()
{
    QFETCH(QString, setup);
    QFETCH(QStringList, labels);
    QFETCH(QStringList, keys);
    PromptWorld &w = *m_world;
    if (setup == "blank") {
        const qint64 blank = w.course("Maths", QStringLiteral("   "));
        // ann has a proper user row, so only the course's blank folder can keep her out of the
        // list.
        w.db().assignStudent(blank, w.student("ann"));
        w.course("Chemistry", std::nullopt);
        const qint64 physics = w.course("Physics v2", QStringLiteral(" /p/phys "));
        w.db().assignStudent(physics, w.student("sam"));
    } else if (setup == "missing") {
        const qint64 maths = w.course("Maths", QStringLiteral("/m"));
        // No user with this id is created, which leaves the assignment pointing at nobody.
        w.db().assignStudent(maths, 4242);
        w.db().assignStudent(maths, w.student("sam"));
    } else if (setup == "shared") {
        w.course("Maths", QStringLiteral("/same"));
        w.course("Maths (copy)", QStringLiteral("/same"));
    }
    auto page = w.open();
    QVERIFY(!page->loading());
    // Index 0 is the teacher-wide scope, selected without any action.
    QCOMPARE(page->selectedIndex(), 0);
    if (setup != "shared") {
        QCOMPARE(page->scopeLabels(), labels);
        QStringList shownKeys;
        for (const auto &s : page->scopes())
            shownKeys << s.courseKey.value_or(QString());
        // The teacher-wide scope has no course key, which value_or turns into the empty text that
        // the data lists.
        QCOMPARE(shownKeys, keys);
        return;
    }
    // Both course scopes show and edit the same prompt data.
    const int first = indexOf(*page, labels[0]);
    const int second = indexOf(*page, labels[1]);
    // Index 0 belongs to the teacher-wide scope. The check also catches a label that was not
    // found, which would be -1.
    QVERIFY(first > 0 && second > first);
    page->selectScope(first);
    QVERIFY(page->saveEditor(kLearn, QStringLiteral("shared append")));
    page->selectScope(second);
    drainEvents();
    QVERIFY(section(*page, kLearn).value("subtitle").toString().startsWith("Current: Custom ("));
    // Saved through the first label and read through the second: one version, because both scopes
    // share the key "/same".
    QCOMPARE(historyOf(*page, kLearn).size(), 1);
    QCOMPARE(editorText(*page, kLearn), QStringLiteral("shared append"));
}

void TestPromptSettingsPage::scopeListFollowsCourses()
{
    PromptWorld &w = *m_world;
    const qint64 maths = w.course("Maths", QStringLiteral("/old"));
    const qint64 sam = w.student("sam");
    w.db().assignStudent(maths, sam);
    auto page = w.open();
    // The student's scope takes its key from the course, so moving the course must reach it as
    // well.
    page->selectScope(indexOf(*page, "Maths - sam"));
    QCOMPARE(page->scopes()[size_t(page->selectedIndex())].courseKey, QStringLiteral("/old"));

    // A pull moves the course to another folder and adds a course.
    w.db().execute(QStringLiteral("UPDATE course_versions SET source_path = '/new' WHERE id = ?"), {maths},
                   {QStringLiteral("course_versions")});
    const qint64 art = w.course("Art", QStringLiteral("/art"));
    Q_UNUSED(art);
    // Delivers the database change, on which the page rebuilds its scopes.
    drainEvents();
    // A course is followed by its students. Art comes last although it would sort before Maths by
    // name.
    QCOMPARE(page->scopeLabels(), (QStringList{"Teacher default", "Maths", "Maths - sam", "Art"}));
    // The old key is gone, so a selection remembered by key alone would have been lost here.
    QCOMPARE(page->scopeLabels().at(page->selectedIndex()), QStringLiteral("Maths - sam"));
    QCOMPARE(page->scopes()[size_t(page->selectedIndex())].courseKey, QStringLiteral("/new"));

    // Saving now writes under the key the course uses.
    QVERIFY(page->saveEditor(kLearn, QStringLiteral("for sam")));
    QCOMPARE(w.prompts().loadAppendPrompt(kLearn, QStringLiteral("/new"), sam, w.teacher), QStringLiteral("for sam"));
    // A page still holding the old key would have written here, where the moved course no longer
    // looks.
    QCOMPARE(w.prompts().loadAppendPrompt(kLearn, QStringLiteral("/old"), sam, w.teacher), QString());
}

void TestPromptSettingsPage::save_data()
{
    QTest::addColumn<QString>("scope");
    QTest::addColumn<QString>("content");
    // An empty "unknown" means the save must succeed; otherwise it is the exact message of the
    // refusal.
    QTest::addColumn<QString>("unknown");
    // nope is used twice, with and without blanks inside the braces, but reported once. The names
    // come in order of first use, and the known kp_title is left out.
    QTest::newRow("unknown variable refused") << "teacher" << "Hi {{ nope }} {{kp_title}} {{nope}} {{also_bad}}"
                                              << "Unknown variables: nope, also_bad";
    QTest::newRow("missing required saved") << "teacher" << "Only {{subject}} here" << "";
    // An active empty prompt differs from having none: with none, the bundled text applies.
    QTest::newRow("empty text saved as active") << "teacher" << "" << "";
    // Stored exactly as typed, blanks and newline included. The trimming seen in
    // cacheInvalidated() happens when the append is loaded.
    QTest::newRow("course append untrimmed") << "course" << "  extra {{ kp_key }}\n" << "";
    QTest::newRow("student unknown refused") << "student" << "{{student_secret}}" << "Unknown variables: student_secret";
}

void TestPromptSettingsPage::save()
{
    QFETCH(QString, scope);
    QFETCH(QString, content);
    QFETCH(QString, unknown);
    PromptWorld &w = *m_world;
    const qint64 maths = w.course("Maths", QStringLiteral("/m"));
    w.db().assignStudent(maths, w.student("sam"));
    auto page = w.open();
    page->selectScope(indexOf(*page, scope == "teacher" ? "Teacher default"
                                     : scope == "course" ? "Maths"
                                                         : "Maths - sam"));
    // A copy, because the page may rebuild its list of scopes while saving or while events are
    // delivered.
    const PromptSettingsPage::Scope selected = page->scopes()[size_t(page->selectedIndex())];
    Shown shown;
    QSignalSpy refused(page.get(), &PromptSettingsPage::validationFailed);

    const bool saved = page->saveEditor(kLearn, content);
    drainEvents();
    // Asks the database itself, so a page that only looks saved does not pass.
    const auto active = w.db().getActivePromptTemplate(w.teacher, selected.courseKey, selected.studentId, kLearn);
    // A refusal leaves no trace: no active row, no history, no snack bar message, just the one
    // signal with title and text.
    if (!unknown.isEmpty()) {
        QVERIFY(!saved);
        QCOMPARE(refused.count(), 1);
        QCOMPARE(refused.at(0).at(0).toString(), QStringLiteral("Prompt validation failed"));
        QCOMPARE(refused.at(0).at(1).toString(), unknown);
        QVERIFY(!active);
        QVERIFY(historyOf(*page, kLearn).isEmpty());
        QVERIFY(shown.spy.isEmpty());
        return;
    }
    QVERIFY(saved);
    QCOMPARE(refused.count(), 0);
    QCOMPARE(shown.last(), QStringLiteral("Prompt saved."));
    QVERIFY(active);
    QCOMPARE(active->content, content);
    QCOMPARE(historyOf(*page, kLearn).size(), 1);
    // Course and student texts are appended to the system prompt, so this check does not apply to
    // them.
    if (scope == "teacher") // the whole system prompt is replaced, even by nothing
        QCOMPARE(w.prompts().loadResolvedSystemPrompt(kLearn, w.teacher), content);
}

void TestPromptSettingsPage::useAndUseDefault()
{
    PromptWorld &w = *m_world;
    auto page = w.open();
    Shown shown;
    // Taken before anything is saved, to compare with after the final return to the default.
    const QString bundled = w.prompts().loadBundledSystemPrompt(kLearn);

    // Use Default with nothing active still reports and changes nothing.
    page->useDefault(kLearn);
    QCOMPARE(shown.last(), QStringLiteral("Reverted to default."));
    QCOMPARE(section(*page, kLearn).value("subtitle").toString(), QStringLiteral("Current: Default"));

    QVERIFY(page->saveEditor(kLearn, QStringLiteral("first")));
    QVERIFY(page->saveEditor(kLearn, QStringLiteral("second")));
    drainEvents();
    const QVariantList history = historyOf(*page, kLearn);
    QCOMPARE(history.size(), 2);
    // Newest first, also within one second.
    QCOMPARE(history[0].toMap().value("snippet").toString(), QStringLiteral("second"));
    // The history is newest first, so index 1 is the version saved first.
    const qint64 firstId = history[1].toMap().value("id").toLongLong();

    page->useVersion(kLearn, firstId);
    QCOMPARE(shown.last(), QStringLiteral("Prompt set active."));
    QCOMPARE(w.prompts().loadResolvedSystemPrompt(kLearn, w.teacher), QStringLiteral("first"));

    // A version id from outside this scope's history is ignored.
    const qint64 foreign = w.db().insertPromptTemplate(w.teacher, QStringLiteral("/x"), std::nullopt, kLearn,
                                                       QStringLiteral("elsewhere"));
    // An ignored version shows no message, so the count must stand still; last() would return the
    // old text either way.
    const int before = shown.spy.count();
    page->useVersion(kLearn, foreign);
    QCOMPARE(shown.spy.count(), before);
    QCOMPARE(w.prompts().loadResolvedSystemPrompt(kLearn, w.teacher), QStringLiteral("first"));

    page->useDefault(kLearn);
    QCOMPARE(shown.last(), QStringLiteral("Reverted to default."));
    QCOMPARE(w.prompts().loadResolvedSystemPrompt(kLearn, w.teacher), bundled);
    // Read before any event is delivered: the subtitle must already have changed.
    QCOMPARE(section(*page, kLearn).value("subtitle").toString(), QStringLiteral("Current: Default"));
    drainEvents();
    QCOMPARE(historyOf(*page, kLearn).size(), 2); // the history keeps them
}

void TestPromptSettingsPage::cacheInvalidated()
{
    PromptWorld &w = *m_world;
    const qint64 maths = w.course("Maths", QStringLiteral("/m"));
    const qint64 sam = w.student("sam");
    w.db().assignStudent(maths, sam);
    auto page = w.open();
    PromptRepository &repo = w.prompts();
    const QString bundled = repo.loadBundledSystemPrompt(kLearn);
    // Fill the resolved-prompt cache first.
    QCOMPARE(repo.loadPrompt(kLearn, QStringLiteral("/m"), sam, w.teacher), bundled.trimmed());

    page->selectScope(indexOf(*page, "Maths - sam"));
    QVERIFY(page->saveEditor(kLearn, QStringLiteral(" for sam ")));
    QCOMPARE(repo.loadAppendPrompt(kLearn, QStringLiteral("/m"), sam, w.teacher), QStringLiteral("for sam"));
    // The combined text is the trimmed system prompt, an empty line and the trimmed append: " for
    // sam " arrives as "for sam".
    QCOMPARE(repo.loadPrompt(kLearn, QStringLiteral("/m"), sam, w.teacher), bundled.trimmed() + "\n\nfor sam");

    page->selectScope(indexOf(*page, "Teacher default"));
    QVERIFY(page->saveEditor(kLearn, QStringLiteral("SYSTEM")));
    QCOMPARE(repo.loadResolvedSystemPrompt(kLearn, w.teacher), QStringLiteral("SYSTEM"));
    // A teacher-wide save has to drop the combined text cached for sam too, though it was made in
    // another scope. No events are delivered between saving and loading, so the call itself must
    // clear the cache.
    QCOMPARE(repo.loadPrompt(kLearn, QStringLiteral("/m"), sam, w.teacher), QStringLiteral("SYSTEM\n\nfor sam"));

    page->useDefault(kLearn);
    // Returning to the default affects the selected scope only: the system part is bundled again,
    // while sam's append stays.
    QCOMPARE(repo.loadPrompt(kLearn, QStringLiteral("/m"), sam, w.teacher), bundled.trimmed() + "\n\nfor sam");
}

void TestPromptSettingsPage::previewAndDiffPerScope_data()
{
    QTest::addColumn<QString>("scope");
    QTest::addColumn<QString>("preview");
    QTest::addColumn<QString>("diffBody");
    // Course append "C" and student append "S" are in force; the older
    // version of the scope's own part is compared.
    QTest::newRow("teacher-wide") << "Teacher default" << "T2" << "- T2\n+ T1";
    // The preview holds the appends alone; the teacher-wide T2 is not part of it.
    QTest::newRow("course") << "Maths" << "C2" << "- C2\n+ C1";
    // The preview joins C2 and S2 with an empty line. For the comparison only the student's part
    // is swapped, giving C2, an empty line and S1. The first two lines therefore stay unchanged,
    // and S2 against S1 is the only difference.
    QTest::newRow("student") << "Maths - sam" << "C2\n\nS2" << "  C2\n  \n- S2\n+ S1";
}

void TestPromptSettingsPage::previewAndDiffPerScope()
{
    QFETCH(QString, scope);
    QFETCH(QString, preview);
    QFETCH(QString, diffBody);
    PromptWorld &w = *m_world;
    const qint64 maths = w.course("Maths", QStringLiteral("/m"));
    w.db().assignStudent(maths, w.student("sam"));
    auto page = w.open();
    const QStringList labels{"Teacher default", "Maths", "Maths - sam"};
    // Saves two versions in each scope, for example "T1" and then "T2". The second is in force and
    // the first remains in the history.
    for (int i = 0; i < labels.size(); ++i) {
        page->selectScope(indexOf(*page, labels[i]));
        const QString tag = QStringList{"T", "C", "S"}[i];
        QVERIFY(page->saveEditor(kLearn, tag + "1"));
        QVERIFY(page->saveEditor(kLearn, tag + "2"));
    }
    page->selectScope(indexOf(*page, scope));
    drainEvents();
    QSignalSpy dialogs(page.get(), &PromptSettingsPage::textDialogRequested);
    page->showPreview(kLearn);
    QCOMPARE(dialogs.count(), 1);
    QCOMPARE(dialogs.at(0).at(1).toString(), QStringLiteral("Prompt Preview"));
    QCOMPARE(dialogs.at(0).at(2).toString(), preview);

    // Both versions share a creation second: find the older one by its text.
    qint64 older = -1;
    for (const QVariant &row : historyOf(*page, kLearn)) {
        // The history holds the scope's own part without the inherited append, so the student's
        // rows read "S1" and "S2".
        if (row.toMap().value("snippet").toString().endsWith('1'))
            older = row.toMap().value("id").toLongLong();
    }
    QVERIFY(older > 0);
    page->showDiff(kLearn, older);
    QCOMPARE(dialogs.count(), 2);
    QCOMPARE(dialogs.at(1).at(1).toString(), QStringLiteral("Diff to current"));
    // Text in force first, older version second: the same direction as in diff_data().
    QCOMPARE(dialogs.at(1).at(2).toString(), "--- current\n+++ historical\n" + diffBody);
}

void TestPromptSettingsPage::editStartsFromTextInForce()
{
    PromptWorld &w = *m_world;
    const qint64 maths = w.course("Maths", QStringLiteral("/m"));
    w.db().assignStudent(maths, w.student("sam"));
    auto page = w.open();

    // Defaults: the delivered prompt for the teacher-wide scope, nothing for an append.
    QCOMPARE(editorText(*page, kLearn), w.prompts().loadBundledSystemPrompt(kLearn));
    page->selectScope(indexOf(*page, "Maths"));
    // An append has no delivered text to start from. The empty string also differs from the marker
    // editorText() gives when no editor opens.
    QCOMPARE(editorText(*page, kLearn), QString());

    // Straight after Save, with no event delivered in between.
    QVERIFY(page->saveEditor(kLearn, QStringLiteral("v1")));
    QCOMPARE(editorText(*page, kLearn), QStringLiteral("v1"));
    const auto row = w.db().getActivePromptTemplate(w.teacher, QStringLiteral("/m"), std::nullopt, kLearn);
    // The time shown is when the active version was created, in the page's own format.
    QCOMPARE(section(*page, kLearn).value("subtitle").toString(),
             "Current: Custom (" + PromptSettingsPage::_formatTime(row->createdAt) + ")");
    // Edits on top of the text just saved. If the editor still offered the earlier empty text, the
    // result would lack "v1".
    QVERIFY(page->saveEditor(kLearn, editorText(*page, kLearn) + " + v2"));
    QCOMPARE(editorText(*page, kLearn), QStringLiteral("v1 + v2"));

    // Straight after Use.
    drainEvents();
    qint64 v1 = -1;
    // Found by text and not by position, so the test does not depend on the order of the history.
    for (const QVariant &r : historyOf(*page, kLearn)) {
        if (r.toMap().value("snippet") == "v1")
            v1 = r.toMap().value("id").toLongLong();
    }
    page->useVersion(kLearn, v1);
    QCOMPARE(editorText(*page, kLearn), QStringLiteral("v1"));
    page->useDefault(kLearn);
    QCOMPARE(editorText(*page, kLearn), QString());
    QCOMPARE(section(*page, kLearn).value("subtitle").toString(), QStringLiteral("Current: Default"));

    // Another writer (a synchronisation) replacing the data shows at once.
    w.db().transaction([&] {
        // Clearing and inserting in one transaction means no state without an active prompt is
        // committed in between.
        w.db().clearActivePromptTemplates(w.teacher, QStringLiteral("/m"), std::nullopt, kLearn);
        w.db().insertPromptTemplate(w.teacher, QStringLiteral("/m"), std::nullopt, kLearn, QStringLiteral("pulled"));
    });
    drainEvents();
    QCOMPARE(editorText(*page, kLearn), QStringLiteral("pulled"));
    // "v1", "v1 + v2" and "pulled": clearing the active prompt switches versions off but does not
    // delete them.
    QCOMPARE(historyOf(*page, kLearn).size(), 3);

    // The editor's texts.
    QSignalSpy spy(page.get(), &PromptSettingsPage::editorRequested);
    page->openEditor(QStringLiteral("summary"));
    const QVariantMap editor = spy.at(0).at(0).toMap();
    QCOMPARE(editor.value("title").toString(), QStringLiteral("Edit Prompt (Summary (Final))"));
    QCOMPARE(editor.value("required").toString(),
             "Required variables: "
                 + PromptTemplateValidator::requiredVariables(QStringLiteral("summary")).join(", "));
    QVERIFY(editor.value("allowed").toString().startsWith("Allowed variables: practice_history_summary, "));
    // The full list covers the variables of every prompt, not just those allowed in this one.
    QCOMPARE(editor.value("allRows").toList().size(), PromptTemplateValidator::allSupportedVariables().size());
    // Not one of the five names: nothing opens.
    page->openEditor(QStringLiteral("other"));
    // Still the one signal from opening "summary".
    QCOMPARE(spy.count(), 1);
}

void TestPromptSettingsPage::otherTeacherRefused()
{
    PromptWorld &w = *m_world;
    // A second teacher with a prompt of her own. Tina stays signed in, so the page opened for olga
    // belongs to someone else.
    const qint64 olga = w.db().createUser(QStringLiteral("olga"), QStringLiteral("unused-hash"), QStringLiteral("teacher"));
    w.db().createCourseVersion(olga, QStringLiteral("Olga's"), QStringLiteral("/o"), 1, QString());
    w.db().insertPromptTemplate(olga, std::nullopt, std::nullopt, kLearn, QStringLiteral("olga's own"));

    auto page = w.open(olga);
    // Not even the teacher-wide scope is offered, so nothing is selected and the index is -1.
    QVERIFY(page->scopes().empty());
    QCOMPARE(page->selectedIndex(), -1);
    QSignalSpy editors(page.get(), &PromptSettingsPage::editorRequested);
    QSignalSpy dialogs(page.get(), &PromptSettingsPage::textDialogRequested);
    // Each action is tried although no scope is selected: the calls must return quietly, without a
    // signal and without touching olga's rows.
    page->openEditor(kLearn);
    page->showPreview(kLearn);
    QVERIFY(!page->saveEditor(kLearn, QStringLiteral("taken over")));
    page->useDefault(kLearn);
    page->profile()->setValue(0, QStringLiteral("grade"));
    page->profile()->save();
    QCOMPARE(editors.count(), 0);
    QCOMPARE(dialogs.count(), 0);
    QCOMPARE(w.db().getActivePromptTemplate(olga, std::nullopt, std::nullopt, kLearn)->content,
             QStringLiteral("olga's own"));
    // The profile card writes separately from the prompts, so its refusal is checked on its own.
    QVERIFY(!w.db().getStudentPromptProfile(olga, std::nullopt, std::nullopt));

    // The right teacher's page stops once she signs out.
    auto own = w.open();
    QCOMPARE(own->scopeLabels(), QStringList{"Teacher default"});
    // The page stays open with its scopes loaded, so the refusal has to come from checking the
    // session at the time of saving. The sign-in further down is also needed by the tests that
    // follow, because init() does not sign in again.
    runTask(w.world->auth->logout());
    QVERIFY(!own->saveEditor(kLearn, QStringLiteral("after sign-out")));
    QVERIFY(!w.db().getActivePromptTemplate(w.teacher, std::nullopt, std::nullopt, kLearn));
    // A teacher id cannot be swapped once the page has its scopes.
    QVERIFY(runTask(w.world->auth->login(QStringLiteral("tina"), QStringLiteral("tp"))));
    // The call is ignored without an error; the id read back shows that the page kept its first
    // teacher.
    own->setTeacherId(olga);
    QCOMPARE(own->teacherId(), w.teacher);
}

void TestPromptSettingsPage::profileCard()
{
    PromptWorld &w = *m_world;
    const qint64 maths = w.course("Maths", QStringLiteral("/m"));
    w.db().assignStudent(maths, w.student("sam"));
    auto page = w.open();
    StudentPromptProfileSection *profile = page->profile();
    Shown shown;

    // An empty scope.
    QVERIFY(!profile->loading());
    // Eight fields, addressed by position. This test uses 0, the grade level, and 4, the tone.
    QCOMPARE(profile->values(), QStringList(8, QString()));
    QCOMPARE(profile->statusText(), QStringLiteral("Not saved yet."));

    // Clearing with nothing stored.
    profile->clear();
    // Reports success just as if a profile had been removed.
    QCOMPARE(shown.last(), QStringLiteral("Student prompts cleared."));

    // A blank field is stored as NULL beside a filled one.
    profile->setValue(0, QStringLiteral("   "));
    profile->setValue(4, QStringLiteral("  warm "));
    profile->save();
    QCOMPARE(shown.last(), QStringLiteral("Student prompts saved."));
    auto row = w.db().getStudentPromptProfile(w.teacher, std::nullopt, std::nullopt);
    QVERIFY(row);
    // The three blanks are trimmed to nothing and stored as no value, not as an empty text.
    QCOMPARE(row->gradeLevel, std::nullopt);
    QCOMPARE(row->preferredTone, QStringLiteral("warm"));
    QVERIFY(profile->statusText().startsWith("Last saved: "));
    QCOMPARE(profile->statusText(), "Last saved: " + PromptSettingsPage::_formatTime(*row->updatedAt));
    QCOMPARE(page->preview()->preferencesText(), QStringLiteral("Tone: warm")); // follows at once

    // A course scope does not show the teacher-wide profile in its fields.
    page->selectScope(indexOf(*page, "Maths"));
    // The fields show just what this scope has stored itself, while the preview also counts what
    // it inherits. That is why the tone is missing here but present two lines below.
    QCOMPARE(profile->values(), QStringList(8, QString()));
    QCOMPARE(profile->statusText(), QStringLiteral("Not saved yet."));
    QCOMPARE(page->preview()->preferencesText(), QStringLiteral("Tone: warm"));
    page->selectScope(indexOf(*page, "Teacher default"));
    // Coming back loads the stored value, which is the trimmed one.
    QCOMPARE(profile->values().at(4), QStringLiteral("warm"));

    // All blank deletes the stored profile.
    profile->setValue(4, QStringLiteral("  "));
    // The tone was the only value left, so blanking it leaves nothing worth a row.
    profile->save();
    QCOMPARE(shown.last(), QStringLiteral("Student prompts cleared."));
    QVERIFY(!w.db().getStudentPromptProfile(w.teacher, std::nullopt, std::nullopt));
    QCOMPARE(profile->statusText(), QStringLiteral("Not saved yet."));
    QCOMPARE(page->preview()->preferencesText(), QStringLiteral("No profile data."));
}

void TestPromptSettingsPage::profilePreview_data()
{
    QTest::addColumn<QString>("scope");
    QTest::addColumn<QString>("profile");
    QTest::addColumn<QString>("preferences");
    QTest::addColumn<bool>("fieldsEmpty");
    QTest::newRow("no data anywhere") << "none" << "No profile data." << "No profile data." << true;
    // The course's grade is blank and does not hide the teacher-wide 5. Interests and pace come
    // from the course itself.
    QTest::newRow("course over teacher-wide") << "Maths" << "Grade level: 5\nInterests: chess" << "Pace: slow" << true;
    // Three levels mixed: grade from the teacher-wide profile, interests and pace from the course,
    // tone from the student.
    QTest::newRow("student mixing levels") << "Maths - sam" << "Grade level: 5\nInterests: chess"
                                           << "Tone: playful\nPace: slow" << false;
    // Values stored for the course or the student must not show up in the wider scope.
    QTest::newRow("teacher-wide alone") << "Teacher default" << "Grade level: 5" << "No profile data." << false;
}

void TestPromptSettingsPage::profilePreview()
{
    QFETCH(QString, scope);
    QFETCH(QString, profile);
    QFETCH(QString, preferences);
    QFETCH(bool, fieldsEmpty);
    PromptWorld &w = *m_world;
    const qint64 maths = w.course("Maths", QStringLiteral("/m"));
    const qint64 sam = w.student("sam");
    w.db().assignStudent(maths, sam);
    const std::optional<QString> none;
    if (scope != "none") {
        // After teacher, course key and student come the eight fields, in the order values()
        // returns them. Here only the first, the grade, is set.
        w.db().upsertStudentPromptProfile(w.teacher, none, std::nullopt, QStringLiteral("5"), none, none, none, none,
                                          none, none, none);
        // Sets the fourth field, interests, and the sixth, pace. The blank grade tests that it
        // does not override the wider level.
        w.db().upsertStudentPromptProfile(w.teacher, QStringLiteral("/m"), std::nullopt, QStringLiteral(" "), none,
                                          none, QStringLiteral("chess"), none, QStringLiteral("slow"), none, none);
        // Sets only the fifth field, the tone, so the rest of the student's preview has to be
        // inherited.
        w.db().upsertStudentPromptProfile(w.teacher, QStringLiteral("/m"), sam, none, none, none, none,
                                          QStringLiteral("playful"), none, none, none);
    }
    auto page = w.open();
    // "none" is not a label. That row stays on the teacher-wide scope the page starts with.
    if (scope != "none")
        page->selectScope(indexOf(*page, scope));
    QCOMPARE(page->preview()->errorText(), QString());
    QCOMPARE(page->preview()->profileText(), profile);
    QCOMPARE(page->preview()->preferencesText(), preferences);
    if (scope == "Maths") // its own row holds only the blank-turned-NULL and two values
        QCOMPARE(page->profile()->values(), (QStringList{"", "", "", "chess", "", "slow", "", ""}));
    else
        QCOMPARE(page->profile()->values() == QStringList(8, QString()), fieldsEmpty);
}

// The class with Q_OBJECT lives in this .cpp, so its generated .moc has to be included after it,
// or the program does not link.
QTEST_MAIN(TestPromptSettingsPage)
#include "tst_prompt_settings_page.moc"
