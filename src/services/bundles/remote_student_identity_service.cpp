/*
 * Turns a backend student id into a local user id, looking the id up first and creating a student
 * account when no user carries it. The name helper forwards to the teacher service, so both kinds
 * of placeholder get their suffixes by the same search. All state is in the database passed in,
 * and a call can write to it even for a student who already exists.
 */
#include "services/bundles/remote_student_identity_service.h"

#include "core/errors.h"
#include "db/app_database.h"
#include "services/bundles/remote_teacher_identity_service.h"

RemoteStudentIdentityService::RemoteStudentIdentityService() = default;

QString RemoteStudentIdentityService::_buildUniquePlaceholderUsername(AppDatabase &database, const QString &base)
{
    return RemoteTeacherIdentityService::_buildUniquePlaceholderUsername(database, base);
}

qint64 RemoteStudentIdentityService::resolveOrCreateLocalStudentId(AppDatabase &database, qint64 remoteStudentId,
                                                                   qint64 localTeacherId,
                                                                   const QString &usernameHint) const
{
    if (remoteStudentId < 1)
        throw StateError(QStringLiteral("Remote student id must be positive for prompt metadata sync."));
    const std::optional<User> existing = database.findUserByRemoteId(remoteStudentId);
    if (!existing) {
        const QString hint = usernameHint.trimmed();
        // With no usable hint, remote id 42 gives remote_student_42, or remote_student_42_1 if
        // that name is taken.
        const QString base =
            hint.isEmpty() ? QStringLiteral("remote_student_") + QString::number(remoteStudentId) : hint;
        return database.createUser(_buildUniquePlaceholderUsername(database, base),
                                   AppDatabase::_remoteStudentPlaceholderPinHash(), QStringLiteral("student"),
                                   localTeacherId, remoteStudentId);
    }
    if (existing->role != QLatin1String("student"))
        throw StateError(QStringLiteral("Remote student id %1 maps to non-student local user %2 (%3).")
                             .arg(remoteStudentId)
                             .arg(existing->id)
                             .arg(existing->role));
    // Skipped when the teacher already matches, so repeating a call writes nothing.
    if (existing->teacherId != localTeacherId)
        database.updateStudentTeacherId(existing->id, localTeacherId);
    return existing->id;
}
