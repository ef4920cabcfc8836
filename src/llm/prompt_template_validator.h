#pragma once

#include <QString>
#include <QStringList>

// The outcome of checking a teacher's template.
struct PromptValidationResult {
    // Always empty: a template may omit required variables. Kept for the
    // prompt settings page, which reads it.
    QStringList missingVariables;
    // Variables outside the allowed set, each once, in order of first use.
    QStringList unknownVariables;

    bool isValid() const { return missingVariables.isEmpty() && unknownVariables.isEmpty(); }
};

// Which template variables exist, which each prompt needs, and whether a
// template uses only allowed ones. Stateless; every list is an ordered set.
class PromptTemplateValidator {
public:
    PromptTemplateValidator() = default;

    static QStringList requiredVariables(const QString &promptName);
    // The same 23 names for every prompt name: for the five prompt names
    // the required ones first, then the first, second and third groups; for
    // any other name the first, third and second groups.
    static QStringList allowedVariables(const QString &promptName);
    // The 23 names: first, third, second group.
    static QStringList allSupportedVariables();
    static PromptValidationResult validate(const QString &templateText, const QString &promptName);

    // The names of every placeholder "{{", white space, ASCII letters,
    // digits and "_", white space, "}}" in order of first appearance.
    static QStringList variablesOf(const QString &templateText);

    // The eight allowed names that the mastery summary has no value for; it
    // gives them as empty text so that no raw placeholder reaches the model.
    static QStringList variablesUnfilledBySummary();

    static const QStringList &firstGroup();
    static const QStringList &secondGroup();
    static const QStringList &thirdGroup();
};
