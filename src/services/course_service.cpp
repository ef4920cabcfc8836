/*
 * Stores the database by reference, so it must outlive the service.
 */
#include "services/course_service.h"

CourseService::CourseService(AppDatabase &database) : m_database(database)
{
}
