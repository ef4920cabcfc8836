#pragma once

#include <QString>
#include <QStringList>

#include <optional>

// Turns a piece of tutor answer text (Markdown with inline and fenced code and
// TeX math) into the plain text a speech voice reads: markup removed, math in
// English words, code verbatim, white space collapsed to single blanks.
// Stateless; never fails, and every step is linear in the input length since
// answers are outside input handled on the screen thread.
class TtsTextSanitizer {
public:
    QString sanitizeForTts(const QString &text) const;

    // The steps, exposed for their own tests.
    struct ProtectedText {
        QString text;
        QStringList mathSegments;
        QStringList codeSegments;
    };
    struct BraceContent {
        QString content;
        qsizetype end = 0;
    };
    static ProtectedText protectSegments(const QString &input);
    static QString markdownToPlainText(const QString &markdown);
    static QString restoreMathSegments(const QString &text, const QStringList &mathSegments);
    static QString restoreCodeSegments(const QString &text, const QStringList &codeSegments);
    static QString sanitizeMath(const QString &tex);
    static QString normalizeWhitespace(const QString &text);
    static bool shouldTreatInlineMath(const QString &between);
    // The brace group at or after p (white space skipped), or none.
    static std::optional<BraceContent> extractBraceContent(const QString &text, qsizetype p);
};
