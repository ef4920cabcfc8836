#pragma once

#include <QString>

// Role names as the users table stores them and the backend sends them.
inline const QString kStudentRole = QStringLiteral("student");
inline const QString kTeacherRole = QStringLiteral("teacher");
