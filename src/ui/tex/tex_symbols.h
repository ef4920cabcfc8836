#pragma once

#include "ui/tex/tex_parser.h"

#include <QStringView>

// Command and character tables of the math parser.

struct TexSymbolInfo {
    char32_t ch = 0;
    TexAtom atom = TexAtom::Ord;
    TexFont font = TexFont::MainRegular;
};

struct TexBigOpInfo {
    char32_t ch = 0;
    bool limits = false;  // limits above and below in display style
};

const TexSymbolInfo *texSymbolForCommand(QStringView name);
const TexSymbolInfo *texSymbolForChar(char32_t ch);
const TexBigOpInfo *texBigOperator(QStringView name);
// Named operators (\sin, \lim, ...): whether they take limits in display style.
const bool *texNamedOperator(QStringView name);
// Delimiter character for \left, \right, \big and array fences; 0 = null delimiter ".".
bool texDelimiter(QStringView token, char32_t *out);
// Greek letters: the character and whether it is lower case.
bool texGreek(QStringView name, char32_t *out, bool *lower);
