/*
 * Binds the synchronisation to the storage, course, marketplace, prompt and identity services it
 * works with. All seven are kept as references, so they must outlive this object and any of its
 * coroutines still suspended.
 */
#include "services/enrollment_sync_service.h"

EnrollmentSyncService::EnrollmentSyncService(AppDatabase &database, SecureStorageService &secureStorage,
                                             CourseService &courseService, MarketplaceApiService &marketplace,
                                             PromptRepository &promptRepository,
                                             const RemoteTeacherIdentityService &teacherIdentities,
                                             const RemoteStudentIdentityService &studentIdentities)
    : m_database(database), m_secureStorage(secureStorage), m_courseService(courseService),
      m_marketplace(marketplace), m_promptRepository(promptRepository), m_teacherIdentities(teacherIdentities),
      m_studentIdentities(studentIdentities)
{
}
