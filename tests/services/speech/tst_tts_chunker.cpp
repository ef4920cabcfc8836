/*
 * Checks how TtsChunker cuts streamed answer text into pieces to be spoken. Text goes in through
 * addText, which returns the chunks that are ready; prefetchChunk can take one early, and
 * flushComplete hands over what is left. The constructor takes the size threshold of the first
 * chunk, that of later chunks, and the number of words that may follow the last candidate cut.
 * Several tests end with flushComplete, so the held-back text is checked along with the chunks.
 * The last test feeds long answers in pieces of different sizes and walks the input along the
 * chunks.
 */
#include "services/speech/tts_chunker.h"

#include <QRandomGenerator>
#include <QtTest>

// Qt Test runs the private slots as tests. A slot whose name ends in _data only fills a table, and
// its partner then runs once per row, so the two names must stay in step.
class TestTtsChunker : public QObject {
    Q_OBJECT
private slots:
    void emptyTextChangesNothing_data();
    void emptyTextChangesNothing();
    void cuts_data();
    void cuts();
    void prefetch_data();
    void prefetch();
    void laterChunksNeedTheSecondThreshold();
    void resetStartsAFreshAnswer();
    void flushClearsTheFenceState();
    void countWords_data();
    void countWords();
    void piecesGiveTheInputBack_data();
    void piecesGiveTheInputBack();
};

namespace {

// 24 units long. The full stop and the blank after it leave a candidate cut behind every copy.
const QString kSentence = QStringLiteral("The cat sat on the mat. ");

// English prose of exactly `length` code units that ends with `tail`; every
// candidate cut lies before the tail.
QString proseOfLength(qsizetype length, const QString &tail)
{
    // `length` must be at least tail.size(). For 2999 units and a 24-unit tail, 123 sentences give
    // 2952 units, which leaves a rest of 23.
    QString text;
    while (text.size() + kSentence.size() + tail.size() <= length)
        text += kSentence;
    const qsizetype rest = length - tail.size() - text.size();
    // The filler must end in a candidate too, or its letters would count as words after the last
    // cut. A rest of 23 becomes 21 letters plus ". "; a rest of 0 to 2 has no room for that, so
    // blanks just lengthen the white space behind the last sentence.
    if (rest >= 3)
        text += QString(rest - 2, QLatin1Char('M')) + QStringLiteral(". ");
    else
        text += QString(rest, QLatin1Char(' '));
    text += tail;
    Q_ASSERT(text.size() == length);
    return text;
}

QString repeated(const QString &piece, int times)
{
    QString out;
    for (int i = 0; i < times; ++i)
        out += piece;
    return out;
}

// Neither list holds a full stop or a double blank, so there is no candidate inside. With a limit
// of ten words, the first may stay behind a cut and the second prevents it.
const QString kEightWords = QStringLiteral("one two three four five six seven eight");
const QString kElevenWords = QStringLiteral("one two three four five six seven eight nine ten eleven");

} // namespace

void TestTtsChunker::emptyTextChangesNothing_data()
{
    QTest::addColumn<bool>("allowCut");
    QTest::newRow("cut allowed") << true;
    QTest::newRow("cut not allowed") << false;
}

void TestTtsChunker::emptyTextChangesNothing()
{
    QFETCH(bool, allowCut);
    // With thresholds of 1 the sentence would be cut at once, so only the false argument holds it
    // back. The empty text that follows must not trigger that overdue cut, even when cutting is
    // allowed.
    TtsChunker chunker(1, 1, 10);
    QVERIFY(chunker.addText(QStringLiteral("Held back. "), false).isEmpty());
    QVERIFY(chunker.addText(QString(), allowCut).isEmpty());
    QCOMPARE(chunker.flushComplete(), QStringList{QStringLiteral("Held back. ")});
    // Nothing left, nothing returned.
    QVERIFY(chunker.flushComplete().isEmpty());
}

