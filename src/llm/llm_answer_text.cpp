#include "llm/llm_answer_text.h"

#include "core/errors.h"
#include "core/json_depth.h"
#include "llm/llm_errors.h"

#include <QLoggingCategory>
#include <QStringDecoder>

#include <simdjson.h>

#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

using nlohmann::json;

// Skipped events of streamed answers: warnings, shown by default.
Q_LOGGING_CATEGORY(lcLlmStream, "brightlore.llm.stream", QtWarningMsg)

namespace {
// Warnings of skipped events per answer; after them only their count.
constexpr int kSkipWarnings = 8;
} // namespace

LlmAnswerCutException::LlmAnswerCutException(Cause cause) : AppException(messageFor(cause)), m_cause(cause) {}

QString LlmAnswerCutException::messageFor(Cause cause)
{
    // The screens translate these through the message table.
    switch (cause) {
    case Cause::TokenLimit:
        return QStringLiteral("The model's answer was cut off at its token limit (finish_reason \"length\"). "
                              "Raise the token limit in Settings and try again.");
    case Cause::ContentFilter:
        break;
    }
    return QStringLiteral("The model provider's content filter stopped the answer (finish_reason \"content_filter\").");
}

LlmReasoningOnlyException::LlmReasoningOnlyException() : AppException(text()) {}

QString LlmReasoningOnlyException::text()
{
    // The screens translate it through the message table.
    return QStringLiteral("The model returned only its reasoning, without an answer. Try again, or choose another "
                          "model in Settings.");
}

namespace {
// Escaped surrogates. The JSON parsers refuse one without its other half
// (nlohmann always, simdjson by version); a server that cuts text by UTF-16
// units sends such halves, one at the end of an event and the other at the
// start of the next.

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The value of the four hex digits at `at`, or -1.
int hexValue(std::string_view text, std::size_t at)
{
    if (at + 4 > text.size())
        return -1;
    int value = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
        const int digit = hexDigit(text[i]);
        if (digit < 0)
            return -1;
        value = value * 16 + digit;
    }
    return value;
}

bool isSurrogate(int value) { return value >= 0xD800 && value <= 0xDFFF; }
bool isHighSurrogate(int value) { return value >= 0xD800 && value <= 0xDBFF; }
bool isLowSurrogate(int value) { return value >= 0xDC00 && value <= 0xDFFF; }

// A lone half travels through the parser as the character it is marked
// with: U+10F800 to U+10FFFF stand for U+D800 to U+DFFF (the end of a
// private-use plane). An event that may hold those characters itself (their
// UTF-8 form starts F4 8F, their escapes \uDBFE or \uDBFF) is not marked.
constexpr char16_t kMarkHighFirst = 0xDBFE;

bool mayHoldMarks(std::string_view text)
{
    if (text.find("\xF4\x8F") != std::string_view::npos)
        return true;
    for (std::size_t at = text.find("\\u"); at != std::string_view::npos; at = text.find("\\u", at + 2)) {
        const int value = hexValue(text, at + 2);
        if (value == kMarkHighFirst || value == kMarkHighFirst + 1)
            return true;
    }
    return false;
}

QByteArray hexEscape(int value)
{
    return QByteArray("\\u") + QByteArray::number(value, 16).rightJustified(4, '0');
}

// The JSON text with each escaped surrogate that lacks its other half
// replaced: by the escape of U+FFFD, or, with `mark`, by the mark that
// unmarkLoneHalves() turns back into the half. None when there is no such
// escape. `marked` tells whether marks were written.
std::optional<std::string> replaceLoneSurrogates(std::string_view text, bool mark, bool *marked = nullptr)
{
    std::string out;
    std::size_t copied = 0;
    bool replaced = false;
    bool marks = mark;
    std::size_t at = text.find('\\');
    while (at != std::string_view::npos && at + 1 < text.size()) {
        // Past the escaped character: an escaped backslash is no escape.
        std::size_t next = at + 2;
        const int value = text[at + 1] == 'u' ? hexValue(text, at + 2) : -1;
        if (isSurrogate(value)) {
            next = at + 6;
            const bool paired = isHighSurrogate(value) && text.substr(at + 6, 2) == "\\u"
                                && isLowSurrogate(hexValue(text, at + 8));
            if (paired) {
                next = at + 12;
            } else {
                if (!replaced && marks)
                    marks = !mayHoldMarks(text);
                replaced = true;
                out.append(text.substr(copied, at - copied));
                if (marks) {
                    const int offset = value - 0xD800;
                    out += (hexEscape(kMarkHighFirst + (offset >> 10)) + hexEscape(0xDC00 + (offset & 0x3FF)))
                               .toStdString();
                } else {
                    out += "\\uFFFD";
                }
                copied = next;
            }
        }
        at = text.find('\\', next);
    }
    if (marked)
        *marked = replaced && marks;
    if (!replaced)
        return std::nullopt;
    out.append(text.substr(copied));
    return out;
}

