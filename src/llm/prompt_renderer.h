#pragma once

#include <QString>

#include <optional>
#include <utility>
#include <vector>

// The values of a prompt's template variables, in order; an absent value
// renders as the empty text.
using PromptVariables = std::vector<std::pair<QString, std::optional<QString>>>;

// Fills a template's placeholders. Stateless.
class PromptRenderer {
public:
    // Replaces every placeholder "{{", white space, name, white space, "}}"
    // whose name (ASCII letters, digits, "_"; case counts) is a variable by
    // that variable's value, literally. One pass over the template: a value's
    // own text is never searched, so a placeholder inside a value (a student
    // typing "{{lesson_content}}") stays as typed. Placeholders of other names
    // stay untouched. When a name occurs twice, its first value counts.
    static QString render(const QString &templateText, const PromptVariables &variables);
};
