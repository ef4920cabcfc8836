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
// thoughts first, inside "<think>...</think>" or "<thinking>...</thinking>".
// Finds where the answer proper starts in a text that may still be
// arriving.
class ReasoningSplit {
public:
    // `text` is the answer so far; each call passes the same text grown at
    // its end. The position of the answer: after a leading reasoning block and
    // the white space around it, else 0; the text's size when the block is
    // never closed. None while `complete` is false and the text may still be
    // an unfinished block.
    std::optional<qsizetype> answerStart(QStringView text, bool complete);

private:
    int m_tag = -1;              // the opening tag found, or -1
    qsizetype m_searchFrom = 0;  // where the closing tag may start
    std::optional<qsizetype> m_start;
};

// The position of the answer in a whole text (ReasoningSplit).
qsizetype answerStart(QStringView answerText);

// The answer text without a leading reasoning block.
QString withoutReasoning(const QString &answerText);

// After a leading reasoning block, which is never taken for the answer: the
// text from the first "{" to the last "}" when it decodes; otherwise the
// first balanced "{...}" (brackets inside strings not counted) that decodes,
// so that prose with braces after the object does not hide it. Nesting past
// the shared depth limit decodes as nothing.
Found find(const QString &answerText);

} // namespace AnswerJson