// The marks of replaceLoneSurrogates() back as the halves they stand for.
QString unmarkLoneHalves(const QString &text)
{
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i].unicode();
        if ((unit == kMarkHighFirst || unit == kMarkHighFirst + 1) && i + 1 < text.size()
            && text[i + 1].isLowSurrogate()) {
            const int offset = ((unit - kMarkHighFirst) << 10) | (text[i + 1].unicode() - 0xDC00);
            out += QChar(char16_t(0xD800 + offset));
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Every surrogate without its other half replaced by U+FFFD.
void replaceUnpaired(QString &text)
{
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate())
            ++i;
        else if (text[i].isSurrogate())
            text[i] = QChar::ReplacementCharacter;
    }
}
} // namespace

namespace LlmAnswerText {

namespace {
const json *member(const json &object, const char *key)
{
    if (!object.is_object())
        return nullptr;
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return nullptr;
    return &*it;
}

std::optional<QString> stringMember(const json &object, const char *key)
{
    const json *value = member(object, key);
    if (value && value->is_string())
        return QString::fromStdString(value->get_ref<const std::string &>());
    return std::nullopt;
}
} // namespace

std::optional<QString> contentText(const json &content)
{
    if (content.is_string())
        return QString::fromStdString(content.get_ref<const std::string &>());
    if (content.is_array()) {
        QString joined;
        for (const json &element : content) {
            if (const auto text = contentText(element))
                joined += *text;
        }
        if (joined.isEmpty())
            return std::nullopt;
        return joined;
    }
    if (content.is_object()) {
        if (const auto text = stringMember(content, "text"))
            return text;
        const auto it = content.find("content");
        if (it != content.end())
            return contentText(*it);
    }
    return std::nullopt;
}

std::optional<QString> choiceText(const json &choice)
{
    if (!choice.is_object())
        return std::nullopt;
    const json *holder = member(choice, "message");
    if (!holder)
        holder = member(choice, "delta");
    if (!holder)
        holder = &choice;
    if (holder->is_object()) {
        const auto content = holder->find("content");
        if (content != holder->end()) {
            if (auto text = contentText(*content))
                return text;
        }
        if (auto text = stringMember(*holder, "text"))
            return text;
    }
    return stringMember(choice, "text");
}

bool isAnswerChoice(const json &choice)
{
    const json *index = member(choice, "index");
    return !index || !index->is_number() || index->get<double>() == 0;
}

std::optional<QString> extract(const json &object, Rule rule)
{
    auto counts = [rule](const QString &text) {
        return rule == Rule::Whole ? !text.trimmed().isEmpty() : !text.isEmpty();
    };
    if (const json *choices = member(object, "choices"); choices && choices->is_array() && !choices->empty()) {
        for (const json &choice : *choices) {
            if (!isAnswerChoice(choice))
                continue;
            const auto text = choiceText(choice);
            if (text && counts(*text))
                return text;
        }
    }
    if (const auto output = stringMember(object, "output_text"); output && counts(*output))
        return output;
    return std::nullopt;
}

std::optional<QString> finishReason(const json &object)
{
    if (const json *choices = member(object, "choices"); choices && choices->is_array()) {
        for (const json &choice : *choices) {
            if (isAnswerChoice(choice)) {
                if (auto reason = stringMember(choice, "finish_reason"))
                    return reason;
            }
        }
    }
    return std::nullopt;
}

void throwIfCut(const std::optional<QString> &finishReason)
{
    if (finishReason == QLatin1String("length"))
        throw LlmAnswerCutException(LlmAnswerCutException::Cause::TokenLimit);
    if (finishReason == QLatin1String("content_filter"))
        throw LlmAnswerCutException(LlmAnswerCutException::Cause::ContentFilter);
}

namespace {
// An "error" member that reports a failure: an object, or a text that is not empty.
const json *errorMember(const json &holder)
{
    const json *error = member(holder, "error");
    if (error && (error->is_object() || (error->is_string() && !error->get_ref<const std::string &>().empty())))
        return error;
    return nullptr;
}

QString errorText(const json &error)
{
    if (const auto message = stringMember(error, "message"); message && !message->isEmpty())
        return *message;
    if (error.is_string())
        return QString::fromStdString(error.get_ref<const std::string &>());
    return QString::fromStdString(error.dump(-1, ' ', false, json::error_handler_t::replace));
}
} // namespace

std::optional<QString> providerError(const json &object)
{
    if (const json *error = errorMember(object))
        return errorText(*error);
    if (const json *choices = member(object, "choices"); choices && choices->is_array()) {
        for (const json &choice : *choices) {
            if (const json *error = errorMember(choice))
                return errorText(*error);
        }
    }
    return std::nullopt;
}

namespace {
json parseWhole(const QString &body)
{
    try {
        std::string text = body.toStdString();
        if (auto replaced = replaceLoneSurrogates(text, false))
            text = std::move(*replaced);
        return JsonDepth::parse(text);
    } catch (const json::exception &e) {
        throw FormatException(QStringLiteral("The model's answer is not valid JSON: ") + QString::fromUtf8(e.what()));
    }
}
} // namespace

QString wholeAnswer(const QString &body)
{
    const json decoded = parseWhole(body);
    if (!decoded.is_object())
        throw StateError(QStringLiteral("LLM response is not a JSON object."));
    if (const auto error = providerError(decoded))
        throw LlmProviderError(*error);
    throwIfCut(finishReason(decoded));
    const auto text = extract(decoded, Rule::Whole);
    if (!text || text->trimmed().isEmpty())
        throw StateError(QStringLiteral("LLM response missing content."));
    return *text;
}

std::optional<QString> wholeBodyError(const QByteArray &body)
{
    if (JsonDepth::violation(std::string_view(body.constData(), size_t(body.size()))) != std::string_view::npos)
        return std::nullopt;
    const json decoded = json::parse(body.cbegin(), body.cend(), nullptr, false);
    if (!decoded.is_object())
        return std::nullopt;
    return providerError(decoded);
}

std::optional<QString> errorMessage(const QString &body)
{
    std::string text = body.toStdString();
    if (auto replaced = replaceLoneSurrogates(text, false))
        text = std::move(*replaced);
    if (JsonDepth::violation(text) != std::string_view::npos)
        return std::nullopt;
    const json decoded = json::parse(text, nullptr, false);
    const json &holder = decoded.is_array() && !decoded.empty() ? decoded.front() : decoded;
    const json *error = member(holder, "error");
    if (!error || !error->is_object())
        return std::nullopt;
    if (auto message = stringMember(*error, "message"); message && !message->isEmpty())
        return message;
    return std::nullopt;
}

} // namespace LlmAnswerText

