/*
 * Works out which variables a template may use and reports the placeholders that fall outside
 * them. The three groups hold the names; allowedVariables merges them, led by a known prompt's
 * required names, and validate compares that list with what variablesOf finds in the text.
 */
#include "llm/prompt_template_validator.h"

#include "llm/prompt_repository.h"

#include <QRegularExpression>

namespace {
// Keeps the order of first arrival: adding b, c to a list of a, b gives a, b, c.
void addOnce(QStringList &list, const QStringList &names)
{
    for (const QString &name : names) {
        if (!list.contains(name))
            list << name;
    }
}
} // namespace

const QStringList &PromptTemplateValidator::firstGroup()
{
    static const QStringList names{"subject",        "course_version_id", "kp_key",          "kp_title",
                                   "kp_description", "student_summary",   "student_profile", "student_preferences"};
    return names;
}

const QStringList &PromptTemplateValidator::secondGroup()
{
    static const QStringList names{"lesson_content",   "types",          "error_book_summary",
                                   "practice_history_summary", "presented_questions", "recent_dialogue",
                                   "prev_json",        "last_evidence",  "current_mastery_level",
                                   "current_difficulty_level"};
    return names;
}

const QStringList &PromptTemplateValidator::thirdGroup()
{
    static const QStringList names{"conversation_history", "session_history", "student_input", "student_intent",
                                   "help_bias"};
    return names;
}

// Each name here also stands in one of the three groups, so allowedVariables only moves it to the
// front. A name missing from the groups would make the allowed set differ between prompts.
QStringList PromptTemplateValidator::requiredVariables(const QString &promptName)
{
    if (promptName == QLatin1String("learn_init"))
        return {"kp_title", "kp_description", "lesson_content"};
    if (promptName == QLatin1String("learn_cont"))
        return {"recent_dialogue", "prev_json", "kp_title", "kp_description", "lesson_content"};
    if (promptName == QLatin1String("review_init"))
        return {"kp_title",
                "kp_description",
                "types",
                "presented_questions",
                "error_book_summary",
                "practice_history_summary",
                "current_mastery_level",
                "prev_json",
                "last_evidence",
                "student_intent",
                "current_difficulty_level"};
    if (promptName == QLatin1String("review_cont"))
        return {"recent_dialogue", "prev_json", "student_intent", "current_difficulty_level"};
    if (promptName == QLatin1String("summary"))
        return {"practice_history_summary", "error_book_summary", "last_evidence", "current_mastery_level"};
    return {};
}

QStringList PromptTemplateValidator::allowedVariables(const QString &promptName)
{
    QStringList out;
    if (PromptRepository::promptNames().contains(promptName)) {
        // For "learn_cont" the five required names lead, then the groups add the 6, 7 and 5 names
        // not yet listed, 23 in all.
        addOnce(out, requiredVariables(promptName));
        addOnce(out, firstGroup());
        addOnce(out, secondGroup());
        addOnce(out, thirdGroup());
    } else {
        addOnce(out, firstGroup());
        addOnce(out, thirdGroup());
        addOnce(out, secondGroup());
    }
    return out;
}

QStringList PromptTemplateValidator::allSupportedVariables()
{
    // "__all__" is not a prompt name, so allowedVariables takes its else branch.
    return allowedVariables(QStringLiteral("__all__"));
}

QStringList PromptTemplateValidator::variablesOf(const QString &templateText)
{
    // The same pattern as in PromptRenderer::render; the two must change together, or validation
    // would judge other placeholders than rendering fills.
    static const QRegularExpression placeholder(QStringLiteral("\\{\\{\\s*([A-Za-z0-9_]+)\\s*\\}\\}"));
    QStringList out;
    auto it = placeholder.globalMatch(templateText);
    while (it.hasNext()) {
        const QString name = it.next().captured(1);
        if (!out.contains(name))
            out << name;
    }
    return out;
}

// The prompt name affects only the order of the allowed names, not the verdict. "{{kp_title}}
// {{foo}} {{foo}}" gives one unknown variable, foo.
PromptValidationResult PromptTemplateValidator::validate(const QString &templateText, const QString &promptName)
{
    const QStringList allowed = allowedVariables(promptName);
    PromptValidationResult result;
    for (const QString &name : variablesOf(templateText)) {
        if (!allowed.contains(name))
            result.unknownVariables << name;
    }
    return result;
}

// PromptRenderer::render leaves a placeholder without a variable as typed, so these names need an
// entry, even an empty one, to disappear from the text.
QStringList PromptTemplateValidator::variablesUnfilledBySummary()
{
    return {"lesson_content",  "types",     "presented_questions",      "recent_dialogue",
            "prev_json",       "current_difficulty_level", "student_input", "help_bias"};
}
