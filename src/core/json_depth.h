#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace JsonDepth {

// Deepest nesting of arrays and objects accepted from outside (providers, the
// backend, envelopes, bundles, restored files). Our formats use a handful of
// levels; everything that walks a parsed value recursively relies on this.
inline constexpr int kMaxDepth = 64;

// Longest JSON text parsed unless the caller sets its own bound: the largest
// answer or bundle entry any reader keeps whole.
inline constexpr std::size_t kMaxBytes = 64u * 1024 * 1024;

struct Limits {
    int maxDepth = kMaxDepth;
    std::size_t maxBytes = kMaxBytes;
};

// Offset of the bracket that first goes deeper than maxDepth, or npos.
// Brackets inside strings do not count; the text need not be valid JSON.
std::size_t violation(std::string_view text, int maxDepth = kMaxDepth);

// Why the text must not be parsed ("too large ...", "nested too deeply ..."),
// or empty when it is within the limits.
std::string problem(std::string_view text, Limits limits = {});

// Throws nlohmann's parse_error when the text is beyond the limits, so
// callers report it the way they report bad JSON.
void require(std::string_view text, Limits limits = {});

// The one parse of JSON text from storage or a peer: size and depth checked
// before any value is built.
template <typename Json = nlohmann::json>
Json parse(std::string_view text, Limits limits = {})
{
    require(text, limits);
    return Json::parse(text);
}

// Takes the objects listed under the root of a text parsed by parseListed:
// the elements of a root array (key empty) and those of an array held by a
// key of the root object. `take` returns true when it took the object, which
// is then dropped from the value being built; `opened` hears of each key of
// the root object as it starts (a repeated key replaces the earlier value).
struct ListedSink {
    std::function<bool(std::string_view key, nlohmann::json &object)> take;
    std::function<void(std::string_view key)> opened;
    // Hears, every kPassedStep bytes, how much of the text the parse has
    // read: it never reads those bytes again, even to report an error, so
    // their memory may go back to the system.
    std::function<void(std::size_t bytes)> passed;
};

inline constexpr std::size_t kPassedStep = 1024 * 1024;

// One pass over UTF-8 text (no copy of it), depth checked as each array or
// object opens, the listed objects handed to `sink` as they end: a long list
// never exists as one parsed value. Returns what was not taken. Throws
// nlohmann's parse_error for bad or too deep text, and whatever `sink` throws.
nlohmann::json parseListed(std::string_view text, const ListedSink &sink, int maxDepth = kMaxDepth);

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
