#pragma once

#include <QHash>
#include <QRawFont>
#include <QRectF>
#include <QString>

#include <array>
#include <optional>

// The KaTeX font files the math renderer draws with, plus one system
// fallback for characters none of them has (CJK inside \text, for example).
enum class TexFont : quint8 {
    MainRegular,
    MainBold,
    MainItalic,
    MainBoldItalic,
    MathItalic,
    MathBoldItalic,
    Ams,
    Caligraphic,
    Fraktur,
    SansSerif,
    Script,
    Typewriter,
    Size1,
    Size2,
    Size3,
    Size4,
    Fallback,
    Count
};

// Glyph metrics in em units (1.0 = the font size), y up.
struct TexGlyph {
    quint32 index = 0;
    qreal advance = 0;
    qreal height = 0;  // ink above the baseline
    qreal depth = 0;   // ink below the baseline
    qreal inkLeft = 0;
    qreal inkRight = 0;
    qreal italic = 0;  // ink that overhangs the advance on the right
};

class TexFonts {
public:
    static TexFonts &instance();

    // Whether every KaTeX face could be loaded; without them nothing renders.
    bool available() const { return m_available; }

    std::optional<TexGlyph> glyph(TexFont font, char32_t ch);
    // A raw font of the face at the given pixel size, for drawing.
    const QRawFont &rawFont(TexFont font, qreal pixelSize);

private:
    TexFonts();
    QRawFont loadFace(TexFont font) const;

    static constexpr qreal kMetricSize = 200.0;
    std::array<QRawFont, size_t(TexFont::Count)> m_metricFonts;
    QHash<quint64, std::optional<TexGlyph>> m_glyphs;
    QHash<quint64, QRawFont> m_sized;
    bool m_available = false;
};
