#include "llm/answer_json.h"

#include "core/json_depth.h"
#include "core/json_text.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <utility>
#include <vector>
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
// The reasoning markers real servers send, compared without case. A block
// that is never closed is all reasoning.
struct Marker {
    QStringView open;
    QStringView close;
};
constexpr Marker kMarkers[] = {
    {u"<think>", u"</think>"},
    {u"<thinking>", u"</thinking>"},
    {u"<reasoning>", u"</reasoning>"},
    {u"<seed:think>", u"</seed:think>"},
    {u"\u25C1think\u25B7", u"\u25C1/think\u25B7"},
    {u"[think]", u"[/think]"},
    {u"<|begin_of_thought|>", u"<|end_of_thought|>"},
    // Channel-style answers: the analysis channel, then the final one.
    {u"<|channel|>analysis<|message|>", u"<|channel|>final<|message|>"},
};
constexpr int kMarkerCount = int(std::size(kMarkers));
// The channel markers; a constraint may stand between the final channel's
// name and its message: "<|channel|>final <|constrain|>json<|message|>".
constexpr int kChannel = kMarkerCount - 1;
constexpr QStringView kFinalChannel = u"<|channel|>final";
constexpr QStringView kConstrain = u"<|constrain|>";
constexpr QStringView kMessage = u"<|message|>";
// Room for blanks and a constraint's name ("json") between the two.
constexpr qsizetype kMaxConstraint = 40;
// A harmony-format answer may begin with its header: "<|start|>assistant",
// then the analysis channel.
constexpr QStringView kHarmonyHeader = u"<|start|>assistant";
// The same with the special tokens left out: "analysis...assistantfinal...".
constexpr QStringView kBareAnalysis = u"analysis";
constexpr QStringView kBareFinal = u"assistantfinal";
// What some servers wrap the answer proper in after the reasoning.
constexpr QStringView kSolutionOpen = u"<|begin_of_solution|>";
constexpr QStringView kSolutionClose = u"<|end_of_solution|>";

qsizetype skipSpace(QStringView text, qsizetype at)
{
    while (at < text.size() && text[at].isSpace())
        ++at;
    return at;
}

bool startsAt(QStringView text, qsizetype at, QStringView marker)
{
    return text.size() - at >= marker.size()
           && text.sliced(at, marker.size()).compare(marker, Qt::CaseInsensitive) == 0;
}

// The text ends within `marker`'s first characters at `at`.
bool endsInside(QStringView text, qsizetype at, QStringView marker)
{
    const qsizetype left = text.size() - at;
    return left < marker.size() && marker.startsWith(text.sliced(at), Qt::CaseInsensitive);
}

// The length of the harmony header that starts `rest`, else 0.
qsizetype headerLength(QStringView rest)
{
    return startsAt(rest, 0, kHarmonyHeader) ? kHarmonyHeader.size() : 0;
}

// The marker whose opening starts `rest` (after a harmony header), or -1.
int openingOf(QStringView rest)
{
    rest = rest.sliced(headerLength(rest));
    for (int m = 0; m < kMarkerCount; ++m) {
        if (startsAt(rest, 0, kMarkers[m].open))
            return m;
    }
    return -1;
}

bool mayStillOpen(QStringView rest)
{
    if (rest.isEmpty())
        return true;
    if (endsInside(rest, 0, kHarmonyHeader))
        return true;
    const qsizetype header = headerLength(rest);
    if (header > 0)
        return mayStillOpen(rest.sliced(header));
    for (const Marker &marker : kMarkers) {
        if (endsInside(rest, 0, marker.open))
            return true;
    }
    return kBareAnalysis.startsWith(rest);
}

// The length of marker `m`'s closing at `at`: 0 when there is none; -1 when
// the text ends where one may still be completed.
qsizetype closingAt(QStringView text, qsizetype at, int m)
{
    const QStringView close = kMarkers[size_t(m)].close;
    if (m != kChannel) {
        if (startsAt(text, at, close))
            return close.size();
        return endsInside(text, at, close) ? -1 : 0;
    }
    if (!startsAt(text, at, kFinalChannel))
        return endsInside(text, at, kFinalChannel) ? -1 : 0;
    qsizetype i = at + kFinalChannel.size();
    if (startsAt(text, i, kMessage))
        return i + kMessage.size() - at;
    if (endsInside(text, i, kMessage))
        return -1;
    // "final <|constrain|>json<|message|>": blanks, the constraint and its name.
    const qsizetype limit = std::min(text.size(), i + kMaxConstraint);
    while (i < limit && text[i].isSpace())
        ++i;
    if (i == text.size())
        return -1;
    if (!startsAt(text, i, kConstrain))
        return endsInside(text, i, kConstrain) ? -1 : 0;
    i += kConstrain.size();
    while (i < limit && text[i] != u'<' && !text[i].isSpace())
        ++i;
    if (startsAt(text, i, kMessage))
        return i + kMessage.size() - at;
    return i == text.size() || endsInside(text, i, kMessage) ? -1 : 0;
}

