#pragma once

#include <QString>
#include <QStringView>

#include <nlohmann/json.hpp>

#include <optional>

// The JSON object a model answer carries, often wrapped in prose or a code fence.
namespace AnswerJson {

struct Found {
    std::optional<nlohmann::ordered_json> object; // members in the answer's order
    // False when no "{" comes before a "}".
    bool braces = false;
    // Why there is none: "No JSON object found in response." without braces,
    // else the decoder's error for the text from the first "{" to the last "}".
    QString error;
};

// Reasoning models (and the local servers that run them) write their
// thoughts first: inside "<think>...</think>", "<thinking>", "<reasoning>",
// "<seed:think>", "◁think▷", "[THINK]" or "<|begin_of_thought|>" blocks (any
// case), in an analysis channel before the final one (after the harmony
// header, with a constraint on the final one), or ended by a lone closing
// tag when the server runs without a reasoning parser. Finds where
// the answer proper starts in a text that may still be arriving.
class ReasoningSplit {
public:
    // `text` is the answer so far; each call passes the same text grown at
    // its end. The position of the answer: after a leading reasoning block and
    // the white space around it, else 0; the text's size when the block is
    // never closed. None while `complete` is false and the text may still be
    // an unfinished block. While the text arrives only leading blocks are
    // seen; the whole text (`complete`) is read by answerStart().
    std::optional<qsizetype> answerStart(QStringView text, bool complete);

private:
    int m_tag = -1;              // the opening marker found, or -1
    qsizetype m_searchFrom = 0;  // where the closing marker may start
    std::optional<qsizetype> m_start;
};

// The position of the answer in a whole text: after the last end of
// reasoning (leading blocks, then any closing marker without its opening
// that is not inside an object's text, nor a stray one that ends the text
// after a whole object), else 0. Tags the reasoning mentions before it ends
// open nothing.
qsizetype answerStart(QStringView answerText);

// The text holds reasoning and nothing after it.
bool onlyReasoning(QStringView answerText);

// The answer text without the reasoning before it.
QString withoutReasoning(const QString &answerText);

// After the reasoning (answerStart), which is never taken for the answer: the
// text from the first "{" to the last "}" when it decodes; otherwise the
// first balanced "{...}" (brackets inside strings not counted) that decodes,
// so that prose with braces after the object does not hide it. Nesting past
// the shared depth limit decodes as nothing.
Found find(const QString &answerText);

} // namespace AnswerJson
