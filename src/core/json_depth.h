#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

namespace JsonDepth {

// Deepest nesting of arrays and objects accepted from outside (providers, the
// backend, envelopes, bundles, restored files). Our formats use a handful of
// levels; everything that walks a parsed value recursively relies on this.
inline constexpr int kMaxDepth = 64;

// Offset of the bracket that first goes deeper than maxDepth, or npos.
// Brackets inside strings do not count; the text need not be valid JSON.
std::size_t violation(std::string_view text, int maxDepth = kMaxDepth);

// Throws nlohmann's parse_error ("... nested too deeply") when text nests
// deeper than maxDepth, so callers report it the way they report bad JSON.
void require(std::string_view text, int maxDepth = kMaxDepth);

// nlohmann's parse with the depth checked before any value is built.
template <typename Json = nlohmann::json>
Json parse(std::string_view text, int maxDepth = kMaxDepth)
{
    require(text, maxDepth);
    return Json::parse(text);
}

// Same check on a value already built (no recursion).
template <typename Json>
bool exceeds(const Json &value, int maxDepth = kMaxDepth)
{
    std::vector<std::pair<const Json *, int>> pending{{&value, 0}};
    while (!pending.empty()) {
        const auto [node, depth] = pending.back();
        pending.pop_back();
        if (!node->is_structured())
            continue;
        if (depth + 1 > maxDepth)
            return true;
        for (const auto &child : *node)
            pending.emplace_back(&child, depth + 1);
    }
    return false;
}

} // namespace JsonDepth