// The first closing of marker `m` at or after `from`: its position and
// length. None when there is none; `resume` is then where a later search
// must start again (a closing may be under way at the end).
struct Closing {
    qsizetype at = -1;
    qsizetype length = 0;
    qsizetype resume = 0;
};
Closing findClosing(QStringView text, qsizetype from, int m)
{
    const QStringView first = m == kChannel ? kFinalChannel : kMarkers[size_t(m)].close;
    for (qsizetype at = text.indexOf(first, from, Qt::CaseInsensitive); at >= 0;
         at = text.indexOf(first, at + 1, Qt::CaseInsensitive)) {
        const qsizetype length = closingAt(text, at, m);
        if (length > 0)
            return {at, length, 0};
        if (length < 0)
            return {-1, 0, at};
    }
    return {-1, 0, std::max(from, text.size() - first.size() + 1)};
}

// Objects that decode, from `from` on: a reasoning marker inside one belongs
// to the answer's own text (a message about tags), not to the reasoning.
class DecodedObjects {
public:
    DecodedObjects(QStringView text, qsizetype from) : m_text(text), m_next(from) {}

    bool contains(qsizetype at)
    {
        while (m_next >= 0 && m_next <= at && m_budget > 0 && (m_spans.empty() || m_spans.back().second < at))
            scanOne();
        while (!m_spans.empty() && m_spans.front().second < at)
            m_spans.erase(m_spans.begin());
        return !m_spans.empty() && m_spans.front().first <= at;
    }

private:
    void scanOne()
    {
        const qsizetype open = m_text.indexOf(u'{', m_next);
        if (open < 0) {
            m_next = -1;
            return;
        }
        int depth = 0;
        JsonText::StringSkipper strings;
        for (qsizetype i = open; i < m_text.size() && m_budget > 0; ++i, --m_budget) {
            const char16_t unit = m_text[i].unicode();
            if (strings.skip(unit < 0x80 ? char(unit) : 'x'))
                continue;
            if (unit == u'{') {
                ++depth;
            } else if (unit == u'}' && --depth == 0) {
                const std::string utf8 = m_text.sliced(open, i - open + 1).toUtf8().toStdString();
                if (decode(utf8)) {
                    m_spans.emplace_back(open, i);
                    m_next = i + 1;
                    return;
                }
                break;
            }
        }
        m_next = open + 1;
    }

    QStringView m_text;
    qsizetype m_next;
    std::size_t m_budget = kSearchBudget;
    std::vector<std::pair<qsizetype, qsizetype>> m_spans;
};

// Where the answer starts after the reasoning ending at `end`.
qsizetype answerAfter(QStringView text, qsizetype end)
{
    if (end == 0)
        return 0;
    qsizetype start = skipSpace(text, end);
    if (startsAt(text, start, kSolutionOpen))
        start = skipSpace(text, start + kSolutionOpen.size());
    return start;
}

// The text is one whole JSON object, bare or in a code fence.
bool isWholeObject(QStringView text)
{
    text = text.trimmed();
    if (text.startsWith(u"```") && text.endsWith(u"```") && text.size() > 6) {
        const qsizetype lineEnd = text.indexOf(u'\n');
        if (lineEnd < 0)
            return false;
        text = text.sliced(lineEnd + 1).chopped(3).trimmed();
    }
    if (!text.startsWith(u'{') || !text.endsWith(u'}'))
        return false;
    return decode(text.toUtf8().toStdString()).has_value();
}

