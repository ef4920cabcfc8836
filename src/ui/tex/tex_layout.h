#pragma once

#include "ui/tex/tex_parser.h"

#include <vector>

// Laid-out math: boxes in em units of the base size, y growing downwards
// from the baseline (so a raised item has a negative y).

struct TexItem {
    enum class Kind : quint8 { Glyph, Rule, Line };
    Kind kind = Kind::Glyph;
    TexFont font = TexFont::MainRegular;
    bool clipped = false;   // glyph: only the part between x + w and x + h is drawn
    QRgb color = 0;         // 0: the formula's colour
    quint32 glyph = 0;
    char32_t ch = 0;        // the character a glyph shows, for inspection
    qreal x = 0, y = 0;     // glyph: pen position on its baseline; rule: top-left; line: start
    qreal scale = 1;        // glyph size relative to the base size; line: its thickness
    qreal w = 0, h = 0;     // rule size; line: the offset from start to end; clipped glyph: the clip
};

struct TexBox {
    qreal width = 0;
    qreal height = 0;  // above the baseline
    qreal depth = 0;   // below the baseline
    qreal italic = 0;  // italic correction of a lone symbol
    std::vector<TexItem> items;

    // Places another box with its baseline origin at (dx, dy) inside this one.
    void place(const TexBox &other, qreal dx, qreal dy);
};

enum class TexStyleMode { Display, Text };

// Parses and lays out a formula; throws TexParseError on unsupported TeX.
TexBox layoutTex(const QString &source, TexStyleMode mode);
TexBox layoutTexList(const TexList &list, TexStyleMode mode);
