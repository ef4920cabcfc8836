#include "llm/llm_answer_text.h"

#include "services/errors.h"

#include <QStringDecoder>

#include <charconv>
#include <cstring>
#include <cstdint>
#include <string_view>
#include <utility>

using nlohmann::json;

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

std::optional<QString> extract(const json &object, Rule rule)
{
    auto counts = [rule](const QString &text) {
        return rule == Rule::Whole ? !text.trimmed().isEmpty() : !text.isEmpty();
    };
    if (const json *choices = member(object, "choices"); choices && choices->is_array() && !choices->empty()) {
        for (const json &choice : *choices) {
            const auto text = choiceText(choice);
            if (text && counts(*text))
                return text;
        }
    }
    if (const auto output = stringMember(object, "output_text"); output && counts(*output))
        return output;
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

// The members of an event that the answer rule looks up; no other member
// can change what it finds.
bool isReadMember(std::string_view name)
{
    return name == "content" || name == "delta" || name == "choices" || name == "text" || name == "message"
        || name == "output_text";
}

// A quick reader of one streamed event. The full JSON parser costs about as
// much per event as everything else in a streamed call together; a long
// answer has thousands of events, most of whose bytes (ids, model names,
// indexes) the answer rule never reads. This reader checks the JSON syntax
// and builds only the members of isReadMember(). It gives up (false) on
// whatever it does not handle itself (a fraction or exponent, a long
// integer, a surrogate escape, a top level that is not an object, deep
// nesting, any syntax error), and the event then goes to the full parser;
// when it succeeds, the full parser would have accepted the text and found
// the same answer text in it.
class EventSkim {
public:
    explicit EventSkim(QByteArrayView text) : m_at(text.data()), m_end(text.data() + text.size()) {}

    bool read(json &out)
    {
        skipSpace();
        if (m_at == m_end || *m_at != '{')
            return false;
        out = json::object();
        if (!readObject(&out, 0))
            return false;
        skipSpace();
        return m_at == m_end;
    }

private:
    static constexpr int kMaxDepth = 32;
    static constexpr int kMaxDigits = 18; // fits every 64-bit integer

    void skipSpace()
    {
        while (m_at != m_end && (*m_at == ' ' || *m_at == '\n' || *m_at == '\r' || *m_at == '\t'))
            ++m_at;
    }

    bool take(char c)
    {
        skipSpace();
        if (m_at == m_end || *m_at != c)
            return false;
        ++m_at;
        return true;
    }

    // `into` null: the value is checked, not built.
    bool readValue(json *into, int depth)
    {
        skipSpace();
        if (m_at == m_end)
            return false;
        switch (*m_at) {
        case '{':
            if (into)
                *into = json::object();
            return readObject(into, depth + 1);
        case '[':
            if (into)
                *into = json::array();
            return readArray(into, depth + 1);
        case '"':
            if (!into)
                return readString(nullptr);
            *into = json::string_t();
            return readString(&into->get_ref<json::string_t &>());
        case 't':
            return readWord("true", into, json(true));
        case 'f':
            return readWord("false", into, json(false));
        case 'n':
            return readWord("null", into, json(nullptr));
        default:
            return readInteger(into);
        }
    }

    bool readObject(json *into, int depth)
    {
        if (depth > kMaxDepth)
            return false;
        ++m_at; // '{'
        if (take('}'))
            return true;
        do {
            skipSpace();
            if (m_at == m_end || *m_at != '"')
                return false;
            m_key.clear();
            if (!readString(&m_key) || !take(':'))
                return false;
            // A repeated member: the last one wins, as in the full parser.
            json *member = into && isReadMember(m_key) ? &(*into)[m_key] : nullptr;
            if (!readValue(member, depth))
                return false;
        } while (take(','));
        return take('}');
    }

    bool readArray(json *into, int depth)
    {
        if (depth > kMaxDepth)
            return false;
        ++m_at; // '['
        if (take(']'))
            return true;
        do {
            json *element = nullptr;
            if (into) {
                into->push_back(json());
                element = &into->back();
            }
            if (!readValue(element, depth))
                return false;
        } while (take(','));
        return take(']');
    }

    // The text is valid UTF-8 (it comes from a QString), so bytes from 0x80
    // on are copied as they are.
    bool readString(std::string *into)
    {
        ++m_at; // '"'
        const char *run = m_at;
        while (m_at != m_end) {
            const auto c = static_cast<unsigned char>(*m_at);
            if (c == '"') {
                if (into)
                    into->append(run, m_at);
                ++m_at;
                return true;
            }
            if (c < 0x20)
                return false;
            if (c != '\\') {
                ++m_at;
                continue;
            }
            if (into)
                into->append(run, m_at);
            if (++m_at == m_end)
                return false;
            char plain = 0;
            switch (*m_at) {
            case '"': plain = '"'; break;
            case '\\': plain = '\\'; break;
            case '/': plain = '/'; break;
            case 'b': plain = '\b'; break;
            case 'f': plain = '\f'; break;
            case 'n': plain = '\n'; break;
            case 'r': plain = '\r'; break;
            case 't': plain = '\t'; break;
            case 'u': {
                if (m_end - m_at < 5)
                    return false;
                char32_t unit = 0;
                for (int i = 1; i <= 4; ++i) {
                    const int digit = hexValue(m_at[i]);
                    if (digit < 0)
                        return false;
                    unit = unit * 16 + char32_t(digit);
                }
                if (unit >= 0xD800 && unit <= 0xDFFF)
                    return false; // pairs and strays: the full parser's rules
                if (into)
                    appendUtf8(*into, unit);
                m_at += 4;
                break;
            }
            default:
                return false;
            }
            if (plain && into)
                into->push_back(plain);
            run = ++m_at;
        }
        return false;
    }

    static int hexValue(char c)
    {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    }

    static void appendUtf8(std::string &out, char32_t unit)
    {
        if (unit < 0x80) {
            out.push_back(char(unit));
        } else if (unit < 0x800) {
            out.push_back(char(0xC0 | (unit >> 6)));
            out.push_back(char(0x80 | (unit & 0x3F)));
        } else {
            out.push_back(char(0xE0 | (unit >> 12)));
            out.push_back(char(0x80 | ((unit >> 6) & 0x3F)));
            out.push_back(char(0x80 | (unit & 0x3F)));
        }
    }

    bool readWord(std::string_view word, json *into, json value)
    {
        if (size_t(m_end - m_at) < word.size() || std::string_view(m_at, word.size()) != word)
            return false;
        m_at += word.size();
        if (into)
            *into = std::move(value);
        return true;
    }

    bool readInteger(json *into)
    {
        const char *first = m_at;
        if (*m_at == '-')
            ++m_at;
        const char *digits = m_at;
        while (m_at != m_end && *m_at >= '0' && *m_at <= '9')
            ++m_at;
        const auto count = m_at - digits;
        if (count == 0 || count > kMaxDigits || (count > 1 && *digits == '0'))
            return false;
        if (m_at != m_end && (*m_at == '.' || *m_at == 'e' || *m_at == 'E'))
            return false;
        if (into) {
            std::int64_t value = 0;
            std::from_chars(first, m_at, value);
            *into = value;
        }
        return true;
    }

    const char *m_at;
    const char *m_end;
    std::string m_key;
};

bool readEvent(QByteArrayView text, json &event)
{
    if (EventSkim(text).read(event))
        return true;
    event = json::parse(text.data(), text.data() + text.size(), nullptr, false);
    return !event.is_discarded();
}
} // namespace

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

