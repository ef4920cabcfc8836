#pragma once

#include <QString>

class AppDatabase;

// Maps a backend student to a local user under a given local teacher,
// creating a placeholder student when none carries the remote id. Stateless.
class RemoteStudentIdentityService {
public:
    RemoteStudentIdentityService();
    RemoteStudentIdentityService(const RemoteStudentIdentityService &) = delete;
    RemoteStudentIdentityService &operator=(const RemoteStudentIdentityService &) = delete;

    // The local user id. An existing student is moved to the given teacher;
    // its name never changes. The hint keeps its case; blank means none.
    qint64 resolveOrCreateLocalStudentId(AppDatabase &database, qint64 remoteStudentId, qint64 localTeacherId,
                                         const QString &usernameHint) const;

    // The first of base, base_1, base_2, ... that no user carries.
    static QString _buildUniquePlaceholderUsername(AppDatabase &database, const QString &base);
};
