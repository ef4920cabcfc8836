#include "llm/llm_answer_text.h"

#include "services/errors.h"

#include <QStringDecoder>

#include <array>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

using nlohmann::json;

namespace {

// The answer rule over a tree of decoded JSON. `Tree` gives, for its `Node`:
// isNull, isString, isArray, isObject, text (of a string), find (a member by
// name: the last of repeated names, or none) and forEach (an array's
// elements in order, until the callback returns true). The full parser's
// tree and the streamed events' quick tree share this one rule.
template <typename Tree>
struct AnswerRule {
    using Node = typename Tree::Node;
    const Tree &tree;

    std::optional<Node> member(Node object, const char *key) const
    {
        if (!tree.isObject(object))
            return std::nullopt;
        const std::optional<Node> found = tree.find(object, key);
        if (!found || tree.isNull(*found))
            return std::nullopt;
        return found;
    }

    std::optional<QString> stringMember(Node object, const char *key) const
    {
        const std::optional<Node> value = member(object, key);
        if (value && tree.isString(*value))
            return tree.text(*value);
        return std::nullopt;
    }

    std::optional<QString> contentText(Node content) const
    {
        if (tree.isString(content))
            return tree.text(content);
        if (tree.isArray(content)) {
            QString joined;
            tree.forEach(content, [&](Node element) {
                if (const auto text = contentText(element))
                    joined += *text;
                return false;
            });
            if (joined.isEmpty())
                return std::nullopt;
            return joined;
        }
        if (tree.isObject(content)) {
            if (const auto text = stringMember(content, "text"))
                return text;
            if (const std::optional<Node> inner = tree.find(content, "content"))
                return contentText(*inner);
        }
        return std::nullopt;
    }

    std::optional<QString> choiceText(Node choice) const
    {
        if (!tree.isObject(choice))
            return std::nullopt;
        std::optional<Node> holder = member(choice, "message");
        if (!holder)
            holder = member(choice, "delta");
        if (!holder)
            holder = choice;
        if (tree.isObject(*holder)) {
            if (const std::optional<Node> content = tree.find(*holder, "content")) {
                if (auto text = contentText(*content))
                    return text;
            }
            if (auto text = stringMember(*holder, "text"))
                return text;
        }
        return stringMember(choice, "text");
    }

    std::optional<QString> extract(Node object, LlmAnswerText::Rule rule) const
    {
        auto counts = [rule](const QString &text) {
            return rule == LlmAnswerText::Rule::Whole ? !text.trimmed().isEmpty() : !text.isEmpty();
        };
        const std::optional<Node> choices = member(object, "choices");
        if (choices && tree.isArray(*choices)) {
            std::optional<QString> found;
            tree.forEach(*choices, [&](Node choice) {
                auto text = choiceText(choice);
                if (text && counts(*text))
                    found = std::move(text);
                return found.has_value();
            });
            if (found)
                return found;
        }
        if (auto output = stringMember(object, "output_text"); output && counts(*output))
            return output;
        return std::nullopt;
    }
};

// The full parser's tree.
struct JsonTree {
    using Node = const json *;
    static bool isNull(Node n) { return n->is_null(); }
    static bool isString(Node n) { return n->is_string(); }
    static bool isArray(Node n) { return n->is_array(); }
    static bool isObject(Node n) { return n->is_object(); }
    static QString text(Node n) { return QString::fromStdString(n->get_ref<const std::string &>()); }
    static std::optional<Node> find(Node object, const char *key)
    {
        const auto it = object->find(key);
        if (it == object->end())
            return std::nullopt;
        return &*it;
    }
    template <typename F>
    static void forEach(Node array, F &&f)
    {
        for (const json &element : *array) {
            if (f(&element))
                return;
        }
    }
};

} // namespace

namespace LlmAnswerText {

std::optional<QString> contentText(const json &content)
{
    return AnswerRule<JsonTree>{JsonTree()}.contentText(&content);
}

std::optional<QString> choiceText(const json &choice)
{
    return AnswerRule<JsonTree>{JsonTree()}.choiceText(&choice);
}

std::optional<QString> extract(const json &object, Rule rule)
{
    return AnswerRule<JsonTree>{JsonTree()}.extract(&object, rule);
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

} // namespace

// One streamed event as the quick reader keeps it: the values the answer
// rule can reach, in flat storage that the next event reuses, so that
// reading an event allocates nothing once the first few have been read.
class EventTree {
public:
    using Node = quint32;
    enum class Kind : quint8 { Null, Scalar, String, Array, Object };

