/*
 * Keeps JSON text that is too large or too deeply nested from being parsed into a value. One path
 * scans the text before parsing and reports or throws what it finds. The other checks depth inside
 * the parse itself, through the parser's callback, while a counting iterator records how far
 * reading has come. Both raise the parser's own parse_error with the same byte position for the
 * same bracket.
 */
#include "core/json_depth.h"

#include "core/json_text.h"

#include <cstddef>
#include <iterator>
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
            // With maxDepth 2, the text "[[[" reaches depth 3 at its third bracket, so the result
            // is offset 2.
            if (++depth > maxDepth)
                return i;
            break;
        case ']':
        case '}':
            // A stray closing bracket must not take the depth below zero, or later nesting would
            // be undercounted.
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
    // Size comes first, so an oversized text is refused without being scanned; the offset is the
    // first byte beyond the limit.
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
    // The parser's byte positions count from 1, offsets here from 0.
    throw nlohmann::json::parse_error::create(101, at + 1, why, static_cast<const nlohmann::json *>(nullptr));
}

namespace {
// The text as the parser reads it, one byte after another, keeping where it
// is: the place of a refusal is known without going back over the text, and
// `passed` hears of the bytes left behind.
struct ReadState {
    const char *begin = nullptr;
    const char *at = nullptr;
    // Where the next progress report is due; null means no more reports, and then `passed` is not
    // used.
    const char *mark = nullptr;
    const char *end = nullptr;
    const std::function<void(std::size_t)> *passed = nullptr;

    void reached()
    {
        (*passed)(std::size_t(at - begin));
        // A text of 2.5 steps is reported at 1 and 2 steps; the remaining half is too short for
        // another mark.
        mark = std::size_t(end - at) > kPassedStep ? at + kPassedStep : nullptr;
    }
};

// Copies share one ReadState, which must outlive them; it follows whichever copy moved last.
class ReadingIterator {
public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char *;
    using reference = const char &;

    ReadingIterator() = default;
    ReadingIterator(const char *p, ReadState *state) : m_p(p), m_state(state) {}
    reference operator*() const { return *m_p; }
    ReadingIterator &operator++()
    {
        ++m_p;
        m_state->at = m_p;
        if (m_p == m_state->mark)
            m_state->reached();
        return *this;
    }
    ReadingIterator operator++(int)
    {
        ReadingIterator before = *this;
        ++*this;
        return before;
    }
    bool operator==(const ReadingIterator &other) const { return m_p == other.m_p; }
    bool operator!=(const ReadingIterator &other) const { return m_p != other.m_p; }

private:
    const char *m_p = nullptr;
    ReadState *m_state = nullptr;
};
} // namespace

nlohmann::json parseListed(std::string_view text, const ListedSink &sink, int maxDepth)
{
    ReadState read;
    read.begin = text.data();
    read.at = read.begin;
    read.end = read.begin + text.size();
    if (sink.passed && text.size() > kPassedStep) {
        read.passed = &sink.passed;
        read.mark = read.begin + kPassedStep;
    }
    using Event = nlohmann::json::parse_event_t;
    // The kind of each open container ('[' or '{'), outermost first.
    std::vector<char> open;
    std::string rootKey;
    bool deep = false;
    const auto callback = [&](int depth, Event event, nlohmann::json &parsed) -> bool {
        switch (event) {
        case Event::object_start:
        case Event::array_start:
            if (depth + 1 > maxDepth) {
                deep = true;
                // Caught below, where the offending byte is found.
                throw nlohmann::json::out_of_range::create(
                    406, "nested too deeply", static_cast<const nlohmann::json *>(nullptr));
            }
            // `depth` counts the containers around this one, 0 for the root, so trimming to it
            // leaves exactly the ancestors.
            open.resize(std::size_t(depth));
            open.push_back(event == Event::array_start ? '[' : '{');
            return true;
        case Event::key:
            // Depth 1 inside a root object means a key of the root itself; it is kept to name the
            // array elements that follow.
            if (depth == 1 && !open.empty() && open[0] == '{') {
                rootKey = parsed.get_ref<const std::string &>();
                if (sink.opened)
                    sink.opened(rootKey);
            }
            return true;
        case Event::object_end: {
            const auto at = std::size_t(depth);
            open.resize(at);
            if (!sink.take)
                return true;
            if (at == 1 && open[0] == '[')
                return !sink.take(std::string_view(), parsed);
            // In {"items":[{"id":1}]} the inner object ends at depth 2 with "{[" around it and
            // goes out under "items". Objects nested deeper stay inside their parent. The
            // callback's false makes the parser drop the value, hence the negation.
            if (at == 2 && open[0] == '{' && open[1] == '[')
                return !sink.take(rootKey, parsed);
            return true;
        }
        case Event::array_end:
            open.resize(std::size_t(depth));
            return true;
        case Event::value:
            return true;
        }
        return true;
    };
    try {
        return nlohmann::json::parse(ReadingIterator(read.begin, &read), ReadingIterator(read.end, &read), callback);
    } catch (const nlohmann::json::out_of_range &) {
        // The parser throws this type too, for a number such as 1e999, and so may the sink; those
        // pass through unchanged.
        if (!deep)
            throw;
    }
    // The same refusal, at the same byte, as require() gives: the bracket
    // that opened is the last byte read.
    const std::size_t at = std::size_t(read.at - read.begin);
    // Reading stands one past the bracket, which is already its position counted from 1: 3 for
    // "[[[" with maxDepth 2.
    throw nlohmann::json::parse_error::create(
        101, at, "nested too deeply (more than " + std::to_string(maxDepth) + " levels)",
        static_cast<const nlohmann::json *>(nullptr));
}

} // namespace JsonDepth
