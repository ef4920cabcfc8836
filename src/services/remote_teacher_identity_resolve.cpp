// The least form of the teacher look-up that the course download needs.
#include "db/app_database.h"
#include "services/errors.h"
#include "services/remote_teacher_identity_service.h"

// Looks the teacher up by remote id first, so the name hint matters only when a user has to be
// created. A remote id already tied to a user of another role is an error, not a reason to create
// a second user.
qint64 RemoteTeacherIdentityService::resolveOrCreateLocalTeacherId(AppDatabase &db, qint64 remoteTeacherId,
                                                                   const std::optional<QString> &usernameHint) const
{
    if (const auto user = db.findUserByRemoteId(remoteTeacherId)) {
        if (user->role == QLatin1String("teacher"))
            return user->id;
        throw StateError(QStringLiteral("Remote teacher id %1 maps to non-teacher local user %2 (%3).")
                             .arg(remoteTeacherId)
                             .arg(user->id)
                             .arg(user->role));
    }
    const QString hint = usernameHint.value_or(QString()).trimmed().toLower();
    const QString base = hint.isEmpty() ? QStringLiteral("remote_teacher_%1").arg(remoteTeacherId) : hint;
    QString name = base;
    // Finds a free name: if "anna" and "anna_1" are taken, the result is "anna_2". Without a hint,
    // remote id 42 starts from "remote_teacher_42".
    for (int n = 1; db.findUserByUsername(name); ++n)
        name = base + u'_' + QString::number(n);
    return db.createUser(name, AppDatabase::_remoteTeacherPlaceholderPinHash(), QStringLiteral("teacher"), std::nullopt,
                         remoteTeacherId);
}
