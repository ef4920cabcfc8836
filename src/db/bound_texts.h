#pragma once
// Internal to the db layer: the UTF-8 forms of texts bound to a statement.

#include <QByteArray>
#include <QString>
#include <QVarLengthArray>

#include <cstring>

// UTF-8 forms of bound texts, kept until the statement's lease has ended
// (declared before it), so SQLite reads them in place instead of copying.
// Short ASCII texts (keys, domains, hashes) are narrowed into a buffer on the
// stack; only longer or non-ASCII ones get an array of their own.
class BoundTexts {
public:
    struct Utf8 {
        const char *data; // never null: an empty text binds "", not NULL
        int size;
    };

    BoundTexts() = default;
    BoundTexts(const BoundTexts &) = delete;
    BoundTexts &operator=(const BoundTexts &) = delete;

    Utf8 keep(const QString &text)
    {
        const qsizetype n = text.size();
        if (n <= qsizetype(sizeof m_buffer) - qsizetype(m_used)) {
            const auto *from = reinterpret_cast<const char16_t *>(text.constData());
            char *to = m_buffer + m_used;
            char16_t high = 0;
            for (qsizetype i = 0; i < n; ++i) {
                high |= from[i];
                to[i] = char(from[i]);
            }
            if (high < 0x80) {
                m_used += size_t(n);
                return {to, int(n)};
            }
        }
        return keep(text.toUtf8());
    }

    Utf8 keep(QByteArray utf8)
    {
        m_arrays.append(std::move(utf8));
        const QByteArray &kept = m_arrays.back();
        return {kept.isNull() ? "" : kept.constData(), int(kept.size())};
    }

private:
    char m_buffer[512];
    std::size_t m_used = 0;
    QVarLengthArray<QByteArray, 4> m_arrays;
};
