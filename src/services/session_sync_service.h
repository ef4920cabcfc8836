#pragma once

#include "db/tables.h"

#include <QCoro/QCoroTask>

#include <QString>

class AppDatabase;
class DatabaseSyncStateRepository;
class RemoteTeacherIdentityService;
class SessionCryptoService;
class SessionSyncApiService;
class UserKeyService;

// Synchronises a signed-in user's sessions and progress with the backend.
class SessionSyncService {
public:
    SessionSyncService(AppDatabase &database, DatabaseSyncStateRepository &stateRepository,
                       SessionSyncApiService &api, UserKeyService &userKeys, SessionCryptoService &crypto,
                       const RemoteTeacherIdentityService &teacherIdentities);

    bool isRunning() const { return m_running; }

    // Makes sure the user's key pair exists here and on the backend. Fails
    // with a state error when the user has no remote id (absent or below 1).
    QCoro::Task<void> prepareForAutoSync(User user, QString password);

    static qint64 _requireRemoteUserId(const User &user);

    // BEGIN least forms (sync_least_forms.cpp): the guards of the runs; the
    // download and uploads are not there yet.
    QCoro::Task<void> syncIfReady(User user);
    QCoro::Task<void> forcePullFromServer(User user);
    // END least forms

private:
    QCoro::Task<void> _ensureKeyPairWithPassword(QString password, qint64 remoteUserId);

    AppDatabase &m_database;
    DatabaseSyncStateRepository &m_stateRepository;
    SessionSyncApiService &m_api;
    UserKeyService &m_userKeys;
    SessionCryptoService &m_crypto;
    const RemoteTeacherIdentityService &m_teacherIdentities;
    bool m_running = false;
};