namespace {
// Length of the UTF-8 sequence a lead byte starts, 0 for a continuation byte.
int sequenceLength(unsigned char byte)
{
    if (byte < 0x80)
        return 1;
    if ((byte & 0xC0) == 0x80)
        return 0;
    if ((byte & 0xE0) == 0xC0)
        return 2;
    if ((byte & 0xF0) == 0xE0)
        return 3;
    if ((byte & 0xF8) == 0xF0)
        return 4;
    return 1; // invalid lead: let the decoder report it
}

[[noreturn]] void malformed()
{
    throw FormatException(QStringLiteral("The model's answer is not valid UTF-8."));
}
} // namespace

namespace {

// Builds a streamed event's object with only the members the answer rule
// reads; the library's lexer and parser still check all of the text. A long
// answer has thousands of events whose ids, model names, indexes and usage
// the rule never looks at, and building them took most of an event's time.
class EventFilter {
public:
    explicit EventFilter(json &root) : m_root(root) {}

    bool null() { return put(nullptr); }
    bool boolean(bool value) { return put(value); }
    bool number_integer(json::number_integer_t value) { return put(value); }
    bool number_unsigned(json::number_unsigned_t value) { return put(value); }
    bool number_float(json::number_float_t value, const json::string_t &) { return put(value); }
    bool string(json::string_t &value) { return put(value); }
    bool binary(json::binary_t &value) { return put(value); }
    bool start_object(std::size_t) { return open(json::value_t::object); }
    bool start_array(std::size_t) { return open(json::value_t::array); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool key(json::string_t &name)
    {
        // A repeated name finds the same member again: the last one wins.
        m_member = m_skipped == 0 && isReadMember(name) ? &(*m_open.back())[name] : nullptr;
        return true;
    }
    bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &) { return false; }

private:
    // The members the rule looks up, at whatever depth; no other member can
    // change what it finds.
    static bool isReadMember(std::string_view name)
    {
        return name == "content" || name == "delta" || name == "choices" || name == "text" || name == "message"
            || name == "output_text" || name == "error" || name == "index" || name == "finish_reason";
    }

