#pragma once

#include <QRegularExpression>
#include <QString>

#include <optional>

class AppDatabase;

// Maps a backend teacher to a local user, creating a placeholder teacher (a
// user who never signs in here) when none carries the remote id. Stateless.
class RemoteTeacherIdentityService {
public:
    RemoteTeacherIdentityService();
    RemoteTeacherIdentityService(const RemoteTeacherIdentityService &) = delete;
    RemoteTeacherIdentityService &operator=(const RemoteTeacherIdentityService &) = delete;

    // The local user id; a blank hint counts as none. A placeholder whose name
    // is still generated takes the hint as its name once one is known.
    qint64 resolveOrCreateLocalTeacherId(AppDatabase &database, qint64 remoteTeacherId,
                                         const std::optional<QString> &usernameHint = std::nullopt) const;

    // Trimmed and lower-cased; empty gives none.
    static std::optional<QString> _normalizeUsernameHint(const std::optional<QString> &hint);
    // The first of base, base_1, base_2, ... that no user carries.
    static QString _buildUniquePlaceholderUsername(AppDatabase &database, const QString &base);
    // As above, but a name this same user carries counts as free.
    static QString _buildUniqueUsernameForExistingUser(AppDatabase &database, const QString &base, qint64 userId);
    static void _syncPlaceholderUsernameIfNeeded(AppDatabase &database, qint64 userId, const QString &currentUsername,
                                                 const std::optional<QString> &usernameHint);
    static const QRegularExpression &_placeholderUsernamePattern();
};
