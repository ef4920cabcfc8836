#pragma once

#include <QHash>
#include <QString>


// Maps a backend teacher to a local user.
class RemoteTeacherIdentityService {
public:
    RemoteTeacherIdentityService();
    RemoteTeacherIdentityService(const RemoteTeacherIdentityService &) = delete;
    RemoteTeacherIdentityService &operator=(const RemoteTeacherIdentityService &) = delete;

};
