/*
 * Turns stored prompt data into what the prompt settings screen can show: shortened text, local
 * times, line diffs, variable tables, labels and the list of scopes a teacher can pick from. The
 * diff path splits two texts into lines, aligns them and joins the marked lines under a header.
 * The variable path takes a prompt's allowed names from the validator and pairs them with a fixed
 * description table. Scopes are read from the database on each call, and the functions here keep
 * no state besides that table.
 */
#include "app/app_context.h"
#include "db/app_database.h"
#include "l10n/app_localizations.h"
#include "llm/prompt_template_validator.h"
#include "ui/pages/prompts/prompt_settings_page.h"

#include <algorithm>

// The limit applies after trimming, and the dots come on top of it: 120 characters stay as they
// are, while 121 become 120 plus "...", 123 in all.
QString PromptSettingsPage::_snippet(const QString &content)
{
    const QString text = content.trimmed();
    if (text.size() > 120)
        return text.left(120) + QStringLiteral("...");
    return text;
}

// Converts to the local zone before taking date and time apart, since the day itself may change.
// Zero padding keeps the width fixed, as in 2024-03-05 07:09.
QString PromptSettingsPage::_formatTime(const QDateTime &time)
{
    const QDateTime local = time.toLocalTime();
    const QDate d = local.date();
    const QTime t = local.time();
    return QStringLiteral("%1-%2-%3 %4:%5")
        .arg(d.year(), 4, 10, QLatin1Char('0'))
        .arg(d.month(), 2, 10, QLatin1Char('0'))
        .arg(d.day(), 2, 10, QLatin1Char('0'))
        .arg(t.hour(), 2, 10, QLatin1Char('0'))
        .arg(t.minute(), 2, 10, QLatin1Char('0'));
}

// Empty parts are kept so that blank lines take part in the diff. An empty text gives one empty
// line, and "a\n" gives "a" and an empty line.
QStringList PromptSettingsPage::_splitLines(const QString &text)
{
    return text.split(QLatin1Char('\n'), Qt::KeepEmptyParts);
}

// Aligns the lines by their longest common subsequence: "  " marks a shared line, "- " one only in
// a, "+ " one only in b. Time and memory grow with the product of both line counts.
QStringList PromptSettingsPage::_lineDiff(const QStringList &a, const QStringList &b)
{
    const qsizetype n = a.size();
    const qsizetype m = b.size();
    // L[i][j] is the common length of the first i lines of a and the first j of b. The extra row
    // and column of zeros stand for an empty prefix, so the loops can start at 1.
    std::vector<std::vector<int>> L(n + 1, std::vector<int>(m + 1, 0));
    for (qsizetype i = 1; i <= n; ++i) {
        for (qsizetype j = 1; j <= m; ++j)
            L[i][j] = a[i - 1] == b[j - 1] ? L[i - 1][j - 1] + 1 : std::max(L[i - 1][j], L[i][j - 1]);
    }
    QStringList out;
    qsizetype i = n;
    qsizetype j = m;
    // Walks back from the ends of both lists, so the output is collected last line first. On a tie
    // "+ " is taken first, which puts "- " ahead after the reversal: x,y against x,z gives "  x",
    // "- y", "+ z".
    while (i > 0 || j > 0) {
        if (i > 0 && j > 0 && a[i - 1] == b[j - 1]) {
            out << QStringLiteral("  ") + a[i - 1];
            --i;
            --j;
        } else if (j > 0 && (i == 0 || L[i][j - 1] >= L[i - 1][j])) {
            out << QStringLiteral("+ ") + b[j - 1];
            --j;
        } else {
            out << QStringLiteral("- ") + a[i - 1];
            --i;
        }
    }
    std::reverse(out.begin(), out.end());
    return out;
}

// The current text is the old side, so "+ " lines are those found only in the historical one. The
// whole text is listed, without hunk headers.
QString PromptSettingsPage::_buildUnifiedDiff(const QString &current, const QString &historical)
{
    QStringList lines{QStringLiteral("--- current"), QStringLiteral("+++ historical")};
    lines += _lineDiff(_splitLines(current), _splitLines(historical));
    return lines.join(QLatin1Char('\n'));
}

