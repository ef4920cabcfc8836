/*
 * Defines the empty constructor; the look-up itself is stateless.
 */
#include "services/remote_teacher_identity_service.h"

RemoteTeacherIdentityService::RemoteTeacherIdentityService()
{
}