void TestTtsChunker::cuts_data()
{
    // `chunks` is what all addText calls return together, and `flushed` is what flushComplete
    // returns afterwards.
    QTest::addColumn<int>("firstMin");
    QTest::addColumn<int>("nextMin");
    QTest::addColumn<QStringList>("pieces");
    QTest::addColumn<QStringList>("chunks");
    QTest::addColumn<QStringList>("flushed");

    const QString prose2999 = proseOfLength(2999, QStringLiteral("and five more words here"));
    QTest::newRow("2999 units stay below the threshold")
        << 3000 << 5000 << QStringList{prose2999} << QStringList{} << QStringList{prose2999};

    const QString prose3000 = proseOfLength(3000, kElevenWords);
    QTest::newRow("3000 units, more than ten words after the last candidate")
        << 3000 << 5000 << QStringList{prose3000} << QStringList{} << QStringList{prose3000};

    // The cut falls at the last candidate and not at the threshold: 3500 - 39 = 3461 units go out
    // and the eight words stay.
    const QString prose3500 = proseOfLength(3500, kEightWords);
    QTest::newRow("3500 units, eight words after the last candidate")
        << 3000 << 5000 << QStringList{prose3500} << QStringList{prose3500.chopped(kEightWords.size())}
        << QStringList{kEightWords};

    // The full stop in 3.50 has a digit behind it and no white space. In the next row the stop
    // after "dollars" is followed by a blank, so the cut lies behind that blank and "And" waits.
    QTest::newRow("a price is no candidate")
        << 10 << 10 << QStringList{QStringLiteral("It costs 3.50 dollars")} << QStringList{}
        << QStringList{QStringLiteral("It costs 3.50 dollars")};
    QTest::newRow("the sentence end after a price is")
        << 10 << 10 << QStringList{QStringLiteral("It costs 3.50 dollars. And")}
        << QStringList{QStringLiteral("It costs 3.50 dollars. ")} << QStringList{QStringLiteral("And")};

    // The Chinese full stop needs no white space after it, and a double blank is a boundary
    // without any full stop. The first piece yields 5 units and leaves three characters, which the
    // second piece completes to a chunk of 10 units.
    QTest::newRow("other boundaries")
        << 5 << 5 << QStringList{QStringLiteral("第一句话。第二句"), QStringLiteral("话。A\tB  C"), QStringLiteral("!x")}
        << QStringList{QStringLiteral("第一句话。"), QStringLiteral("第二句话。A\tB  ")} << QStringList{QStringLiteral("C!x")};
    // The closing "End." is no candidate either, because nothing follows its full stop yet. More
    // text could still turn it into something like 3.50.
    QTest::newRow("line breaks, question and exclamation marks are no boundary")
        << 1 << 1 << QStringList{QStringLiteral("Why?\nBecause!\nSo;\nEnd.")} << QStringList{}
        << QStringList{QStringLiteral("Why?\nBecause!\nSo;\nEnd.")};

    // Only the block with its two fences goes; the line break behind it stays at the head of the
    // chunk.
    QTest::newRow("closed block at the start is dropped")
        << 10 << 10 << QStringList{QStringLiteral("```python\nprint(1)\n```\nAfter that. ")}
        << QStringList{QStringLiteral("\nAfter that. ")} << QStringList{};
    // The opening fence has already been taken off the buffer when the text is flushed, so the
    // code comes back without it. The sentence ends inside the block give no cut.
    QTest::newRow("unclosed block at the start waits")
        << 10 << 10 << QStringList{QStringLiteral("```python\nprint(1). More. \n")} << QStringList{}
        << QStringList{QStringLiteral("python\nprint(1). More. \n")};
    // Neither the opening nor the closing fence arrives whole, so a fence has to be looked for in
    // the joined text and not in each piece.
    QTest::newRow("a fence split over two pieces")
        << 10 << 10 << QStringList{QStringLiteral("``"), QStringLiteral("`x = 1``"), QStringLiteral("`Then it ends. ")}
        << QStringList{QStringLiteral("Then it ends. ")} << QStringList{};

    // A block that is not at the start of the waiting text is not dropped yet. Flushing returns
    // introduction, block and last line as one string, fences included.
    const QString withBlock = QStringLiteral("A short introduction. \n```\ncode();\n```\nOne more line. ");
    QTest::newRow("introduction, block and line below the threshold")
        << 3000 << 5000 << QStringList{withBlock} << QStringList{} << QStringList{withBlock};

    // The block holds 600 * 7 = 4200 units, but only the 7 units of "Intro. " lie before the
    // fence, far below 3000.
    const QString longBlock = QStringLiteral("Intro. ```") + repeated(QStringLiteral("x = 1. "), 600) + QStringLiteral("```");
    QTest::newRow("threshold measured before the next fence")
        << 3000 << 5000 << QStringList{longBlock} << QStringList{} << QStringList{longBlock};

    // The double blank at the start is the last candidate, as the single blank between the words
    // is none. The cut therefore takes two blanks, which are removed from the text but not
    // returned.
    QTest::newRow("white-space-only chunk is discarded")
        << 1 << 1 << QStringList{QStringLiteral("  Hello there")} << QStringList{} << QStringList{QStringLiteral("Hello there")};

    // The first chunk has 21 units against 10. Once it is out, the block stands at the start and
    // is dropped, and the 28 units behind it meet the second threshold of 20 in the same call.
    QTest::newRow("two chunks in one drain behind a fenced block")
        << 10 << 20 << QStringList{QStringLiteral("First sentence here. ```code```Second part is long enough. ")}
        << QStringList{QStringLiteral("First sentence here. "), QStringLiteral("Second part is long enough. ")}
        << QStringList{};
    QTest::newRow("one chunk without the block")
        << 10 << 20 << QStringList{QStringLiteral("First sentence here. Second part is long enough. ")}
        << QStringList{QStringLiteral("First sentence here. Second part is long enough. ")} << QStringList{};
    // After the first cut only "tail" lies before the fence, with no candidate in it. The later
    // sentence cannot overtake it, so everything waits in order.
    QTest::newRow("text after the boundary and before a fence waits")
        << 10 << 10 << QStringList{QStringLiteral("First sentence here. tail```code```Later text here. ")}
        << QStringList{QStringLiteral("First sentence here. ")}
        << QStringList{QStringLiteral("tail```code```Later text here. ")};
}

