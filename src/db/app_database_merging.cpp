/*
 * Merges duplicate users into one and deletes or moves the course data of students. Sign-in merges
 * when the name and the remote id find different rows, and ensureRemoteUserUniqueness merges users
 * that share a remote id; both go through mergeUsers, which re-points references before it deletes
 * the dropped user. Deletions start with the sessions and their messages and calls, then go on to
 * the other rows. Methods that call each other nest their transactions, so a failure in an inner
 * step also undoes the outer work.
 */
#include "db/app_database.h"

#include <algorithm>

namespace {
// Gives "?, ?, ?" for 3, to be bound with the same number of values from idList. A count of 0
// gives an empty text; the caller returns before that.
QString placeholders(size_t count)
{
    QStringList marks;
    for (size_t i = 0; i < count; ++i)
        marks << QStringLiteral("?");
    return marks.join(QStringLiteral(", "));
}

QVariantList idList(const std::vector<qint64> &ids)
{
    QVariantList args;
    for (qint64 id : ids)
        args << QVariant::fromValue<qlonglong>(id);
    return args;
}
} // namespace

// The stronger role wins, admin before teacher; otherwise the kept role stays unless it is blank.
// " Student" and "TEACHER" give "teacher". The result is in trimmed lower case whichever side it
// comes from.
QString AppDatabase::_preferCanonicalRole(const QString &kept, const QString &dropped)
{
    const QString a = kept.trimmed().toLower();
    const QString b = dropped.trimmed().toLower();
    if (a == b)
        return a;
    if (a == QLatin1String("admin") || b == QLatin1String("admin"))
        return QStringLiteral("admin");
    if (a == QLatin1String("teacher") || b == QLatin1String("teacher"))
        return QStringLiteral("teacher");
    return a.isEmpty() ? b : a;
}

// Returns a reference to one of its arguments, so both must outlive the result. A real user beats
// a placeholder whatever the ids: real 9 wins over placeholder 4. Between two of a kind the lower
// id wins.
const User &AppDatabase::_preferAuthCanonicalUser(const User &byName, const User &byRemote)
{
    const bool namePlaceholder = _isPlaceholderUser(byName);
    const bool remotePlaceholder = _isPlaceholderUser(byRemote);
    if (namePlaceholder != remotePlaceholder)
        return namePlaceholder ? byRemote : byName;
    return byName.id <= byRemote.id ? byName : byRemote;
}

// Sort order with real users before placeholders, then by lower id. It yields false for a user
// compared with itself, as the sort requires.
bool AppDatabase::_preferMigrationCanonicalUser(const User &a, const User &b)
{
    const bool pa = _isPlaceholderUser(a);
    const bool pb = _isPlaceholderUser(b);
    if (pa != pb)
        return !pa;
    return a.id < b.id;
}

User AppDatabase::upsertAuthenticatedUser(const QString &username, const QString &pinHash, const QString &role,
                                          std::optional<qint64> remoteUserId)
{
    return transaction([&] {
        // Lookup and storage use this one form, so " Teacher1 " and "teacher1" reach the same
        // user.
        const QString name = username.trimmed().toLower();
        std::optional<User> byRemote;
        if (remoteUserId && *remoteUserId >= 1)
            byRemote = findUserByRemoteId(*remoteUserId);
        const std::optional<User> byName = findUserByUsername(name);

        std::optional<qint64> target;
        // The name and the remote id point to two rows for one account. They are merged before the
        // update below, which then has a single row to write.
        if (byName && byRemote && byName->id != byRemote->id) {
            // Refers to one of the two copies read before the merge; only its id is used, as the
            // merge may change the stored row.
            const User &canonical = _preferAuthCanonicalUser(*byName, *byRemote);
            const qint64 other = canonical.id == byName->id ? byRemote->id : byName->id;
            target = canonical.id;
            mergeUsers(canonical.id, other);
        } else if (byName) {
            target = byName->id;
        } else if (byRemote) {
            target = byRemote->id;
        }

        qint64 id = 0;
        if (!target) {
            id = createUser(name, pinHash, role, std::nullopt, remoteUserId);
        } else {
            id = *target;
            // Fields not set here keep their stored values.
            UsersCompanion change;
            change.username = name;
            change.pinHash = pinHash;
            change.role = role;
            // An empty OptInt is a value to write, NULL, and not an unset field: the teacher link
            // is cleared, even one just taken over by the merge.
            change.teacherId = OptInt();
            // Without a remote id the column is left alone, so one already stored survives the
            // sign-in.
            if (remoteUserId)
                change.remoteUserId = OptInt(*remoteUserId);
            update(change, QStringLiteral("id = ?"), {id});
        }
        // Read back because the change holds only some columns, while the caller gets the full
        // row.
        const auto stored = getUserById(id);
        if (!stored)
            throw StateError(QStringLiteral("The signed-in user could not be read back."));
        return *stored;
    });
}

