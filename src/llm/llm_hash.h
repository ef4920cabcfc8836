#pragma once

#include <QString>

// The call hash of a model call.
namespace LlmHash {

// Lower-case hexadecimal SHA-256 of the UTF-8 bytes of base URL, "|", model,
// "|", prompt name, "|", rendered prompt, "|"; the base URL as stored in the
// settings row and the model as the call uses it.
QString compute(const QString &baseUrl, const QString &model, const QString &promptName,
                const QString &renderedPrompt);

} // namespace LlmHash