    struct Value {
        Kind kind = Kind::Null;
        Node first = 0; // first element or member; 0: none (0 is the root, never a child)
        Node next = 0;  // the next element or member of the same parent; 0: none
        quint32 nameAt = 0, nameSize = 0; // a member's name in m_text
        quint32 textAt = 0, textSize = 0; // a string's text in m_text
    };

    void clear()
    {
        m_values.clear();
        m_text.clear();
    }
    Node add(Kind kind)
    {
        m_values.push_back(Value{kind});
        return Node(m_values.size() - 1);
    }
    Value &at(Node n) { return m_values[n]; }
    std::string &text() { return m_text; }

    bool isNull(Node n) const { return m_values[n].kind == Kind::Null; }
    bool isString(Node n) const { return m_values[n].kind == Kind::String; }
    bool isArray(Node n) const { return m_values[n].kind == Kind::Array; }
    bool isObject(Node n) const { return m_values[n].kind == Kind::Object; }
    QString text(Node n) const
    {
        const Value &v = m_values[n];
        return QString::fromUtf8(m_text.data() + v.textAt, qsizetype(v.textSize));
    }
    std::optional<Node> find(Node object, const char *key) const
    {
        const std::string_view wanted(key);
        std::optional<Node> found;
        for (Node n = m_values[object].first; n != 0; n = m_values[n].next) {
            const Value &v = m_values[n];
            if (std::string_view(m_text.data() + v.nameAt, v.nameSize) == wanted)
                found = n; // a repeated member: the last one wins, as in the full parser
        }
        return found;
    }
    template <typename F>
    void forEach(Node array, F &&f) const
    {
        for (Node n = m_values[array].first; n != 0; n = m_values[n].next) {
            if (f(n))
                return;
        }
    }

private:
    std::vector<Value> m_values;
    std::string m_text; // decoded names and strings
};

namespace {

// A quick reader of one streamed event. The full JSON parser costs about as
// much per event as everything else in a streamed call together; a long
// answer has thousands of events, most of whose bytes (ids, model names,
// indexes) the answer rule never reads. This reader checks the JSON syntax
// and keeps only the members of isReadMember(). It gives up (false) on
// whatever it does not handle itself (a fraction or exponent, a long
// integer, a surrogate escape, a top level that is not an object, deep
// nesting, any syntax error), and the event then goes to the full parser;
// when it succeeds, the full parser would have accepted the text, and the
// rule finds the same answer text in both trees.
class EventSkim {
public:
    static constexpr EventTree::Node kSkip = std::numeric_limits<EventTree::Node>::max();

    EventSkim(QByteArrayView text, EventTree &tree)
        : m_at(text.data()), m_end(text.data() + text.size()), m_tree(tree)
    {
    }

    // The root is node 0.
    bool read()
    {
        m_tree.clear();
        skipSpace();
        if (m_at == m_end || *m_at != '{')
            return false;
        if (!readObject(m_tree.add(EventTree::Kind::Object), 0))
            return false;
        skipSpace();
        return m_at == m_end;
    }

private:
    static constexpr int kMaxDepth = 32;
    static constexpr int kMaxDigits = 18; // fits every 64-bit integer
    // Bytes that end a plain run inside a string: the quote, the backslash
    // and the control characters.
    static constexpr std::array<bool, 256> kStopsString = [] {
        std::array<bool, 256> stops{};
        for (int c = 0; c < 0x20; ++c)
            stops[size_t(c)] = true;
        stops['"'] = true;
        stops['\\'] = true;
        return stops;
    }();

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

    // `keep` false: the value is checked, not kept. `out`: the kept node.
    bool readValue(bool keep, EventTree::Node &out, int depth)
    {
        using Kind = EventTree::Kind;
        out = kSkip;
        skipSpace();
        if (m_at == m_end)
            return false;
        switch (*m_at) {
        case '{':
            if (keep)
                out = m_tree.add(Kind::Object);
            return readObject(out, depth + 1);
        case '[':
            if (keep)
                out = m_tree.add(Kind::Array);
            return readArray(out, depth + 1);
        case '"': {
            if (!keep)
                return readString(nullptr);
            out = m_tree.add(Kind::String);
            std::string &text = m_tree.text();
            const size_t at = text.size();
            if (!readString(&text))
                return false;
            m_tree.at(out).textAt = quint32(at);
            m_tree.at(out).textSize = quint32(text.size() - at);
            return true;
        }
        case 't':
            return readWord("true", keep, Kind::Scalar, out);
        case 'f':
            return readWord("false", keep, Kind::Scalar, out);
        case 'n':
            return readWord("null", keep, Kind::Null, out);
        default:
            if (!readInteger())
                return false;
            if (keep)
                out = m_tree.add(Kind::Scalar);
            return true;
        }
    }

