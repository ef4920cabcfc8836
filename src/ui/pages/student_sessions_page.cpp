/*
 * Shows a teacher the tutoring sessions of one student, filtered by course, and deletes a session
 * after a confirmation dialog. initialize() looks up the student and queues a load; the load fills
 * m_sessions, derives the course options from it, and _rebuild() turns both into records for the
 * two list models. Changing the filter or the language only repeats that last step, without a
 * database read. Deletion runs as a coroutine that waits on the dialogAnswered signal, then
 * deletes and queues a fresh load. Access is checked against the signed-in user on each load and
 * again before a delete.
 */
#include "ui/pages/student_sessions_page.h"

#include "app/app_context.h"
#include "app/snack_bar_host.h"
#include "core/errors.h"
#include "db/app_database.h"
#include "l10n/app_localizations.h"
#include "services/shell/app_services.h"
#include "state/auth_controller.h"
#include "ui/models/record_list_model.h"

#include <QCoro/QCoroSignal>
#include <QPointer>

#include <algorithm>

StudentSessionsPage::StudentSessionsPage(QObject *parent)
    : QObject(parent),
      m_rows(new RecordListModel({"sessionId", "title", "subtitle", "litLine", "summaryLine"}, "sessionId", this)),
      m_options(new RecordListModel({"courseVersionId", "name"}, "courseVersionId", this))
{
    // The records hold finished, translated strings, so a language change has to build them again.
    if (AppLocalizations *l = AppContext::l10n())
        connect(l, &AppLocalizations::languageChanged, this, &StudentSessionsPage::_rebuild);
}

StudentSessionsPage::~StudentSessionsPage()
{
    // Set before the signal, because a QPointer to this object is not yet null inside this
    // destructor. A coroutine waiting in _askDialog() resumes through the emit and needs the flag
    // to see that the page is going away.
    m_disposed = true;
    emit dialogAnswered();
}

AppLocalizations *StudentSessionsPage::l10n() const { return AppContext::l10n(); }

// Without localizations the key itself is returned, so callers get visible text in either case.
QString StudentSessionsPage::_text(const char *key) const
{
    const QString name = QString::fromLatin1(key);
    AppLocalizations *l = AppContext::l10n();
    return l ? l->text(name) : name;
}

// Has to be set before initialize(), which looks up the name and teacher of this id only once.
void StudentSessionsPage::setStudentId(qint64 id)
{
    if (m_studentId == id)
        return;
    m_studentId = id;
    emit studentChanged();
}

QVariant StudentSessionsPage::initialCourseVersionId() const
{
    return m_initialCourseVersionId ? QVariant(*m_initialCourseVersionId) : QVariant();
}

void StudentSessionsPage::setInitialCourseVersionId(const QVariant &id)
{
    bool ok = false;
    const qint64 value = id.toLongLong(&ok);
    // Anything that does not convert to an integer means no preselected course: "12" gives 12,
    // while "abc" or a null value clears it.
    m_initialCourseVersionId = (id.isValid() && !id.isNull() && ok) ? std::optional<qint64>(value) : std::nullopt;
    emit studentChanged();
}

void StudentSessionsPage::initialize()
{
    if (m_initialized)
        return;
    m_initialized = true;
    // Copied once; a later change of the initial id does not move the filter the user is looking
    // at.
    m_selected = m_initialCourseVersionId;
    if (AppServices *services = AppContext::services()) {
        try {
            if (const std::optional<User> student = services->database().getUserById(m_studentId)) {
                m_studentName = student->username;
                m_studentTeacherId = student->teacherId;
            }
        } catch (const std::exception &e) {
            m_loadError = describeError(e);
        }
    }
    emit studentChanged();
    _loadSessions();
}

// Grants access in two ways: the student belongs to the signed-in teacher directly, or is assigned
// to one of that teacher's courses. Missing services, no signed-in user, an id of zero or below,
// or a wrong role on either side all give false.
bool StudentSessionsPage::_teacherMayRead() const
{
    AuthController *auth = AppContext::auth();
    AppServices *services = AppContext::services();
    if (!auth || !services || !auth->currentUser() || m_studentId <= 0)
        return false;
    const User &viewer = *auth->currentUser();
    if (viewer.role != QLatin1String("teacher"))
        return false;
    AppDatabase &db = services->database();
    const std::optional<User> student = db.getUserById(m_studentId);
    if (!student || student->role != QLatin1String("student"))
        return false;
    if (student->teacherId && *student->teacherId == viewer.id)
        return true;
    // Reached also when the student has another teacher or none; one assignment in any of the
    // viewer's courses is enough.
    for (const CourseVersion &course : db.getCourseVersionsForTeacher(viewer.id))
        for (const StudentCourseAssignment &assignment : db.getAssignmentsForCourse(course.id))
            if (assignment.studentId == m_studentId)
                return true;
    return false;
}