void TestTtsChunker::cuts()
{
    QFETCH(int, firstMin);
    QFETCH(int, nextMin);
    QFETCH(QStringList, pieces);
    QFETCH(QStringList, chunks);
    QFETCH(QStringList, flushed);
    TtsChunker chunker(firstMin, nextMin, 10);
    QStringList got;
    for (const QString &piece : pieces)
        got += chunker.addText(piece);
    QCOMPARE(got, chunks);
    QCOMPARE(chunker.flushComplete(), flushed);
}

void TestTtsChunker::prefetch_data()
{
    // A null string stands for no chunk at all, and the test reads it with isNull(), so rows
    // without a chunk need QString() and not an empty literal.
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("prefetched"); // null: none
    QTest::addColumn<QStringList>("flushed");

    const QString tail = QStringLiteral("and five more words here");
    const QString prose = proseOfLength(2999, tail);
    QTest::newRow("below the threshold, up to the last candidate") << prose << prose.chopped(tail.size()) << QStringList{tail};
    const QString tooManyWords = proseOfLength(3000, kElevenWords);
    QTest::newRow("more than ten words after the last candidate") << tooManyWords << QString() << QStringList{tooManyWords};
    QTest::newRow("no candidate at all") << QStringLiteral("Hello") << QString() << QStringList{QStringLiteral("Hello")};
    // After the one chunk the block now at the start is left alone, so the flush still returns it
    // with both fences.
    QTest::newRow("only one chunk even behind a block")
        << QStringLiteral("One. ```c```Two. ") << QStringLiteral("One. ") << QStringList{QStringLiteral("```c```Two. ")};
}

void TestTtsChunker::prefetch()
{
    QFETCH(QString, text);
    QFETCH(QString, prefetched);
    QFETCH(QStringList, flushed);
    // The texts are too short for 3000 units or have too many words at the end, so addText returns
    // nothing and prefetchChunk gets the whole text. It ignores the threshold but keeps the word
    // limit.
    TtsChunker chunker(3000, 5000, 10);
    QVERIFY(chunker.addText(text).isEmpty());
    const std::optional<QString> chunk = chunker.prefetchChunk();
    QCOMPARE(chunk.has_value(), !prefetched.isNull());
    if (chunk)
        QCOMPARE(*chunk, prefetched);
    QCOMPARE(chunker.flushComplete(), flushed);
}