void AppDatabase::_mergeTeacherReferences(qint64 keepId, qint64 dropId)
{
    for (const char *table : {"users", "course_versions", "llm_calls", "prompt_templates", "student_prompt_profiles"}) {
        // A table name cannot be bound as a parameter, so it is put into the text; it comes only
        // from the fixed list above.
        const QString name = QString::fromLatin1(table);
        execute(QStringLiteral("UPDATE \"%1\" SET teacher_id = ? WHERE teacher_id = ?").arg(name), {keepId, dropId},
                {name});
    }
}

void AppDatabase::_mergeStudentReferences(qint64 keepId, qint64 dropId)
{
    // Assignments are made anew for the kept student instead of re-pointed, since both students
    // may be assigned to the same course. The dropped student's own ones are deleted at the end.
    for (const auto &a : selectRows<StudentCourseAssignment>(QStringLiteral("student_id = ?"), {dropId}))
        assignStudent(a.courseVersionId, keepId);

    for (const auto &dropped : selectRows<ProgressEntry>(QStringLiteral("student_id = ?"), {dropId})) {
        // Progress is matched by course version and kp_key. Without a match the row just changes
        // its student; with one, re-pointing would leave two rows for the same key, so the two are
        // merged and the dropped one is deleted.
        const auto kept = getProgress(keepId, dropped.courseVersionId, dropped.kpKey);
        if (!kept) {
            ProgressEntriesCompanion move;
            move.studentId = keepId;
            update(move, QStringLiteral("id = ?"), {dropped.id});
        } else {
            _mergeProgressClash(*kept, dropped);
            deleteWhere<ProgressEntry>(QStringLiteral("id = ?"), {dropped.id});
        }
    }

    // Moving sessions to another student leaves sync_updated_at as it was.
    for (const char *table : {"chat_sessions", "llm_calls", "prompt_templates", "student_prompt_profiles"}) {
        const QString name = QString::fromLatin1(table);
        execute(QStringLiteral("UPDATE \"%1\" SET student_id = ? WHERE student_id = ?").arg(name), {keepId, dropId},
                {name});
    }
    deleteWhere<StudentCourseAssignment>(QStringLiteral("student_id = ?"), {dropId});
}

void AppDatabase::mergeUsers(qint64 keepId, qint64 dropId)
{
    // With equal ids the steps below would delete the very user that is to be kept.
    if (keepId == dropId)
        return;
    transaction([&] {
        const auto kept = getUserById(keepId);
        const auto dropped = getUserById(dropId);
        // This return leaves only the body, so the transaction commits with nothing changed.
        if (!kept || !dropped)
            return;
        // References move before the user is deleted, while the dropped id can still be used to
        // find them.
        _mergeTeacherReferences(keepId, dropId);
        _mergeStudentReferences(keepId, dropId);

        const QString role = _preferCanonicalRole(kept->role, dropped->role);
        const OptInt teacher = kept->teacherId ? kept->teacherId : dropped->teacherId;
        // The kept user's own remote id wins; the dropped one's only fills a gap.
        const OptInt remote = kept->remoteUserId ? kept->remoteUserId : dropped->remoteUserId;

        // The dropped row goes first so its remote id can move without a clash.
        deleteWhere<User>(QStringLiteral("id = ?"), {dropId});
        UsersCompanion change;
        change.role = role;
        change.teacherId = teacher;
        if (remote)
            change.remoteUserId = remote;
        update(change, QStringLiteral("id = ?"), {keepId});
    });
}

void AppDatabase::ensureRemoteUserUniqueness()
{
    // Remote ids 7, 7, 9 and NULL give one row, 7.
    const auto shared = select(QStringLiteral(
        "SELECT remote_user_id FROM users WHERE remote_user_id IS NOT NULL "
        "GROUP BY remote_user_id HAVING COUNT(*) > 1"));
    for (const SqlRow &row : shared) {
        qint64 remoteId = 0;
        try {
            remoteId = row.readIntOrNull(QStringLiteral("remote_user_id")).value_or(0);
        } catch (const std::exception &) {
            // An unreadable id counts as 0 and is skipped by the check below instead of stopping
            // the run.
            remoteId = 0;
        }
        if (remoteId < 1)
            continue;
        auto group = selectRows<User>(QStringLiteral("remote_user_id = ?"), {remoteId}, QStringLiteral("ORDER BY id ASC"));
        if (group.size() < 2)
            continue;
        auto ordered = group;
        // The first after sorting is kept. For ids 3 (placeholder), 5 and 8 that is 5, and then 3
        // and 8 are merged into it one at a time.
        std::stable_sort(ordered.begin(), ordered.end(), &AppDatabase::_preferMigrationCanonicalUser);
        const qint64 canonical = ordered.front().id;
        for (const User &u : group)
            if (u.id != canonical)
                mergeUsers(canonical, u.id);
    }
    // A remote id below 1 names no backend account; users sharing one would
    // keep the index from being created, so such ids are cleared.
    execute(QStringLiteral("UPDATE users SET remote_user_id = NULL WHERE remote_user_id IN ("
                           "SELECT remote_user_id FROM users WHERE remote_user_id IS NOT NULL "
                           "AND remote_user_id < 1 GROUP BY remote_user_id HAVING COUNT(*) > 1)"),
            {}, {QStringLiteral("users")});
}

