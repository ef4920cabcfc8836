/*
 * Stores teachers' prompt template versions and prompt profiles, each addressed by a scope of
 * teacher, optional course key and optional student. Course keys are normalised like Windows paths
 * before they are stored or compared, so different spellings of one folder reach the same rows.
 * Shared filter builders turn a scope into a condition with its arguments, and reads, writes and
 * deletes use the same ones. Saving or activating a template first switches off the scope's other
 * versions within a transaction. For use in a prompt, the profiles of student, course and teacher
 * are combined field by field.
 */
#include "db/app_database.h"
#include "db/db_time.h"

namespace {

bool isSeparator(QChar c) { return c == u'/' || c == u'\\'; }

bool isAsciiLetter(QChar c)
{
    // Plain ASCII ranges, because a drive letter is one of A to Z; a general letter test would
    // also accept accented letters.
    const char16_t u = c.unicode();
    return (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z');
}

// Length of the root of a path by Windows rules: a drive ("D:\"), a network
// share ("\\server\share") or a single leading separator; 0 for none.
qsizetype windowsRootLength(const QString &path)
{
    if (path.isEmpty())
        return 0;
    // A path that starts with a forward slash has a root of one character, even when a second
    // slash follows; that one later yields an empty segment and disappears.
    if (path[0] == u'/')
        return 1;
    if (path[0] == u'\\') {
        if (path.size() < 2 || path[1] != u'\\')
            return 1;
        // Network share: the server and share names belong to the root.
        auto nextSeparator = [&path](qsizetype from) {
            for (qsizetype i = from; i < path.size(); ++i)
                if (isSeparator(path[i]))
                    return i;
            return qsizetype(-1);
        };
        // The search starts behind the two leading backslashes. In "\\server\share\dir" it finds
        // the separators at 8 and 14, so the root is the first 14 characters, without a closing
        // separator.
        const qsizetype afterServer = nextSeparator(2);
        // No match is -1, and a match cannot lie before index 2, so the test for above 0 is
        // enough.
        if (afterServer > 0) {
            const qsizetype afterShare = nextSeparator(afterServer + 1);
            if (afterShare > 0)
                return afterShare;
        }
        // With no separator after the share name, or no share name at all, the whole path is the
        // root.
        return path.size();
    }
    // The separator is required: "D:" or "D:notes" has no root here and is treated as ordinary
    // segments.
    if (path.size() >= 3 && isAsciiLetter(path[0]) && path[1] == u':' && isSeparator(path[2]))
        return 3;
    return 0;
}

// Where-clause of one teacher's versions of one prompt name in one scope.
ScopeCondition templateFilter(qint64 teacherId, const std::optional<QString> &key, std::optional<qint64> studentId,
                              const QString &promptName)
{
    // The key must already be normalised, since it is compared as it stands.
    const ScopeCondition scope = AppDatabase::_promptScopeMatch(key, studentId);
    ScopeCondition c;
    c.sql = QStringLiteral("\"teacher_id\" = ? AND \"prompt_name\" = ? AND ") + scope.sql;
    // The arguments have to follow the order of the placeholders: teacher, prompt name, then those
    // of the scope.
    c.args = QVariantList{teacherId, promptName} + scope.args;
    return c;
}

ScopeCondition profileFilter(qint64 teacherId, const std::optional<QString> &key, std::optional<qint64> studentId)
{
    const ScopeCondition scope = AppDatabase::_profileScopeMatch(key, studentId);
    ScopeCondition c;
    c.sql = QStringLiteral("\"teacher_id\" = ? AND ") + scope.sql;
    c.args = QVariantList{teacherId} + scope.args;
    return c;
}

// The latest change wins, and the creation time breaks ties. Reading and saving a profile share
// this order, so a save updates the same row that a read returns.
const QString kProfileOrder = QStringLiteral("ORDER BY \"updated_at\" DESC, \"created_at\" DESC LIMIT 1");
} // namespace

// Brings a course path into one spelling: " D:/Courses/./Math/../Art/ " becomes "D:\Courses\Art".
// Letter case is kept, so paths that differ only in case remain different keys. A missing or blank
// key gives none, which means the scope without a course.
std::optional<QString> AppDatabase::_normalizeCourseKey(const std::optional<QString> &key)
{
    if (!key)
        return std::nullopt;
    const QString text = key->trimmed();
    if (text.isEmpty())
        return std::nullopt;

    const qsizetype rootLength = windowsRootLength(text);
    QString root = text.left(rootLength);
    // Segments are joined with backslashes later; the root needs the same treatment so that "D:/"
    // and "D:\" agree.
    root.replace(u'/', u'\\');
    const bool hasRoot = rootLength > 0;

    QStringList segments;
    const QString rest = text.mid(rootLength);
    qsizetype start = 0;
    // Runs one step past the last character so that the final segment is closed even without a
    // separator behind it.
    for (qsizetype i = 0; i <= rest.size(); ++i) {
        if (i < rest.size() && !isSeparator(rest[i]))
            continue;
        const QString segment = rest.mid(start, i - start);
        start = i + 1;
        // Empty segments come from doubled or trailing separators.
        if (segment.isEmpty() || segment == QLatin1String("."))
            continue;
        if (segment == QLatin1String("..")) {
            // Goes up one level by removing the previous segment. A leading ".." of a relative
            // path is kept and not removed by the next one: "a/../../b" becomes "..\b", and
            // "../../x" keeps both steps.
            if (!segments.isEmpty() && segments.last() != QLatin1String(".."))
                segments.removeLast();
            else if (!hasRoot)
                segments.append(segment);
            // After a root there is nothing to go up to: dropped.
            continue;
        }
        segments.append(segment);
    }

    // A relative path that cancels itself out, such as "a/..", becomes "." and not an empty key.
    if (!hasRoot)
        return segments.isEmpty() ? QStringLiteral(".") : segments.join(u'\\');
    if (segments.isEmpty())
        return root;
    // A drive or single-separator root ends with its separator; a share does not.
    const QString joiner = root.endsWith(u'\\') ? QString() : QStringLiteral("\\");
    // "D:\" and "a" join directly, while "\\server\share" and "a" need a backslash between them.
    return root + joiner + segments.join(u'\\');
}

// Matches one scope exactly. A missing course or student selects the rows that have none, not the
// rows of all courses or students.
ScopeCondition AppDatabase::_promptScopeMatch(const std::optional<QString> &normalizedCourseKey,
                                              std::optional<qint64> studentId)
{
    ScopeCondition c;
    if (normalizedCourseKey) {
        c.sql = QStringLiteral("\"course_key\" = ?");
        c.args << *normalizedCourseKey;
    } else {
        // Comparing with "= NULL" is never true in SQL, so a missing value needs IS NULL and adds
        // no argument.
        c.sql = QStringLiteral("\"course_key\" IS NULL");
    }
    if (studentId) {
        c.sql += QStringLiteral(" AND \"student_id\" = ?");
        c.args << *studentId;
    } else {
        c.sql += QStringLiteral(" AND \"student_id\" IS NULL");
    }
    return c;
}

ScopeCondition AppDatabase::_profileScopeMatch(const std::optional<QString> &normalizedCourseKey,
                                               std::optional<qint64> studentId)
{
    // Templates and profiles name their scope columns alike, so one rule serves both tables.
    return _promptScopeMatch(normalizedCourseKey, studentId);
}

std::optional<PromptTemplate> AppDatabase::getActivePromptTemplate(qint64 teacherId,
                                                                   const std::optional<QString> &courseKey,
                                                                   std::optional<qint64> studentId,
                                                                   const QString &promptName)
{
    // Looks in this scope only; there is no fallback from a student to the course or the teacher.
    const ScopeCondition f = templateFilter(teacherId, _normalizeCourseKey(courseKey), studentId, promptName);
    // Should several versions be active, the one created last is returned.
    const auto rows = selectRows<PromptTemplate>(f.sql + QStringLiteral(" AND \"is_active\" = 1"), f.args,
                                                 QStringLiteral("ORDER BY \"created_at\" DESC LIMIT 1"));
    if (rows.empty())
        return std::nullopt;
    return rows.front();
}

Watch<std::vector<PromptTemplate>> AppDatabase::watchPromptTemplates(qint64 teacherId,
                                                                     const std::optional<QString> &courseKey,
                                                                     std::optional<qint64> studentId,
                                                                     const QString &promptName)
{
    const ScopeCondition f = templateFilter(teacherId, _normalizeCourseKey(courseKey), studentId, promptName);
    // The filter is captured by value, with the key already normalised, so each run of the query
    // uses the same scope. Active and inactive versions are both listed.
    return watch<std::vector<PromptTemplate>>({PromptTemplate::table().name}, [this, f] {
        return selectRows<PromptTemplate>(f.sql, f.args, QStringLiteral("ORDER BY \"created_at\" DESC"));
    });
}

qint64 AppDatabase::insertPromptTemplate(qint64 teacherId, const std::optional<QString> &courseKey,
                                         std::optional<qint64> studentId, const QString &promptName,
                                         const QString &content)
{
    // The filter and the new row use the same normalised key, so the row lands in the very scope
    // whose versions are switched off.
    const std::optional<QString> key = _normalizeCourseKey(courseKey);
    const ScopeCondition f = templateFilter(teacherId, key, studentId, promptName);
    return transaction([&] {
        PromptTemplatesCompanion off;
        off.isActive = false;
        // Has to run before the insert, or the new version would be switched off with the others.
        // Only the active flag is set, so the older versions keep their content.
        update(off, f.sql, f.args);

        PromptTemplatesCompanion row = PromptTemplatesCompanion::insert(teacherId, promptName, content);
        row.courseKey = key;
        row.studentId = studentId;
        row.isActive = true;
        return insert(row);
    });
}

void AppDatabase::setActivePromptTemplate(qint64 teacherId, const std::optional<QString> &courseKey,
                                          std::optional<qint64> studentId, const QString &promptName,
                                          qint64 templateId)
{
    const ScopeCondition f = templateFilter(teacherId, _normalizeCourseKey(courseKey), studentId, promptName);
    // Both updates belong to one transaction, so no other connection sees the moment in which the
    // scope has no active version.
    transaction([&] {
        PromptTemplatesCompanion off;
        off.isActive = false;
        update(off, f.sql, f.args);

        // Only a version of this teacher, scope and prompt name can become active.
        PromptTemplatesCompanion on;
        on.isActive = true;
        // The id condition comes first, so its argument must precede those of the filter. An id
        // outside the scope matches no row, and the scope is then left without an active version.
        update(on, QStringLiteral("\"id\" = ? AND ") + f.sql, QVariantList{templateId} + f.args);
    });
}

int AppDatabase::clearActivePromptTemplates(qint64 teacherId, const std::optional<QString> &courseKey,
                                            std::optional<qint64> studentId, const QString &promptName)
{
    const ScopeCondition f = templateFilter(teacherId, _normalizeCourseKey(courseKey), studentId, promptName);
    PromptTemplatesCompanion off;
    off.isActive = false;
    // The filter does not look at the active flag, so versions that are already inactive are
    // updated as well.
    return update(off, f.sql, f.args);
}

std::optional<StudentPromptProfile> AppDatabase::getStudentPromptProfile(qint64 teacherId,
                                                                         const std::optional<QString> &courseKey,
                                                                         std::optional<qint64> studentId)
{
    const ScopeCondition f = profileFilter(teacherId, _normalizeCourseKey(courseKey), studentId);
    // Reads this exact scope only; combining the levels is left to resolveStudentPromptContext.
    const auto rows = selectRows<StudentPromptProfile>(f.sql, f.args, kProfileOrder);
    if (rows.empty())
        return std::nullopt;
    return rows.front();
}

void AppDatabase::upsertStudentPromptProfile(qint64 teacherId, const std::optional<QString> &courseKey,
                                             std::optional<qint64> studentId,
                                             const std::optional<QString> &gradeLevel,
                                             const std::optional<QString> &readingLevel,
                                             const std::optional<QString> &preferredLanguage,
                                             const std::optional<QString> &interests,
                                             const std::optional<QString> &preferredTone,
                                             const std::optional<QString> &preferredPace,
                                             const std::optional<QString> &preferredFormat,
                                             const std::optional<QString> &supportNotes)
{
    const std::optional<QString> key = _normalizeCourseKey(courseKey);
    const QDateTime now = dbtime::nowSeconds();

    // Holds what a save writes in either case. Each field is assigned, so a save replaces the
    // whole profile: a field passed as none or blank clears the stored value.
    StudentPromptProfilesCompanion values;
    values.gradeLevel = _normalizePromptField(gradeLevel);
    values.readingLevel = _normalizePromptField(readingLevel);
    values.preferredLanguage = _normalizePromptField(preferredLanguage);
    values.interests = _normalizePromptField(interests);
    values.preferredTone = _normalizePromptField(preferredTone);
    values.preferredPace = _normalizePromptField(preferredPace);
    values.preferredFormat = _normalizePromptField(preferredFormat);
    values.supportNotes = _normalizePromptField(supportNotes);
    values.updatedAt = OptTime(now);

    // Read and write together, so a save never lands between another's two steps.
    transaction([&] {
        const ScopeCondition f = profileFilter(teacherId, key, studentId);
        const auto newest = selectRows<StudentPromptProfile>(f.sql, f.args, kProfileOrder);
        if (newest.empty()) {
            // The scope columns are added only for a new row; an existing one was found by them
            // and keeps them.
            StudentPromptProfilesCompanion row = values;
            row.teacherId = teacherId;
            row.courseKey = key;
            row.studentId = studentId;
            insert(row);
        } else {
            // Updates by id, so that only the newest row changes if the scope has several.
            update(values, QStringLiteral("\"id\" = ?"), {newest.front().id});
        }
    });
}

int AppDatabase::deleteStudentPromptProfile(qint64 teacherId, const std::optional<QString> &courseKey,
                                            std::optional<qint64> studentId)
{
    const ScopeCondition f = profileFilter(teacherId, _normalizeCourseKey(courseKey), studentId);
    // Removes each row of this exact scope, not just the newest. Profiles of wider or narrower
    // scopes stay.
    return deleteWhere<StudentPromptProfile>(f.sql, f.args);
}

// Treats blank text like a missing value; this is what lets a blank student field fall through to
// the course or the teacher.
std::optional<QString> AppDatabase::_normalizePromptField(const std::optional<QString> &value)
{
    if (!value)
        return std::nullopt;
    const QString trimmed = value->trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    return trimmed;
}

std::optional<QString> AppDatabase::_resolveStudentPromptField(const std::optional<QString> &studentValue,
                                                               const std::optional<QString> &courseValue,
                                                               const std::optional<QString> &teacherValue)
{
    // The order is the priority: the student's value, then the course's, then the teacher's. With
    // "  " for the student and " calm " for the course, the result is "calm". Pointers keep the
    // loop from copying the optionals.
    for (const auto *v : {&studentValue, &courseValue, &teacherValue})
        if (auto normalized = _normalizePromptField(*v))
            return normalized;
    return std::nullopt;
}

StudentPromptContext AppDatabase::resolveStudentPromptContext(qint64 teacherId,
                                                              const std::optional<QString> &courseKey,
                                                              std::optional<qint64> studentId)
{
    const std::optional<QString> key = _normalizeCourseKey(courseKey);
    // Stands in for a missing profile, so that the field lookup below needs no separate case for
    // it.
    const StudentPromptProfile none{};
    const std::optional<StudentPromptProfile> teacherRow = getStudentPromptProfile(teacherId, std::nullopt, std::nullopt);
    std::optional<StudentPromptProfile> courseRow;
    std::optional<StudentPromptProfile> studentRow;
    // Without a course key only the teacher-wide profile applies.
    if (key) {
        courseRow = getStudentPromptProfile(teacherId, key, std::nullopt);
        // A student without a course key is ignored, so a profile stored for a student outside any
        // course does not take part.
        if (studentId)
            studentRow = getStudentPromptProfile(teacherId, key, studentId);
    }
    // References into the optionals above or to the empty profile; nothing is copied, so these
    // must stay in scope until the texts are built.
    const StudentPromptProfile &t = teacherRow ? *teacherRow : none;
    const StudentPromptProfile &c = courseRow ? *courseRow : none;
    const StudentPromptProfile &s = studentRow ? *studentRow : none;

    // Each field is resolved on its own, so one context may take the grade level from the student
    // and the tone from the teacher.
    auto field = [&](OptText StudentPromptProfile::*member) {
        return _resolveStudentPromptField(s.*member, c.*member, t.*member);
    };
    // Builds one labelled line per field that has a value, in the order given. With only a grade
    // level of 5 and interests in chess, the text is "Grade level: 5" and "Interests: chess" on
    // two lines; without values it is empty.
    auto lines = [](std::initializer_list<std::pair<const char *, OptText>> entries) {
        QStringList out;
        for (const auto &[label, value] : entries)
            if (value)
                out << QLatin1String(label) + *value;
        return out.join(u'\n');
    };

    StudentPromptContext context;
    context.profileText = lines({{"Grade level: ", field(&StudentPromptProfile::gradeLevel)},
                                 {"Reading level: ", field(&StudentPromptProfile::readingLevel)},
                                 {"Preferred language: ", field(&StudentPromptProfile::preferredLanguage)},
                                 {"Interests: ", field(&StudentPromptProfile::interests)},
                                 {"Support notes: ", field(&StudentPromptProfile::supportNotes)}});
    context.preferencesText = lines({{"Tone: ", field(&StudentPromptProfile::preferredTone)},
                                     {"Pace: ", field(&StudentPromptProfile::preferredPace)},
                                     {"Format: ", field(&StudentPromptProfile::preferredFormat)}});
    return context;
}
