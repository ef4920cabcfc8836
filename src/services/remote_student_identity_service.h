#pragma once

#include <QHash>
#include <QString>


// Maps a backend student to a local user.
class RemoteStudentIdentityService {
public:
    RemoteStudentIdentityService();
    RemoteStudentIdentityService(const RemoteStudentIdentityService &) = delete;
    RemoteStudentIdentityService &operator=(const RemoteStudentIdentityService &) = delete;

};