void TestTtsChunker::laterChunksNeedTheSecondThreshold()
{
    TtsChunker chunker(3000, 5000, 10);
    const QString first = proseOfLength(3500, kEightWords);
    QCOMPARE(chunker.addText(first).size(), 1);
    // The eight words wait; with them the text before the next fence is 4,999 units.
    const QString more = proseOfLength(4999 - kEightWords.size(), QString());
    QVERIFY(chunker.addText(more).isEmpty());
    // Three more units bring the waiting text from 4999 to 5002, and the cut lies at its very end,
    // so the eight words left from the first chunk open the second.
    const QStringList second = chunker.addText(QStringLiteral("x. "));
    QCOMPARE(second, QStringList{kEightWords + more + QStringLiteral("x. ")});
}

void TestTtsChunker::resetStartsAFreshAnswer()
{
    TtsChunker chunker(3000, 5000, 10);
    // This uses up the first threshold and then leaves a block open, so reset() has both kinds of
    // state to undo.
    QCOMPARE(chunker.addText(proseOfLength(3500, QString())).size(), 1);
    QVERIFY(chunker.addText(QStringLiteral("```\nunfinished code")).isEmpty());
    chunker.reset();
    QVERIFY(chunker.flushComplete().isEmpty());
    // The fence state is gone and the first threshold applies again.
    const QString next = proseOfLength(3100, QString());
    // 3100 units pass the threshold of 3000 but not that of 5000, so a chunk here proves that the
    // first one is back in force.
    QCOMPARE(chunker.addText(next), QStringList{next});
    QVERIFY(chunker.addText(QStringLiteral("More. ```")).isEmpty());
    QCOMPARE(chunker.flushComplete(), QStringList{QStringLiteral("More. ```")});
}

void TestTtsChunker::flushClearsTheFenceState()
{
    TtsChunker chunker(10, 10, 10);
    // The fence is taken off and the rest counts as code. Flushing returns "open" and must also
    // leave the block, or the next sentence would be swallowed while waiting for a closing fence.
    QVERIFY(chunker.addText(QStringLiteral("```open")).isEmpty());
    QCOMPARE(chunker.flushComplete(), QStringList{QStringLiteral("open")});
    // Not inside a block any more: this text is spoken, not skipped to a fence.
    QCOMPARE(chunker.addText(QStringLiteral("Spoken text here. ")), QStringList{QStringLiteral("Spoken text here. ")});
}

void TestTtsChunker::countWords_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("words");
    QTest::newRow("empty") << QString() << 0;
    QTest::newRow("blanks only") << QStringLiteral(" \t\n ") << 0;
    QTest::newRow("padded") << QStringLiteral("  two   words\n") << 2;
    QTest::newRow("chinese run is one word") << QStringLiteral("这是一个很长的句子 and") << 2;
    // The separators are an ideographic space, a no-break space and an em space, so splitting at
    // ASCII blanks alone would give one word and not four.
    QTest::newRow("unicode white space") << QStringLiteral("a\u3000b\u00a0c\u2003d") << 4;
}

void TestTtsChunker::countWords()
{
    QFETCH(QString, text);
    QFETCH(int, words);
    QCOMPARE(TtsChunker::countWords(text), words);
}

void TestTtsChunker::piecesGiveTheInputBack_data()
{
    QTest::addColumn<QString>("answer");
    QTest::addColumn<int>("firstMin");
    QTest::addColumn<int>("nextMin");

    const QString english = repeated(QStringLiteral("Photosynthesis turns light into sugar. Plants need water,  "
                                                    "carbon dioxide and light. The price was 3.50 today.\n"),
                                     60);
    const QString chinese = repeated(QStringLiteral("光合作用把光能变成化学能。植物需要水和二氧化碳。\t"), 150);
    // The last block is never closed, so the end of the answer is reached inside a block.
    const QString fenced = repeated(QStringLiteral("Here is an example. Run it twice.  \n```python\nprint('a. b')\n```\n"
                                                   "Then look at the result. "),
                                    40)
        + QStringLiteral("```\nunclosed block. with. cuts. ");
    const QString mixed = english.left(1500) + QStringLiteral("```cpp\nint x = 1;\n```") + chinese.left(2000)
        + QStringLiteral("   \n") + english.left(4000);

    for (const auto &[name, text] : {std::pair{"english", english}, std::pair{"chinese", chinese},
                                     std::pair{"fenced", fenced}, std::pair{"mixed", mixed}}) {
        // The small settings force many cuts and bring chunk ends close to fences; the large ones
        // leave much of the text to the flush.
        QTest::addRow("%s, screen settings", name) << text << 3000 << 5000;
        QTest::addRow("%s, small settings", name) << text << 40 << 90;
    }
}

