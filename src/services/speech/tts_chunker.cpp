/*
 * Buffers streamed text and cuts it just after a sentence boundary near the end of what has
 * arrived. addText and prefetchChunk both go through drainChunks, which skips fenced code and asks
 * findSentenceBoundaryNearEnd for each cut, while flushComplete hands out the remainder as it
 * stands. The buffer, the open-fence flag and the first-chunk flag carry over between calls, so
 * reset has to run before an unrelated text is added.
 */
#include "services/speech/tts_chunker.h"

namespace {

const QString kFence = QStringLiteral("```");

bool isWhiteSpaceOnly(QStringView text)
{
    for (QChar c : text) {
        if (!c.isSpace())
            return false;
    }
    return true;
}

} // namespace

TtsChunker::TtsChunker(int firstChunkMinChars, int nextChunkMinChars, int maxTrailingWords)
    : m_firstChunkMinChars(firstChunkMinChars)
    , m_nextChunkMinChars(nextChunkMinChars)
    , m_maxTrailingWords(maxTrailingWords)
{
}

QStringList TtsChunker::addText(const QString &text, bool allowCut)
{
    if (text.isEmpty())
        return {};
    m_buffer.append(text);
    if (!allowCut)
        return {};
    return drainChunks(false);
}

std::optional<QString> TtsChunker::prefetchChunk()
{
    const QStringList chunks = drainChunks(true, 1);
    if (chunks.isEmpty())
        return std::nullopt;
    return chunks.first();
}

QStringList TtsChunker::flushComplete()
{
    if (m_buffer.isEmpty())
        return {};
    QStringList result{m_buffer};
    m_buffer.clear();
    // Text added after a flush is measured against the next-chunk minimum until reset brings back
    // the first-chunk one.
    m_hasEmittedChunk = true;
    m_inCodeFence = false;
    return result;
}

void TtsChunker::reset()
{
    m_buffer.clear();
    m_hasEmittedChunk = false;
    m_inCodeFence = false;
}

int TtsChunker::countWords(const QString &text)
{
    int words = 0;
    bool inWord = false;
    for (QChar c : text) {
        if (c.isSpace()) {
            inWord = false;
        } else if (!inWord) {
            inWord = true;
            ++words;
        }
    }
    return words;
}

QStringList TtsChunker::drainChunks(bool force, std::optional<int> maxChunks)
{
    QStringList result;
    // R is m_buffer from `start` on; it is cut from the front by moving `start`.
    qsizetype start = 0;
    const qsizetype n = m_buffer.size();
    while (start < n) {
        if (m_inCodeFence) {
            // Until the closing fence arrives the code stays buffered with the flag set, so a
            // fence split over two calls is found once its last backtick is there.
            const qsizetype close = m_buffer.indexOf(kFence, start);
            if (close < 0)
                break;
            start = close + kFence.size();
            m_inCodeFence = false;
            continue;
        }
        const qsizetype fence = m_buffer.indexOf(kFence, start);
        if (fence == start) {
            start += kFence.size();
            m_inCodeFence = true;
            continue;
        }
        // A later fence bounds the search, so no chunk reaches into the code behind it.
        const qsizetype end = fence < 0 ? n : fence;
        if (!force) {
            const int threshold = m_hasEmittedChunk ? m_nextChunkMinChars : m_firstChunkMinChars;
            if (end - start < threshold)
                break;
        }
        const qsizetype cut = findSentenceBoundaryNearEnd(start, end);
        if (cut < 0)
            break;
        const QStringView chunk = QStringView(m_buffer).mid(start, cut - start);
        // White space alone is consumed but not returned, and it leaves the first-chunk minimum in
        // force.
        if (!isWhiteSpaceOnly(chunk)) {
            result.append(chunk.toString());
            m_hasEmittedChunk = true;
        }
        start = cut;
        if (maxChunks && result.size() >= *maxChunks)
            break;
    }
    // Removal waits until here because the loop's positions and views refer to the unchanged
    // buffer.
    if (start > 0)
        m_buffer.remove(0, start);
    return result;
}

// With two trailing words allowed, "One two. Three four" is cut at 9, behind the space after the
// full stop, since two words follow. With one allowed, the walk stops inside "Three" and returns
// -1.
qsizetype TtsChunker::findSentenceBoundaryNearEnd(qsizetype from, qsizetype to) const
{
    if (to <= from)
        return -1;
    const QChar *s = m_buffer.constData();
    // Walking down from the end, words after an earlier cut never get fewer, so
    // the last candidate decides; once more words than allowed lie behind the
    // walk, no earlier candidate can qualify either.
    qsizetype wordsStartedAfter = 0; // words starting at positions > i + 1
    for (qsizetype i = to - 1; i >= from; --i) {
        const qsizetype restStart = i + 1;
        // A full stop counts only with a space behind it, so "3.14" gives no cut; i > from keeps
        // s[i - 1] inside the range.
        const bool candidate = s[i] == QChar(0x3002) || s[i] == QLatin1Char('\t')
            || (i > from && s[i] == QLatin1Char(' ') && (s[i - 1] == QLatin1Char('.') || s[i - 1] == QLatin1Char(' ')));
        const bool wordAtRestStart = restStart < to && !s[restStart].isSpace();
        const qsizetype words = wordsStartedAfter + (wordAtRestStart ? 1 : 0);
        if (candidate)
            return words <= m_maxTrailingWords ? restStart : -1;
        if (words > m_maxTrailingWords)
            return -1;
        // Moving to i - 1: a word starting at i + 1 is now strictly after the new rest start.
        if (wordAtRestStart && s[i].isSpace())
            ++wordsStartedAfter;
    }
    return -1;
}