// Opens no transaction of its own; both callers run it inside theirs. Messages and calls go before
// their sessions, and an empty list does nothing.
void AppDatabase::deleteSessionsWithMessages(const std::vector<qint64> &sessionIds)
{
    if (sessionIds.empty())
        return;
    const QString in = placeholders(sessionIds.size());
    const QVariantList args = idList(sessionIds);
    execute(QStringLiteral("DELETE FROM chat_messages WHERE session_id IN (%1)").arg(in), args,
            {QStringLiteral("chat_messages")});
    execute(QStringLiteral("DELETE FROM llm_calls WHERE session_id IN (%1)").arg(in), args,
            {QStringLiteral("llm_calls")});
    execute(QStringLiteral("DELETE FROM chat_sessions WHERE id IN (%1)").arg(in), args,
            {QStringLiteral("chat_sessions")});
}

void AppDatabase::deleteCourseVersion(qint64 courseVersionId)
{
    transaction([&] {
        // Messages are found only by session id, so the ids must be collected while the sessions
        // still exist.
        std::vector<qint64> sessions;
        for (const SqlRow &r : select(QStringLiteral("SELECT id FROM chat_sessions WHERE course_version_id = ?"),
                                      {courseVersionId}))
            sessions.push_back(r.readInt(QStringLiteral("id")));
        deleteSessionsWithMessages(sessions);
        deleteWhere<ProgressEntry>(QStringLiteral("course_version_id = ?"), {courseVersionId});
        deleteWhere<StudentCourseAssignment>(QStringLiteral("course_version_id = ?"), {courseVersionId});
        deleteWhere<CourseNode>(QStringLiteral("course_version_id = ?"), {courseVersionId});
        deleteWhere<CourseEdge>(QStringLiteral("course_version_id = ?"), {courseVersionId});
        deleteWhere<CourseRemoteLink>(QStringLiteral("course_version_id = ?"), {courseVersionId});
        // Catches calls of this course that belong to none of the deleted sessions, such as those
        // with no session.
        deleteWhere<LlmCall>(QStringLiteral("course_version_id = ?"), {courseVersionId});
        // The version itself goes last, after the rows that name it.
        deleteWhere<CourseVersion>(QStringLiteral("id = ?"), {courseVersionId});
    });
}

// Limited to one student: the nodes, edges and remote links belong to the course version, which
// other students may use, and stay.
void AppDatabase::deleteStudentCourseData(qint64 courseVersionId, qint64 studentId)
{
    transaction([&] {
        std::vector<qint64> sessions;
        for (const SqlRow &r : select(QStringLiteral("SELECT id FROM chat_sessions WHERE student_id = ? AND "
                                                     "course_version_id = ?"),
                                      {studentId, courseVersionId}))
            sessions.push_back(r.readInt(QStringLiteral("id")));
        deleteSessionsWithMessages(sessions);
        deleteWhere<ProgressEntry>(QStringLiteral("student_id = ? AND course_version_id = ?"),
                                   {studentId, courseVersionId});
        deleteWhere<StudentCourseAssignment>(QStringLiteral("student_id = ? AND course_version_id = ?"),
                                             {studentId, courseVersionId});
    });
}

void AppDatabase::migrateStudentCourseData(qint64 sourceCourseVersionId, qint64 studentId,
                                           qint64 targetCourseVersionId)
{
    // With equal ids the deletes at the end would remove the data they were meant to move.
    if (sourceCourseVersionId == targetCourseVersionId)
        return;
    transaction([&] {
        assignStudent(targetCourseVersionId, studentId);
        const auto rows = selectRows<ProgressEntry>(QStringLiteral("student_id = ? AND course_version_id = ?"),
                                                    {studentId, sourceCourseVersionId});
        for (const ProgressEntry &source : rows) {
            const auto target = getProgress(studentId, targetCourseVersionId, source.kpKey);
            if (!target) {
                ProgressEntriesCompanion copy = source.toCompanion();
                // Unset, so the database gives the copy an id of its own. With the source id,
                // OrReplace would replace the source row instead of adding one.
                copy.id = Value<qint64>();
                copy.courseVersionId = targetCourseVersionId;
                insert(copy, InsertMode::OrReplace);
            } else {
                // The target row is passed as the one to keep, in the same argument order as in
                // _mergeStudentReferences.
                _mergeProgressClash(*target, source);
            }
        }
        // Source rows go only after each has been copied or merged; an exception before that rolls
        // everything back.
        deleteWhere<ProgressEntry>(QStringLiteral("student_id = ? AND course_version_id = ?"),
                                   {studentId, sourceCourseVersionId});
        // Sessions keep every other column, sync_updated_at included.
        execute(QStringLiteral("UPDATE chat_sessions SET course_version_id = ? WHERE student_id = ? AND "
                               "course_version_id = ?"),
                {targetCourseVersionId, studentId, sourceCourseVersionId}, {QStringLiteral("chat_sessions")});
        deleteWhere<StudentCourseAssignment>(QStringLiteral("student_id = ? AND course_version_id = ?"),
                                             {studentId, sourceCourseVersionId});
    });
}
