#pragma once

#include <QString>
#include <QVariantList>

// The profile that applies to a student, merged over the teacher-wide, course
// and student levels: the profile lines and the preference lines.
struct StudentPromptContext {
    QString profileText;
    QString preferencesText;
};

// A scope condition over course_key and student_id, with its bound values.
struct ScopeCondition {
    QString sql;
    QVariantList args;
};
