#include "llm/answer_json.h"

#include "core/json_depth.h"
#include "core/json_text.h"

#include <string>
#include <string_view>

using nlohmann::ordered_json;

namespace AnswerJson {

namespace {
// Bytes looked at while searching for balanced objects: far beyond any
// answer's needs, it keeps text full of unmatched braces from taking long.
constexpr std::size_t kSearchBudget = 16u * 1024 * 1024;

std::optional<ordered_json> decode(std::string_view text, std::string *error = nullptr)
{
    try {
        ordered_json value = JsonDepth::parse<ordered_json>(text);
        if (value.is_object())
            return value;
    } catch (const nlohmann::json::exception &e) {
        if (error)
            *error = e.what();
    }
    return std::nullopt;
}

// The end of the balanced object starting at `start`, or npos.
std::size_t balancedEnd(std::string_view text, std::size_t start, std::size_t &budget)
{
    int depth = 0;
    JsonText::StringSkipper strings;
    for (std::size_t i = start; i < text.size(); ++i) {
        if (budget == 0)
            return std::string_view::npos;
        --budget;
        const char c = text[i];
        if (strings.skip(c))
            continue;
        if (c == '{')
            ++depth;
        else if (c == '}' && --depth == 0)
            return i;
    }
    return std::string_view::npos;
}
} // namespace

Found find(const QString &answerText)
{
    Found found;
    const std::string utf8 = answerText.toStdString();
    const std::string_view text(utf8);
    const std::size_t first = text.find('{');
    const std::size_t last = text.rfind('}');
    if (first == std::string_view::npos || last == std::string_view::npos || last <= first) {
        found.error = QStringLiteral("No JSON object found in response.");
        return found;
    }
    found.braces = true;
    const std::string_view outer = text.substr(first, last - first + 1);
    std::string error;
    found.object = decode(outer, &error);
    if (found.object)
        return found;
    found.error = QString::fromStdString(error);

    std::size_t budget = kSearchBudget;
    for (std::size_t start = first; start < last && budget > 0; start = text.find('{', start + 1)) {
        const std::size_t end = balancedEnd(text, start, budget);
        if (end == std::string_view::npos || (start == first && end == last))
            continue;
        if (auto object = decode(text.substr(start, end - start + 1))) {
            found.object = std::move(object);
            found.error.clear();
            return found;
        }
    }
    return found;
}

} // namespace AnswerJson
