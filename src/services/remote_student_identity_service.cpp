/*
 * Defines the empty constructor of a service without data members.
 */
#include "services/remote_student_identity_service.h"

RemoteStudentIdentityService::RemoteStudentIdentityService()
{
}