    // Links `child` after `last` (or first) under `parent`.
    void link(EventTree::Node parent, EventTree::Node &last, EventTree::Node child)
    {
        if (last != 0)
            m_tree.at(last).next = child;
        else
            m_tree.at(parent).first = child;
        last = child;
    }

    bool readObject(EventTree::Node self, int depth)
    {
        if (depth > kMaxDepth)
            return false;
        ++m_at; // '{'
        if (take('}'))
            return true;
        EventTree::Node last = 0;
        do {
            skipSpace();
            if (m_at == m_end || *m_at != '"')
                return false;
            std::string_view name;
            if (!readName(name) || !take(':'))
                return false;
            const bool keep = self != kSkip && isReadMember(name);
            // Stored now: reading the value may reuse m_name.
            const auto nameAt = quint32(m_tree.text().size());
            const auto nameSize = quint32(name.size());
            if (keep)
                m_tree.text() += name;
            EventTree::Node child = kSkip;
            if (!readValue(keep, child, depth))
                return false;
            if (keep) {
                m_tree.at(child).nameAt = nameAt;
                m_tree.at(child).nameSize = nameSize;
                link(self, last, child);
            }
        } while (take(','));
        return take('}');
    }

    bool readArray(EventTree::Node self, int depth)
    {
        if (depth > kMaxDepth)
            return false;
        ++m_at; // '['
        if (take(']'))
            return true;
        EventTree::Node last = 0;
        do {
            EventTree::Node element = kSkip;
            if (!readValue(self != kSkip, element, depth))
                return false;
            if (self != kSkip)
                link(self, last, element);
        } while (take(','));
        return take(']');
    }

    // A member's name: most have no escapes and are looked at where they stand.
    bool readName(std::string_view &name)
    {
        const char *first = m_at + 1;
        const char *last = first;
        while (last != m_end && !kStopsString[static_cast<unsigned char>(*last)])
            ++last;
        if (last != m_end && *last == '"') {
            name = std::string_view(first, size_t(last - first));
            m_at = last + 1;
            return true;
        }
        m_name.clear();
        if (!readString(&m_name))
            return false;
        name = m_name;
        return true;
    }

    // The text is valid UTF-8 (checked before the lines were cut), so bytes
    // from 0x80 on are copied as they are.
    bool readString(std::string *into)
    {
        ++m_at; // '"'
        const char *run = m_at;
        while (m_at != m_end) {
            while (m_at != m_end && !kStopsString[static_cast<unsigned char>(*m_at)])
                ++m_at;
            if (m_at == m_end)
                return false;
            const auto c = static_cast<unsigned char>(*m_at);
            if (c == '"') {
                if (into)
                    into->append(run, m_at);
                ++m_at;
                return true;
            }
            if (c < 0x20)
                return false;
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

    bool readWord(std::string_view word, bool keep, EventTree::Kind kind, EventTree::Node &out)
    {
        if (size_t(m_end - m_at) < word.size() || std::string_view(m_at, word.size()) != word)
            return false;
        m_at += word.size();
        if (keep)
            out = m_tree.add(kind);
        return true;
    }

    // An integer as the full parser reads it; a fraction or exponent, and
    // one too long for 64 bits, are left to it.
    bool readInteger()
    {
        if (*m_at == '-')
            ++m_at;
        const char *digits = m_at;
        while (m_at != m_end && *m_at >= '0' && *m_at <= '9')
            ++m_at;
        const auto count = m_at - digits;
        if (count == 0 || count > kMaxDigits || (count > 1 && *digits == '0'))
            return false;
        return m_at == m_end || (*m_at != '.' && *m_at != 'e' && *m_at != 'E');
    }

    const char *m_at;
    const char *m_end;
    EventTree &m_tree;
    std::string m_name;
};

// The answer piece of one event's JSON text, or none.
std::optional<QString> eventPiece(QByteArrayView text, EventTree &tree)
{
    if (EventSkim(text, tree).read())
        return AnswerRule<EventTree>{tree}.extract(0, LlmAnswerText::Rule::Streamed);
    const json event = json::parse(text.data(), text.data() + text.size(), nullptr, false);
    if (!event.is_object())
        return std::nullopt;
    return LlmAnswerText::extract(event, LlmAnswerText::Rule::Streamed);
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

SseEventReader::SseEventReader(PieceHandler onPiece) : m_onPiece(std::move(onPiece)) {}

SseEventReader::~SseEventReader() = default;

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
    if (!m_tree)
        m_tree = std::make_unique<EventTree>();
    const auto piece = eventPiece(rest, *m_tree);
    if (piece && !piece->isEmpty())
        m_onPiece(*piece);
}
