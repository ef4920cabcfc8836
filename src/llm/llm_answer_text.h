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

// Only the choice with "index" 0 is the answer: a request for several
// answers (n > 1) streams the others interleaved with it. A choice without a
// numeric index counts as the answer's.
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

// Whether a choice belongs to the answer (its "index" is 0 or not a number).
bool isAnswerChoice(const nlohmann::json &choice);

// The "finish_reason" text of the answer's first choice that has one.
std::optional<QString> finishReason(const nlohmann::json &object);

// Throws LlmAnswerCutException when the finish reason says the answer was
// cut off ("length", "content_filter").
void throwIfCut(const std::optional<QString> &finishReason);

// The text of one choice and of a "content" value.
std::optional<QString> choiceText(const nlohmann::json &choice);
std::optional<QString> contentText(const nlohmann::json &content);

// The failure a provider reports inside an answer or event: a non-null
// "error" at the top, else in one of the choices. Its "message" when that
// is a non-empty text, else the error as compact JSON (a text as itself).
std::optional<QString> providerError(const nlohmann::json &object);

// The answer text of a whole chat-completions body (strict UTF-8 already
// decoded). Throws FormatException (not JSON, nested too deeply),
// LlmProviderError, LlmAnswerCutException, and StateError "LLM response is
// not a JSON object." or "LLM response missing content.". An escaped
// surrogate without its other half reads as U+FFFD.
QString wholeAnswer(const QString &body);

// The provider's failure in a whole body, when it is a JSON object carrying
// one; none for any other body.
std::optional<QString> wholeBodyError(const QByteArray &body);

// The message an error answer's body writes for the reader: the non-empty
// "message" text of its "error" object (the body an object, or a list whose
// first element is one); none for any other body.
std::optional<QString> errorMessage(const QString &body);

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
// answer pieces out. Lines end at "\r\n", "\n" or "\r"; a byte-order mark
// at the start of the stream is skipped; "data:" lines carry a JSON event or
// "[DONE]"; every other line is skipped. An event carrying an "error" throws
// LlmProviderError. Providers that ignore "stream" answer with one whole
// chat-completions body instead: it is read whole (up to 1 MiB) and its
// answer text handed over at finish(), as a whole call reads it.
//
// Servers that cut text by UTF-16 units may send the two halves of a
// character as escaped surrogates in two events: they are joined, and a half
// that stays alone becomes U+FFFD. An event that is not a JSON object is
// skipped with a warning (category "brightlore.llm.stream").
class SseEventReader {
public:
    using PieceHandler = std::function<void(const QString &piece)>;

    static constexpr qsizetype kMaxWholeBody = 1024 * 1024;

    explicit SseEventReader(PieceHandler onPiece);
    ~SseEventReader();
    SseEventReader(const SseEventReader &) = delete;
    SseEventReader &operator=(const SseEventReader &) = delete;

    // Ready for another answer, as if newly built with the same handler.
    void reset();

    // The answer's Content-Type, before the first text: a JSON type marks a
    // whole body (a body starting with "{" is one whatever its type).
    void setContentType(QByteArrayView contentType);

    // Handles every complete line of the text added; stops at "[DONE]".
    void feed(const QString &text);
    // The same for valid UTF-8 of whole characters (Utf8StreamDecoder::feedBytes).
    void feedUtf8(QByteArrayView text);
    // The body has ended: a last line without a line feed is handled too.
    void finish();
    // "[DONE]" has been read (or a whole body handed over); later text is ignored.
    bool isDone() const { return m_done; }
    // The last "finish_reason" an event gave for the answer's choice.
    const std::optional<QString> &finishReason() const { return m_finishReason; }
    // The body is read as a whole chat-completions answer.
    bool isWholeBody() const { return m_mode == Mode::Whole; }

private:
    enum class Mode { Undecided, Events, Whole };

    // The start of the body: looks past a byte-order mark and leading white
    // space, then chooses the mode. Returns the text left for the chosen
    // mode: a whole body from its first byte, events from the first field.
    QByteArray takeStart(QByteArrayView text);
    void feedLines(QByteArrayView text);
    void feedWhole(QByteArrayView text);
    void handleLine(QByteArrayView line);
    [[noreturn]] void failWithProviderError(QByteArrayView event);
    // Passes a piece on; `loneHalves`: it may hold surrogates without their
    // other half.
    void deliver(QString piece, bool loneHalves);
    // The end of the answer: a half still held back becomes U+FFFD.
    void releaseHeldHalf();
    void noteSkipped(const char *why, qsizetype bytes);
    // Logs the count of skipped events that went without a warning.
    void endAnswer();

    PieceHandler m_onPiece;
    QChar m_heldHigh;       // a high surrogate that ended the last piece
    std::optional<QString> m_finishReason;
    int m_skipped = 0;      // events that were not JSON objects
    QByteArray m_buffer; // the start of a line that the next text completes
    QByteArray m_start;  // the bytes before the mode is chosen (a byte-order mark, blanks)
    qsizetype m_startBlanks = 0;  // how many of them are the mark and blanks
    QByteArray m_whole;  // a whole body
    bool m_bomChecked = false;
    bool m_startOverflow = false; // more blanks came first than a whole body may hold
    bool m_jsonType = false;
    bool m_done = false;
    Mode m_mode = Mode::Undecided;
};
