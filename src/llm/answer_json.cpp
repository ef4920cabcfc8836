#include "llm/answer_json.h"

#include "core/json_depth.h"
#include "core/json_text.h"

#include <algorithm>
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

namespace {
constexpr QStringView kOpenTags[] = {u"<think>", u"<thinking>"};
constexpr QStringView kCloseTags[] = {u"</think>", u"</thinking>"};

qsizetype skipSpace(QStringView text, qsizetype at)
{
    while (at < text.size() && text[at].isSpace())
        ++at;
    return at;
}
} // namespace

std::optional<qsizetype> ReasoningSplit::answerStart(QStringView text, bool complete)
{
    if (m_start)
        return m_start;
    if (m_tag < 0) {
        const QStringView rest = text.sliced(skipSpace(text, 0));
        for (int tag = 0; tag < 2; ++tag) {
            if (rest.startsWith(kOpenTags[tag])) {
                m_tag = tag;
                m_searchFrom = text.size() - rest.size() + kOpenTags[tag].size();
                break;
            }
        }
        if (m_tag < 0) {
            if (!complete && (kOpenTags[0].startsWith(rest) || kOpenTags[1].startsWith(rest)))
                return std::nullopt;
            m_start = 0;
            return m_start;
        }
    }
    // Only the text added since the last call is searched again.
    const QStringView close = kCloseTags[m_tag];
    const qsizetype end = text.indexOf(close, m_searchFrom);
    if (end >= 0) {
        m_start = skipSpace(text, end + close.size());
        return m_start;
    }
    if (complete) {
        m_start = text.size();
        return m_start;
    }
    m_searchFrom = std::max(m_searchFrom, text.size() - close.size() + 1);
    return std::nullopt;
}

qsizetype answerStart(QStringView answerText)
{
    return *ReasoningSplit().answerStart(answerText, true);
}

QString withoutReasoning(const QString &answerText)
{
    const qsizetype start = answerStart(answerText);
    return start == 0 ? answerText : answerText.sliced(start);
}

Found find(const QString &answerText)
{
    Found found;
    const std::string utf8 = QStringView(answerText).sliced(answerStart(answerText)).toUtf8().toStdString();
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
