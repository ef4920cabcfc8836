#pragma once

#include "db/tables.h"

#include <QCoro/QCoroTask>

class AppDatabase;
class CourseService;
class MarketplaceApiService;
class PromptRepository;
class RemoteStudentIdentityService;
class RemoteTeacherIdentityService;
class SecureStorageService;

// Enrolment and teacher-course synchronisation with the backend.
class EnrollmentSyncService {
public:
    EnrollmentSyncService(AppDatabase &database, SecureStorageService &secureStorage, CourseService &courseService,
                          MarketplaceApiService &marketplace, PromptRepository &promptRepository,
                          const RemoteTeacherIdentityService &teacherIdentities,
                          const RemoteStudentIdentityService &studentIdentities);
    EnrollmentSyncService(const EnrollmentSyncService &) = delete;
    EnrollmentSyncService &operator=(const EnrollmentSyncService &) = delete;

    bool isRunning() const { return m_running; }

    // BEGIN least forms (sync_least_forms.cpp): guards only until the
    // enrolment categories exist.
    // `isInitial` marks the home page's first cycle; it is not read.
    QCoro::Task<void> syncIfReady(User user, bool isInitial = false);
    QCoro::Task<void> forcePullFromServer(User user);
    // END least forms

private:
    AppDatabase &m_database;
    SecureStorageService &m_secureStorage;
    CourseService &m_courseService;
    MarketplaceApiService &m_marketplace;
    PromptRepository &m_promptRepository;
    const RemoteTeacherIdentityService &m_teacherIdentities;
    const RemoteStudentIdentityService &m_studentIdentities;
    bool m_running = false;
};