    // Where the next value goes, or none when it is skipped.
    json *slot()
    {
        if (m_skipped > 0)
            return nullptr;
        if (m_open.empty())
            return &m_root;
        json *parent = m_open.back();
        if (parent->is_array())
            return &parent->emplace_back();
        return std::exchange(m_member, nullptr);
    }

    template <typename Value>
    bool put(Value &&value)
    {
        if (json *at = slot())
            *at = std::forward<Value>(value);
        return true;
    }

    bool open(json::value_t type)
    {
        json *at = slot();
        if (!at) {
            ++m_skipped;
            return true;
        }
        *at = json(type);
        m_open.push_back(at);
        return true;
    }

    bool close()
    {
        if (m_skipped > 0)
            --m_skipped;
        else
            m_open.pop_back();
        return true;
    }

    json &m_root;
    std::vector<json *> m_open; // the kept containers being read
    int m_skipped = 0;          // depth inside a skipped container
    json *m_member = nullptr;   // the kept member whose value comes next
};

// What one event's JSON text gives.
struct EventRead {
    std::optional<QString> piece;
    std::optional<QString> finishReason;
    bool failed = false;     // the event reports an error
    bool loneHalves = false; // the piece may hold surrogates without their other half
    const char *skipped = nullptr; // why the event is not one, or null
    bool retry = false;      // the quick reader leaves it to nlohmann's parser
};

// An event read by nlohmann's parser (with the lone halves of surrogates
// marked). Nesting past the shared limit reads as no event.
EventRead eventPiece(QByteArrayView text)
{
    EventRead read;
    std::string_view body(text.data(), size_t(text.size()));
    const auto marked = replaceLoneSurrogates(body, true, &read.loneHalves);
    if (marked)
        body = *marked;
    if (JsonDepth::violation(body) != std::string_view::npos) {
        read.skipped = "nested too deeply";
        return read;
    }
    json event;
    EventFilter filter(event);
    if (!json::sax_parse(body.data(), body.data() + body.size(), &filter)) {
        read.skipped = "not valid JSON";
        return read;
    }
    if (!event.is_object()) {
        read.skipped = "not a JSON object";
        return read;
    }
    if (LlmAnswerText::providerError(event)) {
        read.failed = true;
        return read;
    }
    read.finishReason = LlmAnswerText::finishReason(event);
    read.piece = LlmAnswerText::extract(event, LlmAnswerText::Rule::Streamed);
    if (read.piece && read.loneHalves)
        read.piece = unmarkLoneHalves(*read.piece);
    return read;
}

// The streamed rule of LlmAnswerText::extract on a document read by simdjson.
namespace quick {
using simdjson::dom::element;

// The member as nlohmann's find() gives it, null included. simdjson keeps
// every member of a repeated name; nlohmann keeps the last one.
std::optional<element> find(element value, std::string_view key)
{
    simdjson::dom::object object;
    if (value.get_object().get(object) != simdjson::SUCCESS)
        return std::nullopt;
    std::optional<element> found;
    for (const auto field : object) {
        if (field.key == key)
            found = field.value;
    }
    return found;
}

std::optional<element> member(element value, std::string_view key)
{
    auto found = find(value, key);
    if (found && found->is_null())
        return std::nullopt;
    return found;
}

QString text(element value)
{
    const std::string_view bytes = value.get_string().value_unsafe();
    return QString::fromUtf8(bytes.data(), qsizetype(bytes.size()));
}

std::optional<QString> stringMember(element object, std::string_view key)
{
    const auto value = member(object, key);
    if (value && value->is_string())
        return text(*value);
    return std::nullopt;
}

std::optional<QString> contentText(element content)
{
    if (content.is_string())
        return text(content);
    if (content.is_array()) {
        QString joined;
        const simdjson::dom::array items = content.get_array().value_unsafe();
        for (const element item : items) {
            if (const auto part = contentText(item))
                joined += *part;
        }
        if (joined.isEmpty())
            return std::nullopt;
        return joined;
    }
    if (content.is_object()) {
        if (auto part = stringMember(content, "text"))
            return part;
        if (const auto inner = find(content, "content"))
            return contentText(*inner);
    }
    return std::nullopt;
}

std::optional<QString> choiceText(element choice)
{
    if (!choice.is_object())
        return std::nullopt;
    auto holder = member(choice, "message");
    if (!holder)
        holder = member(choice, "delta");
    if (!holder)
        holder = choice;
    if (holder->is_object()) {
        if (const auto content = find(*holder, "content")) {
            if (auto part = contentText(*content))
                return part;
        }
        if (auto part = stringMember(*holder, "text"))
            return part;
    }
    return stringMember(choice, "text");
}

// The same test as LlmAnswerText's errorMember().
bool reportsError(element holder)
{
    const auto error = member(holder, "error");
    if (!error)
        return false;
    if (error->is_object())
        return true;
    return error->is_string() && !error->get_string().value_unsafe().empty();
}

bool hasError(element event)
{
    if (reportsError(event))
        return true;
    if (const auto choices = member(event, "choices"); choices && choices->is_array()) {
        const simdjson::dom::array list = choices->get_array().value_unsafe();
        for (const element choice : list) {
            if (reportsError(choice))
                return true;
        }
    }
    return false;
}

// The same test as LlmAnswerText::isAnswerChoice().
bool isAnswerChoice(element choice)
{
    const auto index = member(choice, "index");
    if (!index)
        return true;
    if (index->is_int64())
        return index->get_int64().value_unsafe() == 0;
    if (index->is_uint64())
        return index->get_uint64().value_unsafe() == 0;
    if (index->is_double())
        return index->get_double().value_unsafe() == 0;
    return true;
}

std::optional<QString> streamedPiece(element event)
{
    if (const auto choices = member(event, "choices"); choices && choices->is_array()) {
        const simdjson::dom::array list = choices->get_array().value_unsafe();
        for (const element choice : list) {
            if (!isAnswerChoice(choice))
                continue;
            const auto part = choiceText(choice);
            if (part && !part->isEmpty())
                return part;
        }
    }
    if (auto output = stringMember(event, "output_text"); output && !output->isEmpty())
        return output;
    return std::nullopt;
}

std::optional<QString> finishReason(element event)
{
    if (const auto choices = member(event, "choices"); choices && choices->is_array()) {
        const simdjson::dom::array list = choices->get_array().value_unsafe();
        for (const element choice : list) {
            if (!isAnswerChoice(choice))
                continue;
            if (auto reason = stringMember(choice, "finish_reason"))
                return reason;
        }
    }
    return std::nullopt;
}

// An escaped surrogate (U+D800 to U+DFFF): nlohmann refuses one that is not
// part of a pair. simdjson 3.0.1 does too, but how it reads them has changed
// between its versions; they are rare enough to leave to nlohmann.
bool hasSurrogateEscape(QByteArrayView text)
{
    const char *const end = text.data() + text.size();
    const char *at = text.data();
    while (at < end) {
        at = static_cast<const char *>(std::memchr(at, '\\', size_t(end - at)));
        if (!at || end - at < 4)
            return false;
        if (at[1] == 'u' && (at[2] == 'd' || at[2] == 'D') && at[3] != 0 && std::strchr("89abcdefABCDEF", at[3]))
            return true;
        at += 2; // past the escaped character, which may be a backslash
    }
    return false;
}
} // namespace quick
} // namespace

