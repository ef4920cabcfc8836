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

void require(std::string_view text, int maxDepth)
{
    const std::size_t at = violation(text, maxDepth);
    if (at == std::string_view::npos)
        return;
    throw nlohmann::json::parse_error::create(
        101, at + 1, "nested too deeply (more than " + std::to_string(maxDepth) + " levels)",
        static_cast<const nlohmann::json *>(nullptr));
}

} // namespace JsonDepth
