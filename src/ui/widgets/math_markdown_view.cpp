#include "ui/widgets/math_markdown_view.h"

#include "ui/tex/tex_renderer.h"

#include <QAbstractTextDocumentLayout>
#include <QCache>
#include <QClipboard>
#include <QCryptographicHash>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickTextDocument>
#include <QSignalBlocker>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextImageFormat>
#include <QUrl>

#include <cmath>
#include <optional>

namespace {

QTextCharFormat charFormat(const MathTextStyle &style)
{
    QTextCharFormat format;
    QFont font;
    if (!style.fontFamilies.isEmpty())
        font.setFamilies(style.fontFamilies);
    font.setPixelSize(std::max(1, int(std::lround(style.fontSize > 0 ? style.fontSize : 14.0))));
    font.setWeight(QFont::Weight(style.fontWeight));
    format.setFont(font, QTextCharFormat::FontPropertiesAll);
    if (style.color.isValid())
        format.setForeground(style.color);
    if (style.fontFamilies.contains(QLatin1String("monospace")))
        format.setFontStyleHint(QFont::Monospace);
    return format;
}

QFont fontOf(const MathTextStyle &style)
{
    return charFormat(style).font();
}

// The text font scaled so that its x-height comes closest to the target.
QFont objectFont(const QFont &textFont, qreal xHeight)
{
    static QHash<QPair<QString, int>, QFont> cache;
    const auto key = qMakePair(textFont.key(), int(std::lround(xHeight * 64)));
    if (auto it = cache.constFind(key); it != cache.constEnd())
        return *it;
    QFont font = textFont;
    const int px = std::max(1, textFont.pixelSize());
    const qreal ratio = std::max<qreal>(0.1, QFontMetricsF(textFont).xHeight() / px);
    const int guess = std::max(1, int(std::lround(xHeight / ratio)));
    qreal bestError = 1e9;
    for (int candidate = std::max(1, guess - 3); candidate <= guess + 3; ++candidate) {
        QFont f = textFont;
        f.setPixelSize(candidate);
        const qreal error = std::abs(QFontMetricsF(f).xHeight() - xHeight);
        if (error < bestError) {
            bestError = error;
            font = f;
        }
    }
    cache.insert(key, font);
    return font;
}

// Answers seen recently keep their spans, so a view built again for a
// message that scrolled back into sight does not tokenize it again.
struct SpanCacheEntry {
    MathTextStyle style;
    QList<InlineSpan> spans;
};

QCache<QString, SpanCacheEntry> &spanCache()
{
    static QCache<QString, SpanCacheEntry> cache(256);
    return cache;
}

qint64 g_tokenizeCount = 0;
qint64 g_tokenizedLength = 0;

} // namespace

MathMarkdownViewController::MathMarkdownViewController(QObject *parent) : QObject(parent) {}

MathMarkdownViewController::~MathMarkdownViewController() = default;

void MathMarkdownViewController::setTextDocument(QQuickTextDocument *document)
{
    if (m_quickDocument == document)
        return;
    m_quickDocument = document;
    m_document = document ? document->textDocument() : nullptr;
    m_spanStarts.clear();
    emit textDocumentChanged();
    if (m_complete)
        writeSpans(0);
}

void MathMarkdownViewController::setDocument(QTextDocument *document)
{
    m_quickDocument = nullptr;
    m_document = document;
    m_spanStarts.clear();
    if (m_complete)
        writeSpans(0);
}

QTextDocument *MathMarkdownViewController::document() const
{
    return m_document;
}

void MathMarkdownViewController::setText(const QString &text)
{
    if (m_text == text)
        return;
    m_text = text;
    emit textChanged();
    if (m_complete)
        rebuild();
}

void MathMarkdownViewController::setFont(const QFont &font)
{
    if (m_font == font)
        return;
    // A new style alone keeps the spans built with the old one.
    m_font = font;
    emit fontChanged();
}

void MathMarkdownViewController::setColor(const QColor &color)
{
    if (m_color == color)
        return;
    m_color = color;
    emit colorChanged();
}

