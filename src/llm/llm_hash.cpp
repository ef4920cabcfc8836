/*
 * Joins the four parts with a bar after each and hashes the result; altering order or separators
 * would orphan hashes already stored.
 */
#include "llm/llm_hash.h"

#include <QCryptographicHash>

namespace LlmHash {

QString compute(const QString &baseUrl, const QString &model, const QString &promptName,
                const QString &renderedPrompt)
{
    const QString joined = baseUrl + u'|' + model + u'|' + promptName + u'|' + renderedPrompt + u'|';
    return QString::fromLatin1(QCryptographicHash::hash(joined.toUtf8(), QCryptographicHash::Sha256).toHex());
}

} // namespace LlmHash