namespace {

// Walks the input along the chunks: between them only dropped fenced blocks
// (fences included) and discarded white space may lie.
bool chunksRebuildInput(const QString &input, const QStringList &chunks, QString *why)
{
    qsizetype pos = 0;
    // Moves `pos` to the start of `next`, or with `atEnd` to the end of the input. It returns
    // false at the first character that is neither white space nor part of a fenced block.
    auto skipDropped = [&](bool atEnd, const QString &next) {
        // The chunk is compared before the fence is looked at, because a flushed chunk may itself
        // begin with a fence and must not be skipped as a dropped block.
        while (pos < input.size() && (atEnd || !QStringView(input).mid(pos).startsWith(next))) {
            if (QStringView(input).mid(pos).startsWith(u"```")) {
                const qsizetype close = input.indexOf(QStringLiteral("```"), pos + 3);
                pos = close < 0 ? input.size() : close + 3;
            } else if (input[pos].isSpace()) {
                ++pos;
            } else {
                return false;
            }
        }
        return true;
    };
    for (int k = 0; k < chunks.size(); ++k) {
        // An empty chunk would match at every position, so it is refused outright.
        if (chunks[k].isEmpty() || !skipDropped(false, chunks[k])) {
            *why = QStringLiteral("chunk %1 not found at %2").arg(k).arg(pos);
            return false;
        }
        pos += chunks[k].size();
    }
    if (!skipDropped(true, QString())) {
        *why = QStringLiteral("text left over at %1").arg(pos);
        return false;
    }
    return true;
}

} // namespace

void TestTtsChunker::piecesGiveTheInputBack()
{
    QFETCH(QString, answer);
    QFETCH(int, firstMin);
    QFETCH(int, nextMin);

    // The fixed seed makes the random pieces the same on each run, so a failure can be repeated.
    QRandomGenerator random(20240611);
    for (const char *mode : {"whole", "code units", "random pieces"}) {
        TtsChunker chunker(firstMin, nextMin, 10);
        QStringList chunks;
        const QByteArray m(mode);
        if (m == "whole") {
            chunks += chunker.addText(answer);
        } else if (m == "code units") {
            for (QChar c : answer)
                chunks += chunker.addText(QString(c));
        } else {
            qsizetype pos = 0;
            while (pos < answer.size()) {
                const qsizetype len = random.bounded(1, 40);
                // Pieces have 1 to 39 units, and mid() shortens the last one. About one call in
                // four forbids cutting, so text piles up and a later call has to catch up.
                chunks += chunker.addText(answer.mid(pos, len), random.bounded(4) != 0);
                pos += len;
            }
        }
        // Only chunks from addText must be free of fences and not blank. What flushComplete adds
        // is the raw remainder and may hold whole blocks.
        const int drained = chunks.size();
        chunks += chunker.flushComplete();
        QVERIFY2(!chunks.isEmpty(), mode);
        for (int k = 0; k < drained; ++k) {
            QVERIFY2(!chunks[k].contains(QStringLiteral("```")), qPrintable(QStringLiteral("%1: chunk %2").arg(mode).arg(k)));
            QVERIFY2(!chunks[k].trimmed().isEmpty(), mode);
        }
        QString why;
        QVERIFY2(chunksRebuildInput(answer, chunks, &why), qPrintable(QString::fromLatin1(mode) + QStringLiteral(": ") + why));
    }
}

// Runs without an application object, as nothing here needs an event loop. The moc include below
// is required because the Q_OBJECT class is defined in a .cpp file.
QTEST_APPLESS_MAIN(TestTtsChunker)
#include "tst_tts_chunker.moc"
