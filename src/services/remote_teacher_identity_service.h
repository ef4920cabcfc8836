#pragma once

#include <QHash>
#include <QString>

#include <optional>

class AppDatabase;


// Maps a backend teacher to a local user.
class RemoteTeacherIdentityService {
public:
    RemoteTeacherIdentityService();
    RemoteTeacherIdentityService(const RemoteTeacherIdentityService &) = delete;
    RemoteTeacherIdentityService &operator=(const RemoteTeacherIdentityService &) = delete;

    // The local user carrying this remote teacher; a placeholder teacher is
    // made when there is none.
    qint64 resolveOrCreateLocalTeacherId(AppDatabase &db, qint64 remoteTeacherId,
                                         const std::optional<QString> &usernameHint = std::nullopt) const;

};