void SseEventReader::feed(const QString &text)
{
    feedUtf8(text.toUtf8());
}

void SseEventReader::feedUtf8(QByteArrayView text)
{
    // Lines are cut on the bytes: a line feed byte is never part of a longer
    // character. Only a line split across pieces is copied.
    qsizetype start = 0;
    const auto nextLineFeed = [&text](qsizetype from) -> qsizetype {
        const void *found = std::memchr(text.data() + from, '\n', size_t(text.size() - from));
        return found ? static_cast<const char *>(found) - text.data() : -1;
    };
    if (m_done)
        return;
    if (!m_buffer.isEmpty()) {
        const qsizetype end = nextLineFeed(0);
        if (end < 0) {
            m_buffer += text;
            return;
        }
        m_buffer += text.first(end);
        const QByteArray line = std::exchange(m_buffer, QByteArray());
        handleLine(line);
        start = end + 1;
    }
    while (!m_done) {
        const qsizetype end = nextLineFeed(start);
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
    if (m_done || m_buffer.isEmpty())
        return;
    const QByteArray last = std::exchange(m_buffer, QByteArray());
    handleLine(last);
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
        return;
    }
    json event;
    if (!readEvent(rest, event) || !event.is_object())
        return;
    const auto piece = LlmAnswerText::extract(event, LlmAnswerText::Rule::Streamed);
    if (piece && !piece->isEmpty())
        m_onPiece(*piece);
}
