#pragma once

#include <QString>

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

// The text from the first "{" to the last "}" when it decodes; otherwise the
// first balanced "{...}" (brackets inside strings not counted) that decodes,
// so that prose with braces after the object does not hide it. Nesting past
// the shared depth limit decodes as nothing.
Found find(const QString &answerText);

} // namespace AnswerJson