// nlohmann's lexer took most of an event's time; simdjson checks all of the
// text as strictly (grammar, UTF-8, numbers a double can hold) several times
// faster. Whatever simdjson refuses, or may read otherwise, is read again by
// nlohmann's parser, so every event's verdict is the one that parser gives:
// it also accepts what simdjson does not (a number past 64 bits, a NUL byte
// that ends its input). Both stop at the shared nesting limit.
//
// One parser per thread serves every reader on it, so a reader costs nothing
// to build and its buffers (about a megabyte) are not allocated again for
// each answer. A read copies out all it finds before it returns and calls
// nothing outside, so readers that take turns on one thread never see each
// other's documents.
namespace {
class QuickParser {
public:
    static QuickParser &forThisThread()
    {
        thread_local QuickParser parser;
        return parser;
    }

    // False when the event must be read by nlohmann's parser.
    bool read(QByteArrayView text, EventRead &read)
    {
        // nlohmann skips a leading byte-order mark; simdjson does not promise to.
        if (!m_usable || text.startsWith("\xEF\xBB\xBF") || quick::hasSurrogateEscape(text))
            return false;
        const bool large = size_t(text.size()) > kCapacity;
        readParsed(text, read);
        // The buffers grow to fit a larger event (about 14 bytes a byte);
        // kept, they would stay with the thread.
        if (large)
            prepare();
        return !read.retry;
    }

private:
    // Larger events are rare: events of a few KB are the rule.
    static constexpr size_t kCapacity = 64 * 1024;