void StudentSessionsPage::_loadSessions()
{
    // The spinner shows until the queued load has run.
    const quint64 generation = ++m_loadGeneration;
    m_loading = true;
    emit changed();
    QMetaObject::invokeMethod(this, [this, generation] { _finishLoad(generation); }, Qt::QueuedConnection);
}

void StudentSessionsPage::_finishLoad(quint64 generation)
{
    if (generation != m_loadGeneration)
        return;
    m_sessions.clear();
    m_loadError.reset();
    try {
        AppServices *services = AppContext::services();
        if (!services)
            throw StateError(QStringLiteral("Services are not ready."));
        // A refused viewer gets an empty list and no error, so emptyText() shows the ordinary "no
        // sessions" text.
        if (_teacherMayRead())
            m_sessions = services->database().getSessionsForStudent(m_studentId);
    } catch (const std::exception &e) {
        m_sessions.clear();
        m_loadError = describeError(e);
    }
    m_optionList = _buildCourseOptions(m_sessions);
    // Cleared before _rebuild(), whose changed signal makes listeners read again; emptyText()
    // stays blank while loading is set.
    m_loading = false;
    _rebuild();
}

QString StudentSessionsPage::emptyText() const
{
    if (m_loading || !m_sessions.empty())
        return {};
    return m_loadError ? *m_loadError : _text("noSessionsForStudent");
}

// Row 0 is the "all courses" entry, so option i sits at row i + 1. A selection that is no longer
// offered also reports row 0.
int StudentSessionsPage::selectedOptionIndex() const
{
    const std::optional<qint64> effective = _resolveSelectedCourseVersionId(m_optionList, m_selected);
    if (!effective)
        return 0;
    for (size_t i = 0; i < m_optionList.size(); ++i)
        if (m_optionList[i].courseVersionId == *effective)
            return int(i) + 1;
    return 0;
}

void StudentSessionsPage::selectOption(int index)
{
    // With two options, index 2 picks m_optionList[1], while 0, 3 or a negative index removes the
    // filter.
    if (index <= 0 || index > int(m_optionList.size()))
        m_selected.reset();
    else
        m_selected = m_optionList[size_t(index - 1)].courseVersionId;
    _rebuild();
}

QString StudentSessionsPage::_rowTitle(const StudentSessionInfo &row) const
{
    const QString title = row.sessionTitle.value_or(QString()).trimmed();
    return title.isEmpty() ? _text("sessionFallback").arg(row.sessionId) : title;
}

void StudentSessionsPage::_rebuild()
{
    QList<QVariantMap> options{{{QStringLiteral("courseVersionId"), qint64(0)},
                                {QStringLiteral("name"), _text("allCourses")}}};
    for (const CourseFilterOption &option : m_optionList)
        options.append({{QStringLiteral("courseVersionId"), option.courseVersionId},
                        {QStringLiteral("name"), option.name}});
    m_options->setRecords(std::move(options));

    // m_selected itself is left alone when its course is missing, so the filter applies again if a
    // later load brings that course back.
    const std::optional<qint64> effective = _resolveSelectedCourseVersionId(m_optionList, m_selected);
    QList<QVariantMap> rows;
    for (const StudentSessionInfo &row : m_sessions) {
        if (effective && row.courseVersionId != *effective)
            continue;
        QStringList parts;
        const QString subject = row.courseSubject.value_or(QString()).trimmed();
        if (!subject.isEmpty())
            parts << _text("sessionCoursePart") + subject;
        const QString node = row.nodeTitle.value_or(QString()).trimmed();
        if (!node.isEmpty())
            parts << _text("sessionNodePart") + node;
        parts << _text("sessionStartedPart") + _formatDate(row.startedAt);
        const QString preview = _summaryPreview(row.summaryText);
        rows.append({
            {QStringLiteral("sessionId"), row.sessionId},
            {QStringLiteral("title"), _rowTitle(row)},
            {QStringLiteral("subtitle"), parts.join(QStringLiteral(" | "))},
            {QStringLiteral("litLine"),
             row.summaryLitPercent ? _text("summaryLit").arg(*row.summaryLitPercent) : QString()},
            {QStringLiteral("summaryLine"), preview.isEmpty() ? QString() : _text("summaryLine") + preview},
        });
    }
    m_rows->setRecords(std::move(rows));
    emit changed();
}

// Gives one option per course version, named by the first row seen for it. Rows 7 "math", 3 with
// no subject, 7 "Algebra" become "Course 3" and "math", sorted without regard to case; equal names
// keep the order of the rows.
std::vector<CourseFilterOption> StudentSessionsPage::_buildCourseOptions(const std::vector<StudentSessionInfo> &rows)
{
    std::vector<CourseFilterOption> options;
    QSet<qint64> seen;
    for (const StudentSessionInfo &row : rows) {
        if (seen.contains(row.courseVersionId))
            continue;
        seen.insert(row.courseVersionId);
        const QString subject = row.courseSubject.value_or(QString()).trimmed();
        options.push_back({row.courseVersionId, subject.isEmpty()
                                                    ? QStringLiteral("Course %1").arg(row.courseVersionId)
                                                    : subject});
    }
    std::stable_sort(options.begin(), options.end(), [](const CourseFilterOption &a, const CourseFilterOption &b) {
        return a.name.toLower() < b.name.toLower();
    });
    return options;
}

