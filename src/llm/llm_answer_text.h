#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>

// Reading the answer text out of chat-completion answers.
namespace LlmAnswerText {

enum class Rule {
    // A whole answer: the first choice whose text, trimmed, is not empty;
    // else a non-blank "output_text".
    Whole,
    // One streamed event: the first choice whose text is not empty, kept as
    // it is (a lone blank or line break is part of the answer); else a
    // non-empty "output_text".
    Streamed,
};

// The answer text of a decoded object, or none.
std::optional<QString> extract(const nlohmann::json &object, Rule rule);

// The text of one choice and of a "content" value.
std::optional<QString> choiceText(const nlohmann::json &choice);
std::optional<QString> contentText(const nlohmann::json &content);

} // namespace LlmAnswerText

// Strict UTF-8 decoding of a byte stream that arrives in pieces: a character
// split across pieces is decoded whole. Malformed bytes, and bytes of an
// unfinished character at the end, throw FormatException.
class Utf8StreamDecoder {
public:
    QString feed(const QByteArray &bytes);
    // Checks the bytes as feed() does and hands back those of whole
    // characters, still UTF-8.
    QByteArray feedBytes(const QByteArray &bytes);
    // The stream has ended.
    void finish();
    // Strict decoding of a whole body.
    static QString decodeAll(const QByteArray &bytes);

private:
    QByteArray takeWhole(const QByteArray &bytes);

    QByteArray m_pending; // the first bytes of an unfinished character
};

// The line buffer of a streamed answer (server-sent events): decoded text in,
// answer pieces out. Lines end at "\n" (a "\r" before it is trimmed away);
// "data:" lines carry a JSON event or "[DONE]"; every other line is skipped.
class SseEventReader {
public:
    using PieceHandler = std::function<void(const QString &piece)>;

    explicit SseEventReader(PieceHandler onPiece);
    ~SseEventReader();

    // Handles every complete line of the text added; stops at "[DONE]".
    void feed(const QString &text);
    // The same for valid UTF-8 of whole characters (Utf8StreamDecoder::feedBytes).
    void feedUtf8(QByteArrayView text);
    // The body has ended: a last line without a line feed is handled too.
    void finish();
    // "[DONE]" has been read; later text is ignored.
    bool isDone() const { return m_done; }

private:
    class QuickParser;

    void handleLine(QByteArrayView line);

    PieceHandler m_onPiece;
    std::unique_ptr<QuickParser> m_quick; // reused from event to event
    QByteArray m_buffer; // the start of a line that the next text completes
    bool m_done = false;
};