    QuickParser() { prepare(); }

    void prepare()
    {
        m_parser = simdjson::dom::parser();
        // Without it every event goes to nlohmann's parser.
        m_usable = m_parser.allocate(kCapacity, JsonDepth::kMaxDepth) == simdjson::SUCCESS;
    }

    void readParsed(QByteArrayView text, EventRead &read)
    {
        simdjson::dom::element event;
        // The text is copied into the parser's own padded buffer.
        if (m_parser.parse(text.data(), size_t(text.size())).get(event) != simdjson::SUCCESS) {
            read.retry = true;
            return;
        }
        if (!event.is_object()) {
            read.skipped = "not a JSON object";
            return;
        }
        if (quick::hasError(event)) {
            read.failed = true;
            return;
        }
        read.piece = quick::streamedPiece(event);
        read.finishReason = quick::finishReason(event);
    }

    simdjson::dom::parser m_parser;
    bool m_usable = false;
};
} // namespace

SseEventReader::SseEventReader(PieceHandler onPiece) : m_onPiece(std::move(onPiece)) {}

SseEventReader::~SseEventReader()
{
    endAnswer();
}

void SseEventReader::endAnswer()
{
    if (m_skipped > kSkipWarnings)
        qCWarning(lcLlmStream, "Skipped %d streamed events of one answer in all.", m_skipped);
}

void SseEventReader::reset()
{
    endAnswer();
    m_heldHigh = QChar();
    m_finishReason.reset();
    m_skipped = 0;
    m_buffer.clear();
    m_start.clear();
    m_whole.clear();
    m_bomChecked = false;
    m_startBlanks = 0;
    m_startOverflow = false;
    m_jsonType = false;
    m_done = false;
    m_mode = Mode::Undecided;
}

QString Utf8StreamDecoder::decodeAll(const QByteArray &bytes)
{
    // A byte-order mark is kept as U+FEFF, as a strict decoder does.
    QStringDecoder decoder(QStringConverter::Utf8,
                           QStringConverter::Flag::Stateless | QStringConverter::Flag::ConvertInitialBom);
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        malformed();
    return text;
}

QByteArray Utf8StreamDecoder::takeWhole(const QByteArray &bytes)
{
    // Most pieces end on a whole character: no copy then.
    QByteArray data = m_pending.isEmpty() ? bytes : m_pending + bytes;
    m_pending.clear();
    // Hold back the start of a character that the next piece completes.
    const qsizetype size = data.size();
    for (qsizetype back = 1; back <= 3 && back <= size; ++back) {
        const int length = sequenceLength(static_cast<unsigned char>(data[size - back]));
        if (length == 0)
            continue; // a continuation byte: look further back
        if (length > back) {
            m_pending = data.right(back);
            data.chop(back);
        }
        break;
    }
    return data;
}

QString Utf8StreamDecoder::feed(const QByteArray &bytes)
{
    return decodeAll(takeWhole(bytes));
}

QByteArray Utf8StreamDecoder::feedBytes(const QByteArray &bytes)
{
    QByteArray data = takeWhole(bytes);
    if (!QByteArrayView(data).isValidUtf8())
        malformed();
    return data;
}

void Utf8StreamDecoder::finish()
{
    if (!m_pending.isEmpty())
        malformed();
}

