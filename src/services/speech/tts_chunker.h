#pragma once

#include <QString>
#include <QStringList>

#include <optional>

// Cuts a tutor answer, as it streams in, into chunks worth one speech request
// each. Chunks are raw, untrimmed slices of the text given; a fenced code block
// met at the start of the remaining text is dropped. Lengths count UTF-16 code
// units.
class TtsChunker {
public:
    TtsChunker(int firstChunkMinChars, int nextChunkMinChars, int maxTrailingWords);

    int firstChunkMinChars() const { return m_firstChunkMinChars; }
    int nextChunkMinChars() const { return m_nextChunkMinChars; }
    int maxTrailingWords() const { return m_maxTrailingWords; }

    QStringList addText(const QString &text, bool allowCut = true);
    // One chunk without the length thresholds; a sentence boundary is still needed.
    std::optional<QString> prefetchChunk();
    // Everything still held, as one chunk.
    QStringList flushComplete();
    void reset();

    // The words of a text: its pieces between runs of white space.
    static int countWords(const QString &text);

private:
    QStringList drainChunks(bool force, std::optional<int> maxChunks = std::nullopt);
    // The cut position inside buffer[from, to), or -1.
    qsizetype findSentenceBoundaryNearEnd(qsizetype from, qsizetype to) const;

    const int m_firstChunkMinChars;
    const int m_nextChunkMinChars;
    const int m_maxTrailingWords;

    QString m_buffer;
    bool m_hasEmittedChunk = false;
    bool m_inCodeFence = false;
};