void MathMarkdownViewController::setDevicePixelRatio(qreal ratio)
{
    if (ratio <= 0 || qFuzzyCompare(m_dpr, ratio))
        return;
    m_dpr = ratio;
    emit devicePixelRatioChanged();
}

void MathMarkdownViewController::setAvailableWidth(qreal width)
{
    width = std::max<qreal>(0, width);
    if (qFuzzyCompare(m_availableWidth + 1, width + 1))
        return;
    const qreal old = m_availableWidth;
    m_availableWidth = width;
    emit availableWidthChanged();
    // Only display formulas whose scale changes are written again.
    for (size_t i = 0; i < m_naturalWidths.size() && i < m_spanStarts.size(); ++i) {
        const qreal natural = m_naturalWidths[i];
        if (natural > 0 && displayScale(natural, old) != displayScale(natural, width)) {
            writeSpans(int(i));
            return;
        }
    }
}

qreal MathMarkdownViewController::displayScale(qreal naturalWidth, qreal availableWidth)
{
    if (availableWidth <= 0 || naturalWidth <= availableWidth)
        return 1.0;
    // Whole hundredths, rounded down so the formula fits; a pixel spare for rounding.
    const qreal fit = std::floor((availableWidth - 1) / naturalWidth * 100) / 100;
    return std::max(kMinDisplayScale, fit);
}

void MathMarkdownViewController::componentComplete()
{
    m_complete = true;
    rebuild();
}

MathTextStyle MathMarkdownViewController::baseStyle() const
{
    MathTextStyle style;
    style.fontFamilies = m_font.families();
    if (style.fontFamilies.isEmpty())
        style.fontFamilies = {m_font.family()};
    if (m_font.pixelSize() > 0)
        style.fontSize = m_font.pixelSize();
    else if (m_font.pointSizeF() > 0)
        style.fontSize = m_font.pointSizeF() * 96.0 / 72.0;
    style.fontWeight = m_font.weight();
    style.color = m_color;
    return style;
}

qint64 MathMarkdownViewController::tokenizeCount()
{
    return g_tokenizeCount;
}

qint64 MathMarkdownViewController::tokenizedLength()
{
    return g_tokenizedLength;
}

void MathMarkdownViewController::rebuild()
{
    // A streaming answer grows by appending: the prefix this view cached on the
    // last update will not be shown again, so it must not push finished answers
    // out of the cache.
    if (!m_cachedText.isNull() && m_text.size() > m_cachedText.size() && m_text.startsWith(m_cachedText))
        spanCache().remove(m_cachedText);
    m_cachedText = QString();
    const MathTextStyle base = baseStyle();
    QList<InlineSpan> spans;
    // Spans known to be the same as the ones shown.
    int same = 0;
    if (SpanCacheEntry *hit = spanCache().object(m_text); hit && hit->style == base) {
        spans = hit->spans;
        m_stableText = QString();
        m_stableSpans.clear();
    } else {
        // A text that grew past its stable part tokenizes only the rest.
        const bool grew = !m_stableText.isEmpty() && m_stableStyle == base && m_text.startsWith(m_stableText);
        const qsizetype from = grew ? m_stableText.size() : 0;
        const GrowingInlineSpans rest = buildGrowingInlineSpans(from ? m_text.mid(from) : m_text, base,
                                                                codeStyleFor(base));
        ++g_tokenizeCount;
        g_tokenizedLength += m_text.size() - from;
        if (!grew) {
            m_stableText = QString();
            m_stableSpans.clear();
            m_stableStyle = base;
        }
        spans = m_stableSpans + rest.spans;
        if (grew && m_spans.size() >= m_stableSpans.size())
            same = int(m_stableSpans.size());
        if (rest.cut > 0) {
            m_stableSpans += rest.spans.mid(0, rest.spansBeforeCut);
            m_stableText = m_text.left(from + rest.cut);
        }
        spanCache().insert(m_text, new SpanCacheEntry{base, spans});
        m_cachedText = m_text;
    }
    // Only the spans from the first difference on are written again, so a
    // streaming answer that grows at its end costs little per update.
    int first = same;
    const int common = int(std::min(spans.size(), m_spans.size()));
    while (first < common && spans[first] == m_spans[first])
        ++first;
    const bool unchanged = first == spans.size() && spans.size() == m_spans.size();
    m_spans = std::move(spans);
    ++m_buildCount;
    if (!unchanged || m_spanStarts.empty())
        writeSpans(m_spanStarts.empty() ? 0 : first);
    emit built();
}