std::optional<qint64> StudentSessionsPage::_resolveSelectedCourseVersionId(
    const std::vector<CourseFilterOption> &options, std::optional<qint64> selected)
{
    if (!selected)
        return std::nullopt;
    for (const CourseFilterOption &option : options)
        if (option.courseVersionId == *selected)
            return selected;
    return std::nullopt;
}

QString StudentSessionsPage::_summaryPreview(const std::optional<QString> &text)
{
    const QString trimmed = text.value_or(QString()).trimmed();
    // The dots come on top of the limit, so a shortened preview is three characters longer than
    // kSummaryPreviewLength.
    if (trimmed.size() > kSummaryPreviewLength)
        return trimmed.left(kSummaryPreviewLength) + QStringLiteral("...");
    return trimmed;
}

// Converts to local time first, which can shift the date as well as the hour. Month, day, hour and
// minute are padded to two digits, as in 2024-03-05 09:07.
QString StudentSessionsPage::_formatDate(const QDateTime &time)
{
    const QDateTime local = time.toLocalTime();
    const QDate date = local.date();
    const QTime clock = local.time();
    const auto two = [](int n) { return QStringLiteral("%1").arg(n, 2, 10, QLatin1Char('0')); };
    return QStringLiteral("%1-%2-%3 %4:%5")
        .arg(QString::number(date.year()), two(date.month()), two(date.day()), two(clock.hour()),
             two(clock.minute()));
}

// ---- deletion --------------------------------------------------------------------

void StudentSessionsPage::confirmDelete(qint64 sessionId)
{
    // An id that is not in the loaded list is ignored and opens no dialog.
    for (const StudentSessionInfo &row : m_sessions)
        if (row.sessionId == sessionId) {
            // The row is copied: a reload may replace the list while the
            // dialog is open.
            [](QPointer<StudentSessionsPage> self, QCoro::Task<> work) -> QCoro::Task<> {
                // The page pointer and the task are parameters, not captures: the lambda object is
                // gone after this statement, while parameters live on in the coroutine frame.
                try {
                    co_await std::move(work);
                } catch (const std::exception &e) {
                    if (self && !self->m_disposed)
                        SnackBarHost::instance().show(describeError(e));
                }
            }(QPointer<StudentSessionsPage>(this), _confirmDelete(row));
            return;
        }
}

QCoro::Task<QVariant> StudentSessionsPage::_askDialog(QString kind, QString title)
{
    m_dialogKind = std::move(kind);
    m_dialogTitle = std::move(title);
    m_dialogAnswer = QVariant();
    m_dialogAnswered = false;
    emit dialogChanged();
    QPointer<StudentSessionsPage> self(this);
    // A listener may answer during the dialogChanged emit above. The signal has then already
    // fired, and waiting for it would never end.
    if (!m_dialogAnswered)
        co_await qCoro(this, &StudentSessionsPage::dialogAnswered);
    if (!self || self->m_disposed)
        co_return QVariant();
    m_dialogKind.clear();
    m_dialogTitle.clear();
    emit dialogChanged();
    co_return m_dialogAnswer;
}

void StudentSessionsPage::answerDialog(const QVariant &value)
{
    // The first answer wins; later ones, and answers with no dialog open, are dropped.
    if (m_dialogKind.isEmpty() || m_dialogAnswered)
        return;
    m_dialogAnswer = value;
    m_dialogAnswered = true;
    emit dialogAnswered();
}

QCoro::Task<> StudentSessionsPage::_confirmDelete(StudentSessionInfo row)
{
    QPointer<StudentSessionsPage> self(this);
    const QVariant answer =
        co_await _askDialog(QStringLiteral("delete"), _text("deleteSessionTitle").arg(_rowTitle(row)));
    // self is tested first because m_disposed cannot be read once the page is destroyed. A
    // dismissed dialog yields an invalid value, which counts as a no.
    if (!self || m_disposed || answer != QVariant(true))
        co_return;
    // Checked again at the moment of deleting: the signed-in user may have
    // changed while the dialog was open.
    if (!_teacherMayRead())
        co_return;
    AppServices *services = AppContext::services();
    if (!services)
        throw StateError(QStringLiteral("Services are not ready."));
    // If this throws, the reload and the success message are skipped and the wrapper in
    // confirmDelete() shows the error.
    services->database().deleteSession(row.sessionId);
    _loadSessions();
    SnackBarHost::instance().show(_text("sessionDeleted"));
}
