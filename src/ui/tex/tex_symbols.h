#pragma once

#include "ui/tex/tex_parser.h"

#include <QStringView>

// Command and character tables of the math parser.

struct TexSymbolInfo {
    char32_t ch = 0;
    TexAtom atom = TexAtom::Ord;
    TexFont font = TexFont::MainRegular;
};

// What a command name of the symbol tables stands for; every command the parser
// reads is looked up here first, so the tables share one look-up.
struct TexCommandInfo {
    enum class Kind : quint8 { Symbol, Greek, BigOperator, NamedOperator };
    Kind kind = Kind::Symbol;
    TexSymbolInfo symbol;  // Symbol: all of it; Greek and BigOperator: the character
    bool flag = false;     // Greek: lower case; operators: limits above and below in display style
};

const TexCommandInfo *texCommand(const QString &name);
const TexSymbolInfo *texSymbolForChar(char32_t ch);
// Delimiter character for \left, \right, \big and array fences; 0 = null delimiter ".".
bool texDelimiter(const QString &token, char32_t *out);
