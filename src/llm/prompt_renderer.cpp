/*
 * Copies a template into a new text in one pass, swapping each placeholder whose name has a value
 * for that value.
 */
#include "llm/prompt_renderer.h"

#include <QHash>
#include <QRegularExpression>

QString PromptRenderer::render(const QString &templateText, const PromptVariables &variables)
{
    static const QRegularExpression placeholder(QStringLiteral("\\{\\{\\s*([A-Za-z0-9_]+)\\s*\\}\\}"));
    QHash<QString, QString> values;
    values.reserve(qsizetype(variables.size()));
    for (const auto &[name, value] : variables) {
        // QHash::insert would replace an earlier entry, so this check is what lets a name's first
        // value win.
        if (!values.contains(name))
            values.insert(name, value.value_or(QString()));
    }
    QString out;
    out.reserve(templateText.size());
    qsizetype copied = 0;
    auto it = placeholder.globalMatch(templateText);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        const auto found = values.constFind(m.captured(1));
        // `copied` stays where it is, so the unmatched placeholder goes out with the next stretch
        // of plain text.
        if (found == values.constEnd())
            continue;
        out += QStringView(templateText).mid(copied, m.capturedStart() - copied);
        out += *found;
        copied = m.capturedEnd();
    }
    out += QStringView(templateText).mid(copied);
    return out;
}