namespace {
bool isAsciiSpace(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// QString::trimmed() on UTF-8 text. Spaces beyond ASCII (no-break space,
// ideographic space) are rare at the ends of a line: only then is the text
// decoded to trim it.
QByteArrayView trimmedUtf8(QByteArrayView text, QByteArray &storage)
{
    while (!text.isEmpty() && isAsciiSpace(text.front()))
        text = text.sliced(1);
    while (!text.isEmpty() && isAsciiSpace(text.back()))
        text.chop(1);
    if (!text.isEmpty() && (static_cast<unsigned char>(text.front()) >= 0x80
                            || static_cast<unsigned char>(text.back()) >= 0x80)) {
        // decodeAll keeps a byte-order mark, which is not white space.
        storage = Utf8StreamDecoder::decodeAll(text.toByteArray()).trimmed().toUtf8();
        return storage;
    }
    return text;
}
} // namespace

void SseEventReader::setContentType(QByteArrayView contentType)
{
    // "application/json", "application/json; charset=utf-8", "application/problem+json".
    QByteArray type = contentType.toByteArray();
    const qsizetype semicolon = type.indexOf(';');
    if (semicolon >= 0)
        type.truncate(semicolon);
    type = type.trimmed().toLower();
    m_jsonType = type == "application/json" || (type.startsWith("application/") && type.endsWith("+json"));
}

void SseEventReader::feed(const QString &text)
{
    feedUtf8(text.toUtf8());
}

void SseEventReader::feedUtf8(QByteArrayView text)
{
    if (m_done || text.isEmpty())
        return;
    if (m_mode == Mode::Undecided) {
        const QByteArray rest = takeStart(text);
        if (m_mode == Mode::Undecided)
            return;
        if (m_mode == Mode::Whole)
            feedWhole(rest);
        else
            feedLines(rest);
        return;
    }
    if (m_mode == Mode::Whole)
        feedWhole(text);
    else
        feedLines(text);
}

QByteArray SseEventReader::takeStart(QByteArrayView text)
{
    static constexpr QByteArrayView kBom("\xEF\xBB\xBF");
    // Every byte before the mode is chosen is kept: a whole body is then read
    // by the whole path's own rules from its first byte (one byte-order mark,
    // only as the very first bytes; JSON's white space), so that both paths
    // refuse the same bodies.
    m_start += text;
    // A byte-order mark counts only as the very first bytes: they are kept
    // until three have come or they cannot be one.
    if (!m_bomChecked) {
        if (m_start.size() < kBom.size() && kBom.startsWith(m_start))
            return {};
        m_bomChecked = true;
        if (m_start.startsWith(kBom))
            m_startBlanks = kBom.size();
    }
    // White space before the first line or value changes nothing in either mode.
    while (m_startBlanks < m_start.size() && isAsciiSpace(m_start[m_startBlanks]))
        ++m_startBlanks;
    if (m_startBlanks == m_start.size()) {
        // Blanks past a whole body's bound need not be kept to refuse it.
        if (m_start.size() > kMaxWholeBody) {
            m_startOverflow = true;
            m_start.clear();
            m_startBlanks = 0;
        }
        return {};
    }
    // A JSON type, unless the body plainly starts an event stream's field or
    // comment (some servers label their event streams so).
    const char first = m_start[m_startBlanks];
    const bool startsEventField = first == ':' || (first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z');
    m_mode = first == '{' || (m_jsonType && !startsEventField) ? Mode::Whole : Mode::Events;
    if (m_mode == Mode::Whole && m_startOverflow)
        feedWhole(QByteArray(kMaxWholeBody + 1, ' '));
    QByteArray rest = m_mode == Mode::Whole ? std::exchange(m_start, QByteArray()) : m_start.mid(m_startBlanks);
    m_start.clear();
    return rest;
}

void SseEventReader::feedWhole(QByteArrayView text)
{
    if (m_whole.size() + text.size() > kMaxWholeBody)
        throw LlmNetworkException(QStringLiteral("The model's answer is larger than 1 MiB."), false);
    m_whole += text;
}

namespace {
// The first "\r" or "\n" at or after `from`, or -1.
qsizetype nextLineEnd(QByteArrayView text, qsizetype from)
{
    const char *const begin = text.data() + from;
    const size_t left = size_t(text.size() - from);
    const void *lf = std::memchr(begin, '\n', left);
    const size_t span = lf ? size_t(static_cast<const char *>(lf) - begin) : left;
    const void *cr = std::memchr(begin, '\r', span);
    const void *end = cr ? cr : lf;
    return end ? static_cast<const char *>(end) - text.data() : -1;
}
} // namespace

void SseEventReader::feedLines(QByteArrayView text)
{
    // Lines are cut on the bytes: a line end byte is never part of a longer
    // character. A "\r\n" leaves an empty line between them, which is
    // skipped like any empty line. Only a line split across pieces is copied.
    qsizetype start = 0;
    if (!m_buffer.isEmpty()) {
        const qsizetype end = nextLineEnd(text, 0);
        if (end < 0) {
            m_buffer += text;
            return;
        }
        m_buffer += text.first(end);
        const QByteArray line = std::exchange(m_buffer, QByteArray());
        handleLine(line);
        start = end + 1;
    }
    while (!m_done && start < text.size()) {
        const qsizetype end = nextLineEnd(text, start);
        if (end < 0)
            break;
        handleLine(text.sliced(start, end - start));
        start = end + 1;
    }
    if (!m_done && start < text.size())
        m_buffer = text.sliced(start).toByteArray();
}

void SseEventReader::finish()
{
    if (m_done)
        return;
    if (m_mode == Mode::Whole) {
        m_done = true;
        const QString answer = LlmAnswerText::wholeAnswer(Utf8StreamDecoder::decodeAll(m_whole));
        m_whole.clear();
        m_onPiece(answer);
        return;
    }
    if (!m_buffer.isEmpty()) {
        const QByteArray last = std::exchange(m_buffer, QByteArray());
        handleLine(last);
    }
    releaseHeldHalf();
}

void SseEventReader::failWithProviderError(QByteArrayView event)
{
    m_done = true;
    // Read whole and in full: the quick readers keep only what they test.
    std::string_view text(event.data(), size_t(event.size()));
    const auto replaced = replaceLoneSurrogates(text, false);
    if (replaced)
        text = *replaced;
    const json full = json::parse(text.begin(), text.end(), nullptr, false);
    const auto message = full.is_object() ? LlmAnswerText::providerError(full) : std::nullopt;
    throw LlmProviderError(message.value_or(QStringLiteral("The model provider reported an error.")));
}

void SseEventReader::handleLine(QByteArrayView line)
{
    QByteArray lineStorage;
    const QByteArrayView trimmed = trimmedUtf8(line, lineStorage);
    if (trimmed.isEmpty() || !trimmed.startsWith("data:"))
        return;
    QByteArray restStorage;
    const QByteArrayView rest = trimmedUtf8(trimmed.sliced(5), restStorage);
    if (rest == "[DONE]") {
        m_done = true;
        releaseHeldHalf();
        return;
    }
    EventRead read;
    if (!QuickParser::forThisThread().read(rest, read))
        read = eventPiece(rest);
    if (read.failed)
        failWithProviderError(rest);
    if (read.skipped)
        noteSkipped(read.skipped, rest.size());
    if (read.finishReason)
        m_finishReason = read.finishReason;
    if (read.piece && !read.piece->isEmpty())
        deliver(std::move(*read.piece), read.loneHalves);
}

void SseEventReader::deliver(QString piece, bool loneHalves)
{
    if (!m_heldHigh.isNull()) {
        piece.prepend(std::exchange(m_heldHigh, QChar()));
        loneHalves = true;
    }
    if (loneHalves) {
        // A high half at the end waits for the low half the next piece may
        // start with.
        if (piece.back().isHighSurrogate()) {
            m_heldHigh = piece.back();
            piece.chop(1);
        }
        replaceUnpaired(piece);
    }
    if (!piece.isEmpty())
        m_onPiece(piece);
}

void SseEventReader::releaseHeldHalf()
{
    if (!m_heldHigh.isNull()) {
        m_heldHigh = QChar();
        m_onPiece(QString(QChar::ReplacementCharacter));
    }
}

void SseEventReader::noteSkipped(const char *why, qsizetype bytes)
{
    ++m_skipped;
    if (m_skipped <= kSkipWarnings)
        qCWarning(lcLlmStream, "Skipped a streamed event of %lld bytes: %s.", qlonglong(bytes), why);
}
