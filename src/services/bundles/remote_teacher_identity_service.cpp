/*
 * Turns a backend teacher id into a local user id, creating a teacher account when no user carries
 * the id. New names go through a search for a free suffix. For an existing teacher, a generated
 * name may be swapped for the hint on the way, while the returned id stays the same.
 */
#include "services/bundles/remote_teacher_identity_service.h"

#include "core/errors.h"
#include "db/app_database.h"

RemoteTeacherIdentityService::RemoteTeacherIdentityService() = default;

const QRegularExpression &RemoteTeacherIdentityService::_placeholderUsernamePattern()
{
    // Anchored at both ends: remote_teacher_7 and remote_teacher_7_2 match, remote_teacher_7_old
    // does not. The object is built on the first call and reused.
    static const QRegularExpression pattern(QStringLiteral("^remote_teacher_\\d+(?:_\\d+)?$"));
    return pattern;
}

std::optional<QString> RemoteTeacherIdentityService::_normalizeUsernameHint(const std::optional<QString> &hint)
{
    if (!hint)
        return std::nullopt;
    const QString normalized = hint->trimmed().toLower();
    if (normalized.isEmpty())
        return std::nullopt;
    return normalized;
}

QString RemoteTeacherIdentityService::_buildUniquePlaceholderUsername(AppDatabase &database, const QString &base)
{
    QString candidate = base;
    // The suffix is added to base, not to the last candidate: with ann and ann_1 taken the result
    // is ann_2, not ann_1_2.
    for (qint64 suffix = 1; database.findUserByUsername(candidate); ++suffix)
        candidate = base + u'_' + QString::number(suffix);
    return candidate;
}

QString RemoteTeacherIdentityService::_buildUniqueUsernameForExistingUser(AppDatabase &database, const QString &base,
                                                                          qint64 userId)
{
    QString candidate = base;
    for (qint64 suffix = 1;; ++suffix) {
        const std::optional<User> holder = database.findUserByUsername(candidate);
        // Without the id test a user would collide with itself. If another user has
        // remote_teacher_7 and this one has remote_teacher_7_1, the hint remote_teacher_7 returns
        // remote_teacher_7_1, and the caller then skips the write.
        if (!holder || holder->id == userId)
            return candidate;
        candidate = base + u'_' + QString::number(suffix);
    }
}

void RemoteTeacherIdentityService::_syncPlaceholderUsernameIfNeeded(AppDatabase &database, qint64 userId,
                                                                    const QString &currentUsername,
                                                                    const std::optional<QString> &usernameHint)
{
    const std::optional<QString> hint = _normalizeUsernameHint(usernameHint);
    // A name outside the generated pattern is kept. Once the hint ann has replaced
    // remote_teacher_7, a later hint bob changes nothing.
    if (!hint || *hint == currentUsername || !_placeholderUsernamePattern().match(currentUsername).hasMatch())
        return;
    const QString name = _buildUniqueUsernameForExistingUser(database, *hint, userId);
    if (name != currentUsername)
        database.updateUsername(userId, name);
}

qint64 RemoteTeacherIdentityService::resolveOrCreateLocalTeacherId(AppDatabase &database, qint64 remoteTeacherId,
                                                                   const std::optional<QString> &usernameHint) const
{
    if (remoteTeacherId < 1)
        throw StateError(QStringLiteral("Remote teacher id must be positive for marketplace enrollment sync."));
    const std::optional<User> existing = database.findUserByRemoteId(remoteTeacherId);
    if (!existing) {
        // The fallback must keep a form that _placeholderUsernamePattern matches, or a later hint
        // could not replace it.
        const QString base = _normalizeUsernameHint(usernameHint)
                                 .value_or(QStringLiteral("remote_teacher_") + QString::number(remoteTeacherId));
        return database.createUser(_buildUniquePlaceholderUsername(database, base),
                                   AppDatabase::_remoteTeacherPlaceholderPinHash(), QStringLiteral("teacher"),
                                   std::nullopt, remoteTeacherId);
    }
    if (existing->role != QLatin1String("teacher"))
        throw StateError(QStringLiteral("Remote teacher id %1 maps to non-teacher local user %2 (%3).")
                             .arg(remoteTeacherId)
                             .arg(existing->id)
                             .arg(existing->role));
    _syncPlaceholderUsernameIfNeeded(database, existing->id, existing->username, usernameHint);
    return existing->id;
}
