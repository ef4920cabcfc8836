#include "core/json_depth.h"

#include "core/json_text.h"

#include <string>

namespace JsonDepth {

std::size_t violation(std::string_view text, int maxDepth)
{
    int depth = 0;
    JsonText::StringSkipper strings;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (strings.skip(c))
            continue;
        switch (c) {
        case '[':
        case '{':
            if (++depth > maxDepth)
                return i;
            break;
        case ']':
        case '}':
            if (depth > 0)
                --depth;
            break;
        default:
            break;
        }
    }
    return std::string_view::npos;
}

namespace {
// The refusal and the byte it points at (npos: none).
std::pair<std::string, std::size_t> findProblem(std::string_view text, Limits limits)
{
    if (text.size() > limits.maxBytes)
        return {"too large (" + std::to_string(text.size()) + " bytes, more than " + std::to_string(limits.maxBytes)
                    + ")",
                limits.maxBytes};
    const std::size_t at = violation(text, limits.maxDepth);
    if (at == std::string_view::npos)
        return {};
    return {"nested too deeply (more than " + std::to_string(limits.maxDepth) + " levels)", at};
}
} // namespace

std::string problem(std::string_view text, Limits limits)
{
    return findProblem(text, limits).first;
}

void require(std::string_view text, Limits limits)
{
    const auto [why, at] = findProblem(text, limits);
    if (why.empty())
        return;
    throw nlohmann::json::parse_error::create(101, at + 1, why, static_cast<const nlohmann::json *>(nullptr));
}

} // namespace JsonDepth
