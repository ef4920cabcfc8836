#include "llm/llm_answer_text.h"

#include "services/errors.h"

#include <QStringDecoder>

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

QString Utf8StreamDecoder::feed(const QByteArray &bytes)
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
    return decodeAll(data);
}

void Utf8StreamDecoder::finish()
{
    if (!m_pending.isEmpty())
        malformed();
}

void SseEventReader::feed(const QString &text)
{
    if (m_done)
        return;
    m_buffer += text;
    qsizetype start = 0;
    while (!m_done) {
        const qsizetype end = m_buffer.indexOf(u'\n', start);
        if (end < 0)
            break;
        handleLine(QStringView(m_buffer).mid(start, end - start));
        start = end + 1;
    }
    m_buffer.remove(0, start);
}

void SseEventReader::finish()
{
    if (m_done || m_buffer.isEmpty())
        return;
    const QString last = std::exchange(m_buffer, QString());
    handleLine(last);
}

void SseEventReader::handleLine(QStringView line)
{
    const QStringView trimmed = line.trimmed();
    if (trimmed.isEmpty() || !trimmed.startsWith(QLatin1String("data:")))
        return;
    const QStringView rest = trimmed.mid(5).trimmed();
    if (rest == QLatin1String("[DONE]")) {
        m_done = true;
        return;
    }
    const QByteArray utf8 = rest.toUtf8();
    const json event = json::parse(utf8.cbegin(), utf8.cend(), nullptr, false);
    if (!event.is_object())
        return;
    const auto piece = LlmAnswerText::extract(event, LlmAnswerText::Rule::Streamed);
    if (piece && !piece->isEmpty())
        m_onPiece(*piece);
}
