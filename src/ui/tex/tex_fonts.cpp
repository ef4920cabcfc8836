/*
 * Loads sixteen KaTeX faces and a system fallback once at 200 px, then serves glyph metrics in em
 * and raw fonts in a wanted pixel size. The constructor fills m_metricFonts through loadFace();
 * glyph() measures on those fonts, and rawFont() copies one and resizes the copy. Both keep their
 * answers in hashes that are not emptied here, so a repeated question costs one lookup.
 */
#include "ui/tex/tex_fonts.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFont>
#include <QFontDatabase>
#include <QStandardPaths>

#include <cmath>

namespace {

const char *faceFile(TexFont font)
{
    switch (font) {
    case TexFont::MainRegular: return "KaTeX_Main-Regular.ttf";
    case TexFont::MainBold: return "KaTeX_Main-Bold.ttf";
    case TexFont::MainItalic: return "KaTeX_Main-Italic.ttf";
    case TexFont::MainBoldItalic: return "KaTeX_Main-BoldItalic.ttf";
    case TexFont::MathItalic: return "KaTeX_Math-Italic.ttf";
    case TexFont::MathBoldItalic: return "KaTeX_Math-BoldItalic.ttf";
    case TexFont::Ams: return "KaTeX_AMS-Regular.ttf";
    case TexFont::Caligraphic: return "KaTeX_Caligraphic-Regular.ttf";
    case TexFont::Fraktur: return "KaTeX_Fraktur-Regular.ttf";
    case TexFont::SansSerif: return "KaTeX_SansSerif-Regular.ttf";
    case TexFont::Script: return "KaTeX_Script-Regular.ttf";
    case TexFont::Typewriter: return "KaTeX_Typewriter-Regular.ttf";
    case TexFont::Size1: return "KaTeX_Size1-Regular.ttf";
    case TexFont::Size2: return "KaTeX_Size2-Regular.ttf";
    case TexFont::Size3: return "KaTeX_Size3-Regular.ttf";
    case TexFont::Size4: return "KaTeX_Size4-Regular.ttf";
    case TexFont::Fallback:
    case TexFont::Count: break;
    }
    return nullptr;
}

// The order is the priority, because loadFace() takes the first folder that gives a valid font. A
// folder from the environment therefore wins over the installed ones.
QStringList fontFolders()
{
    QStringList dirs;
    const QByteArray env = qgetenv("BRIGHTLORE_KATEX_DIR");
    if (!env.isEmpty())
        dirs << QString::fromLocal8Bit(env);
    // Delivered beside the program on platforms without the Debian package.
    dirs << QCoreApplication::applicationDirPath() + QStringLiteral("/fonts/katex");
    dirs << QStringLiteral("/usr/share/fonts/truetype/katex");
    dirs << QStringLiteral("/usr/share/fonts/katex");
    return dirs;
}

// The face sits above bit 32 and the code point below it, so two different pairs cannot share a
// key.
quint64 glyphKey(TexFont font, char32_t ch)
{
    return (quint64(font) << 32) | quint64(ch);
}

} // namespace

TexFonts &TexFonts::instance()
{
    static TexFonts fonts;
    return fonts;
}

TexFonts::TexFonts()
{
    m_available = true;
    for (int i = 0; i < int(TexFont::Count); ++i) {
        m_metricFonts[i] = loadFace(TexFont(i));
        // A missing fallback leaves m_available true: formulas without such characters can still
        // be set.
        if (TexFont(i) != TexFont::Fallback && !m_metricFonts[i].isValid())
            m_available = false;
    }
}

QRawFont TexFonts::loadFace(TexFont font) const
{
    if (font == TexFont::Fallback) {
        QFont f;
        f.setFamilies({QStringLiteral("Noto Sans CJK SC"), QStringLiteral("Microsoft YaHei UI"),
                       QStringLiteral("Microsoft YaHei"), QStringLiteral("Source Han Sans SC"),
                       QStringLiteral("sans-serif")});
        f.setPixelSize(int(kMetricSize));
        return QRawFont::fromFont(f, QFontDatabase::SimplifiedChinese);
    }
    const QString name = QString::fromLatin1(faceFile(font));
    for (const QString &dir : fontFolders()) {
        const QString path = dir + QLatin1Char('/') + name;
        if (QFile::exists(path)) {
            QRawFont raw(path, kMetricSize);
            // A file that exists but does not load is passed over, and the next folder gets its
            // chance.
            if (raw.isValid())
                return raw;
        }
    }
    return {};
}

std::optional<TexGlyph> TexFonts::glyph(TexFont font, char32_t ch)
{
    const quint64 key = glyphKey(font, ch);
    auto it = m_glyphs.constFind(key);
    if (it != m_glyphs.constEnd())
        return *it;

    std::optional<TexGlyph> result;
    const QRawFont &raw = m_metricFonts[size_t(font)];
    if (raw.isValid() && raw.supportsCharacter(uint(ch))) {
        const QString s = QString::fromUcs4(&ch, 1);
        const QList<quint32> indexes = raw.glyphIndexesForString(s);
        // Index 0 is the font's missing-glyph box, so it counts as no glyph.
        if (indexes.size() == 1 && indexes.front() != 0) {
            const quint32 index = indexes.front();
            const QList<QPointF> adv = raw.advancesForGlyphIndexes(indexes);
            const QRectF ink = raw.boundingRect(index);
            TexGlyph g;
            g.index = index;
            g.advance = adv.front().x() / kMetricSize;
            // Qt's rectangle has y down, so ink above the baseline has a negative top: -140 at 200
            // px gives a height of 0.7. The depth turns negative for a glyph that floats wholly
            // above the baseline.
            g.height = ink.isEmpty() ? 0 : -ink.top() / kMetricSize;
            g.depth = ink.isEmpty() ? 0 : ink.bottom() / kMetricSize;
            g.inkLeft = ink.isEmpty() ? 0 : ink.left() / kMetricSize;
            g.inkRight = ink.isEmpty() ? g.advance : ink.right() / kMetricSize;
            g.italic = std::max<qreal>(0, g.inkRight - g.advance);
            result = g;
        }
    }
    // Misses are stored too, as an empty optional, so an unsupported character is looked up in the
    // font once.
    m_glyphs.insert(key, result);
    return result;
}

const QRawFont &TexFonts::rawFont(TexFont font, qreal pixelSize)
{
    // Sizes are kept to 1/64 px so repeated renders share one font engine.
    const qint64 fixed = qint64(std::lround(pixelSize * 64));
    // The rounded size is in the key and in the font: 13.337 px becomes 854 / 64 = 13.34375 px for
    // both.
    const quint64 key = (quint64(font) << 40) | quint64(fixed);
    auto it = m_sized.find(key);
    if (it != m_sized.end())
        return *it;
    QRawFont raw = m_metricFonts[size_t(font)];
    if (raw.isValid())
        raw.setPixelSize(fixed / 64.0);
    // The reference points into the hash, and a later insertion may move the entry. Use it before
    // asking for another size.
    return *m_sized.insert(key, raw);
}
