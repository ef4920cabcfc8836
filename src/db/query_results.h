#pragma once

// Records built from the rows of the joined queries of AppDatabase.

#include "db/sql_types.h"

#include <QDateTime>
#include <QString>

#include <optional>

// One course-and-student pair of a teacher.
struct CourseStudentTreeInfo {
    qint64 courseVersionId = 0;
    QString courseSubject;
    qint64 studentId = 0;
    QString studentUsername;

    static CourseStudentTreeInfo fromRow(const SqlRow &row);
    bool operator==(const CourseStudentTreeInfo &) const = default;
};

// A student's assigned course version that has a remote course.
struct AssignedRemoteCourseInfo {
    qint64 courseVersionId = 0;
    qint64 remoteCourseId = 0;

    static AssignedRemoteCourseInfo fromRow(const SqlRow &row);
    bool operator==(const AssignedRemoteCourseInfo &) const = default;
};

// One recorded model call with the names of its teacher and student. The
// texts are as stored (encrypted); the log page decrypts its own copy.
struct LlmLogEntry {
    qint64 id = 0;
    QString callHash;
    QString promptName;
    QString renderedPrompt;
    QString model;
    QString baseUrl;
    std::optional<QString> responseText;
    std::optional<QString> responseJson;
    std::optional<bool> parseValid;
    std::optional<QString> parseError;
    std::optional<qint64> latencyMs;
    std::optional<qint64> teacherId;
    std::optional<qint64> studentId;
    std::optional<qint64> courseVersionId;
    std::optional<qint64> sessionId;
    std::optional<QString> kpKey;
    std::optional<QString> action;
    QDateTime createdAt;
    QString mode;
    std::optional<QString> teacherName;
    std::optional<QString> studentName;

    // Fails with a FormatException when a value is not of its field's type;
    // an unreadable created_at becomes the current time instead.
    static LlmLogEntry fromRow(const SqlRow &row);
};