// Built on the first call and shared by reference afterwards. A name must match the validator's
// spelling exactly to be found.
const std::vector<std::pair<QString, QString>> &PromptSettingsPage::_variableDescriptions()
{
    static const std::vector<std::pair<QString, QString>> table{
        {"subject", "Course subject from the loaded course metadata."},
        {"course_version_id", "ID of the active course version for this session."},
        {"kp_key", "Knowledge point ID of the selected node."},
        {"kp_title", "Knowledge point title from the course node."},
        {"kp_description", "Knowledge point description from the course node (raw line)."},
        {"conversation_history", "Chat history built from messages in the current session."},
        {"session_history", "Alias for conversation_history (same session chat history)."},
        {"student_input", "Latest student input text in this session."},
        {"student_intent", "Student-declared message intent: AUTO | HELP_REQUEST | PARTIAL_ATTEMPT | FINAL_ANSWER."},
        {"student_summary", "Saved summary for this student/course/kp (falls back to the session summary)."},
        {"student_profile",
         "Resolved student profile from teacher-defined fields (level, language, interests, support notes)."},
        {"student_preferences", "Resolved student preferences from teacher-defined fields (tone, pace, format)."},
        {"lesson_content", "Lesson content for the current knowledge point."},
        {"types", "List of practice types for this knowledge point (includes OTHER)."},
        {"error_book_summary", "Aggregated mistake counts and tags for this knowledge point."},
        {"practice_history_summary", "Compressed summary of recent practice outcomes."},
        {"presented_questions", "Candidate question pool provided for REVIEW_INIT selection."},
        {"recent_dialogue", "Dialogue since the last INIT turn (may be truncated)."},
        {"prev_json", "Previous model JSON output for the current segment."},
        {"last_evidence", "Last evidence object from REVIEW."},
        {"current_mastery_level", "Current mastery level before SUMMARY decision."},
        {"current_difficulty_level",
         "Current review difficulty level (easy/medium/hard) before selecting the next question."},
    };
    return table;
}

// Sorts a copy of the names and gives each one a row, repeated names included. A name the table
// lacks still gets a row, with the general description.
QVariantList PromptSettingsPage::_buildVariableRowsForVariables(const QStringList &names)
{
    QStringList sorted = names;
    std::sort(sorted.begin(), sorted.end());
    QVariantList rows;
    for (const QString &name : sorted) {
        QString description = QStringLiteral("Value provided by the session context.");
        for (const auto &[known, text] : _variableDescriptions()) {
            if (known == name) {
                description = text;
                break;
            }
        }
        rows << QVariantMap{{"name", name}, {"description", description}};
    }
    return rows;
}

QVariantList PromptSettingsPage::_buildVariableRows(const QString &promptName)
{
    return _buildVariableRowsForVariables(PromptTemplateValidator::allowedVariables(promptName));
}

// Without a localization object it falls back to the built-in entry's en text, and for an unknown
// key to the key itself, so a label is still shown.
QString PromptSettingsPage::text(const char *key)
{
    if (AppLocalizations *l10n = AppContext::l10n())
        return l10n->text(QString::fromLatin1(key));
    for (const TextEntry &e : AppLocalizations::allEntries()) {
        if (qstrcmp(e.key, key) == 0)
            return QString::fromUtf8(e.en);
    }
    return QString::fromLatin1(key);
}

// Only the translated part goes through text(); the suffixes are fixed. An unlisted prompt name
// comes back unchanged.
QString PromptSettingsPage::promptLabel(const QString &promptName)
{
    if (promptName == QLatin1String("learn_init"))
        return text("promptLearn") + QStringLiteral(" (Init)");
    if (promptName == QLatin1String("learn_cont"))
        return text("promptLearn") + QStringLiteral(" (Cont)");
    if (promptName == QLatin1String("review_init"))
        return text("promptReview") + QStringLiteral(" (Init)");
    if (promptName == QLatin1String("review_cont"))
        return text("promptReview") + QStringLiteral(" (Cont)");
    if (promptName == QLatin1String("summary"))
        return QStringLiteral("Summary (Final)");
    return promptName;
}

// The order is the teacher-wide scope, then each course directly followed by its students. Two
// courses with 2 and 0 students give 1 + 3 + 1 = 5 scopes.
std::vector<PromptSettingsPage::Scope> PromptSettingsPage::buildScopes(AppDatabase &db, qint64 teacherId)
{
    std::vector<Scope> scopes;
    Scope teacherWide;
    teacherWide.teacherDefault = true;
    scopes.push_back(teacherWide);
    for (const CourseVersion &version : db.getCourseVersionsForTeacher(teacherId)) {
        const QString path = version.sourcePath.value_or(QString()).trimmed();
        // Skipping here leaves out the course's students too, as their scopes would carry the same
        // empty key.
        if (path.isEmpty())
            continue; // no key to keep prompts under
        Scope course;
        course.courseKey = path;
        course.courseVersionId = version.id;
        course.subject = version.subject;
        scopes.push_back(course);
        for (const StudentCourseAssignment &assignment : db.getAssignmentsForCourse(version.id)) {
            // Copying the course scope gives the student the same course key, version and subject;
            // only the student fields differ.
            Scope student = course;
            student.studentId = assignment.studentId;
            const auto user = db.getUserById(assignment.studentId);
            // An assignment whose user is not found stays selectable, shown by its id.
            student.studentName = user ? user->username : QString::number(assignment.studentId);
            scopes.push_back(student);
        }
    }
    return scopes;
}