// The end of the last closing marker at or after `from` that no opening of
// its own comes before and that is not inside an object's text; `from` when
// there is none. Local servers running a reasoning model without a reasoning
// parser send the thoughts with only the closing tag. Until reasoning has
// ended (a leading block, or such a closing) an opening is only a tag the
// thoughts mention; after it, an opening and its closing are the answer's
// text. A closing that ends the text right after a whole answer object is a
// stray tag, not the end of reasoning.
qsizetype afterLoneClosings(QStringView text, qsizetype from)
{
    std::array<int, kMarkerCount> open{};
    std::optional<DecodedObjects> objects;
    bool ended = from > 0;
    qsizetype end = from;
    qsizetype before = from; // the end of reasoning before the last lone closing
    qsizetype lastClosing = -1;
    for (qsizetype i = from; i < text.size(); ++i) {
        const char16_t unit = text[i].unicode();
        if (unit != u'<' && unit != u'[' && unit != u'\u25C1')
            continue;
        for (int m = 0; m < kMarkerCount; ++m) {
            const Marker &marker = kMarkers[m];
            qsizetype length = 0;
            if (startsAt(text, i, marker.open)) {
                if (ended)
                    ++open[size_t(m)];
            } else if ((length = closingAt(text, i, m)) > 0) {
                if (open[size_t(m)] > 0) {
                    --open[size_t(m)];
                } else {
                    if (!objects)
                        objects.emplace(text, from);
                    if (!objects->contains(i)) {
                        before = end;
                        lastClosing = i;
                        end = i + length;
                        ended = true;
                    }
                }
            } else {
                continue;
            }
            break;
        }
    }
    if (lastClosing >= 0 && skipSpace(text, end) == text.size()) {
        const qsizetype start = before > 0 ? answerAfter(text, before) : 0;
        if (start < lastClosing && isWholeObject(text.sliced(start, lastClosing - start)))
            return before;
    }
    return end;
}

// The end of the reasoning at the start of a whole text: 0 without any; the
// text's size when a block is never closed.
qsizetype reasoningEnd(QStringView text)
{
    qsizetype end = 0;
    qsizetype at = skipSpace(text, 0);
    while (true) {
        const int m = openingOf(text.sliced(at));
        if (m < 0)
            break;
        const Marker &marker = kMarkers[size_t(m)];
        at += headerLength(text.sliced(at));
        const Closing close = findClosing(text, at + marker.open.size(), m);
        if (close.at < 0)
            return text.size();
        end = close.at + close.length;
        at = skipSpace(text, end);
    }
    if (end == 0 && text.sliced(at).startsWith(kBareAnalysis)) {
        const qsizetype finalAt = text.lastIndexOf(kBareFinal);
        if (finalAt > at)
            end = finalAt + kBareFinal.size();
    }
    return afterLoneClosings(text, end);
}

} // namespace

std::optional<qsizetype> ReasoningSplit::answerStart(QStringView text, bool complete)
{
    if (m_start)
        return m_start;
    if (complete) {
        m_start = AnswerJson::answerStart(text);
        return m_start;
    }
    if (m_tag < 0) {
        const qsizetype at = skipSpace(text, 0);
        const QStringView rest = text.sliced(at);
        m_tag = openingOf(rest);
        if (m_tag < 0) {
            if (mayStillOpen(rest) || rest.startsWith(kBareAnalysis))
                return std::nullopt; // known once the answer is whole
            m_start = 0;
            return m_start;
        }
        m_searchFrom = at + headerLength(rest) + kMarkers[size_t(m_tag)].open.size();
    }
    // Only the text added since the last call is searched again.
    const Closing close = findClosing(text, m_searchFrom, m_tag);
    if (close.at >= 0) {
        const qsizetype end = close.at;
        // The blanks and the solution marker after the block are not the
        // answer: where they end is known once something else follows, else
        // the start would depend on where the text was cut.
        const qsizetype start = answerAfter(text, end + close.length);
        const QStringView rest = text.sliced(skipSpace(text, end + close.length));
        const bool markerMayFollow =
            rest.size() < kSolutionOpen.size() && kSolutionOpen.startsWith(rest, Qt::CaseInsensitive);
        if (start == text.size() || markerMayFollow) {
            m_searchFrom = end;
            return std::nullopt;
        }
        m_start = start;
        return m_start;
    }
    m_searchFrom = std::max(m_searchFrom, close.resume);
    return std::nullopt;
}

qsizetype answerStart(QStringView answerText)
{
    return answerAfter(answerText, reasoningEnd(answerText));
}

bool onlyReasoning(QStringView answerText)
{
    const qsizetype start = answerStart(answerText);
    if (start == 0)
        return false;
    QStringView rest = answerText.sliced(start).trimmed();
    if (rest.endsWith(kSolutionClose, Qt::CaseInsensitive))
        rest = rest.chopped(kSolutionClose.size()).trimmed();
    return rest.isEmpty();
}

QString withoutReasoning(const QString &answerText)
{
    const qsizetype start = answerStart(answerText);
    if (start == 0)
        return answerText;
    QString rest = answerText.sliced(start);
    const QStringView trimmed = QStringView(rest).trimmed();
    if (trimmed.endsWith(kSolutionClose, Qt::CaseInsensitive))
        rest = trimmed.chopped(kSolutionClose.size()).toString();
    return rest;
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