void MathMarkdownViewController::writeSpans(int fromSpan)
{
    QTextDocument *doc = m_document;
    if (!doc)
        return;
    if (fromSpan < 0 || size_t(fromSpan) > m_spanStarts.size())
        fromSpan = 0;
    // Any text change makes Qt 6.4's TextEdit mark all its text nodes dirty
    // (its textChanged handler), so a streamed answer was rebuilt and redrawn
    // whole at every update. A change at the end is written with the
    // document's signals held and then told to the TextEdit as the one range
    // it is: only the nodes from that range on are made again.
    QQuickItem *edit = fromSpan > 0 && m_quickDocument ? qobject_cast<QQuickItem *>(m_quickDocument->parent()) : nullptr;
    // The TextEdit is sized to its document by a private slot: where the Qt
    // in use has none by that name, the document's own signals do the work.
    if (edit && (!edit->inherits("QQuickTextEdit") || edit->metaObject()->indexOfSlot("updateSize()") < 0))
        edit = nullptr;
    const int countBefore = doc->characterCount();
    int editStart = 0;
    std::optional<QSignalBlocker> quiet;
    if (edit)
        quiet.emplace(doc);
    QTextCursor cursor(doc);
    cursor.beginEditBlock();
    if (fromSpan == 0) {
        cursor.select(QTextCursor::Document);
        cursor.removeSelectedText();
        cursor.setBlockFormat(QTextBlockFormat());
        cursor.setCharFormat(charFormat(baseStyle()));
        m_spanStarts.clear();
        m_naturalWidths.clear();
    } else {
        // Spans appended after the last old one start at the end of the text.
        const int start = size_t(fromSpan) < m_spanStarts.size() ? m_spanStarts[size_t(fromSpan)]
                                                                  : doc->characterCount() - 1;
        editStart = start;
        cursor.setPosition(start);
        cursor.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
        cursor.removeSelectedText();
        m_spanStarts.resize(size_t(fromSpan));
        m_naturalWidths.resize(size_t(fromSpan));
    }
    // Formulas no longer shown drop their images from the document.
    QHash<QString, std::shared_ptr<const TexRendering>> keep;
    if (fromSpan > 0)
        keep = m_images;
    for (int i = fromSpan; i < m_spans.size(); ++i) {
        const InlineSpan &span = m_spans[i];
        m_spanStarts.push_back(cursor.position());
        m_naturalWidths.push_back(0);
        if (span.kind == InlineSpan::Kind::text) {
            // Each new line starts a plain block.
            const QTextCharFormat format = charFormat(span.style);
            const QStringList lines = span.text.split(QLatin1Char('\n'));
            for (int l = 0; l < lines.size(); ++l) {
                if (l > 0)
                    cursor.insertBlock(QTextBlockFormat(), format);
                if (!lines[l].isEmpty())
                    cursor.insertText(lines[l], format);
            }
            continue;
        }
        const qreal textPx = span.style.fontSize > 0 ? span.style.fontSize : 14.0;
        const QColor color = span.style.color.isValid() ? span.style.color : QColor(Qt::black);
        const TexStyleMode mode = span.displayMode ? TexStyleMode::Display : TexStyleMode::Text;
        qreal mathPx = textPx * kMathScale;
        auto rendering = TexRenderer::render(span.text, mode, mathPx, color, m_dpr);
        if (!rendering->ok) {
            cursor.insertText(span.rawText, charFormat(span.style));
            continue;
        }
        if (span.displayMode) {
            // A display formula wider than the line is drawn smaller, down to
            // 70 %; one wider still keeps that size and the view scrolls.
            m_naturalWidths.back() = rendering->width;
            const qreal scale = displayScale(rendering->width, m_availableWidth);
            if (scale < 1.0) {
                mathPx *= scale;
                rendering = TexRenderer::render(span.text, mode, mathPx, color, m_dpr);
            }
        }
        // A middle-aligned object is drawn centred in its line, and the line
        // takes from it half its height plus and minus half the x-height of
        // the object's font. Giving every formula image the text's own
        // ascent-descent difference above its baseline, and the object a font
        // whose x-height is twice that, puts the formula's baseline on the
        // text baseline whatever else shares the line.
        const QFont textFont = fontOf(span.style);
        const QFontMetricsF textMetrics(textFont);
        const qreal k = textMetrics.ascent() - textMetrics.descent();
        const QFont font = objectFont(textFont, 2 * k);
        const qreal a = rendering->ascent, d = rendering->descent;
        const qreal imageAscent = std::max(a, d + k);
        const qreal imageDescent = imageAscent - k;
        const qreal padTop = imageAscent - a;
        const qreal padBottom = imageDescent - d;
        const int padTopDev = int(std::lround(padTop * m_dpr));
        const int padBottomDev = int(std::lround(padBottom * m_dpr));
        // Named by content, so an image name never comes to mean another picture.
        const QByteArray key = QStringLiteral("%1|%2|%3|%4|%5|%6|%7")
                                   .arg(span.displayMode ? 1 : 0)
                                   .arg(mathPx)
                                   .arg(color.rgba())
                                   .arg(m_dpr)
                                   .arg(padTopDev)
                                   .arg(padBottomDev)
                                   .arg(span.text)
                                   .toUtf8();
        const QString name = QStringLiteral("texmath:")
            + QString::fromLatin1(QCryptographicHash::hash(key, QCryptographicHash::Sha1).toHex());
        if (!keep.contains(name)) {
            QImage image = rendering->image;
            if (padTopDev > 0 || padBottomDev > 0) {
                QImage padded(image.width(), image.height() + padTopDev + padBottomDev,
                              QImage::Format_ARGB32_Premultiplied);
                padded.fill(Qt::transparent);
                padded.setDevicePixelRatio(m_dpr);
                for (int y = 0; y < image.height(); ++y)
                    memcpy(padded.scanLine(y + padTopDev), image.constScanLine(y), size_t(image.bytesPerLine()));
                image = padded;
            }
            doc->addResource(QTextDocument::ImageResource, QUrl(name), image);
            keep.insert(name, rendering);
        }
        const QImage stored = doc->resource(QTextDocument::ImageResource, QUrl(name)).value<QImage>();
        QTextImageFormat format;
        format.setName(name);
        format.setWidth(stored.width() / m_dpr);
        format.setHeight(stored.height() / m_dpr);
        format.setFont(font);
        format.setVerticalAlignment(QTextCharFormat::AlignMiddle);
        format.setProperty(kRawTexProperty, span.rawText);
        cursor.insertImage(format);
    }
    cursor.endEditBlock();
    m_images = keep;
    if (edit) {
        quiet.reset();
        emit doc->contentsChange(editStart, countBefore - 1 - editStart, doc->characterCount() - 1 - editStart);
        // Its height follows the document only through the handler skipped above.
        if (!QMetaObject::invokeMethod(edit, "updateSize", Qt::DirectConnection))
            emit doc->contentsChanged();
    }
}

QString MathMarkdownViewController::sourceText(int start, int end) const
{
    QTextDocument *doc = m_document;
    if (!doc)
        return {};
    if (start > end)
        std::swap(start, end);
    start = std::max(0, start);
    end = std::min(end, doc->characterCount() - 1);
    QString out;
    QTextCursor cursor(doc);
    for (int pos = start; pos < end; ++pos) {
        const QChar c = doc->characterAt(pos);
        if (c == QChar::ObjectReplacementCharacter) {
            cursor.setPosition(pos + 1);
            const QVariant raw = cursor.charFormat().property(kRawTexProperty);
            if (raw.isValid()) {
                out += raw.toString();
                continue;
            }
        }
        if (c == QChar::ParagraphSeparator || c == QChar::LineSeparator)
            out += QLatin1Char('\n');
        else
            out += c;
    }
    return out;
}

void MathMarkdownViewController::copyRange(int start, int end) const
{
    if (QClipboard *clipboard = QGuiApplication::clipboard())
        clipboard->setText(sourceText(start, end));
}
