/*
 * Resolves the command names, typed characters and delimiter tokens of math input. Static tables
 * hold the raw entries. buildCommands folds them and two lists of operator names into one hash
 * keyed by command name, while buildChars makes a second hash keyed by typed character, partly
 * from the same symbol table. Both are built on the first look-up and stay constant afterwards, so
 * texCommand and texSymbolForChar can return pointers into them. texDelimiter has a map of its
 * own, whose keys keep the backslash that command names lack.
 */
#include "ui/tex/tex_symbols.h"

#include <QHash>

namespace {

// In kSymbols `name` is a command without its backslash, in kChars the single character typed.
// `ch` is the resulting code point, which need not be the one typed.
struct SymbolEntry {
    const char *name;
    char32_t ch;
    TexAtom atom;
    TexFont font;
};

// OP stands for TexAtom::Open, not for operators: those get TexAtom::Op, written out in
// buildCommands.
constexpr TexAtom O = TexAtom::Ord, B = TexAtom::Bin, R = TexAtom::Rel, OP = TexAtom::Open,
                  C = TexAtom::Close, P = TexAtom::Punct, I = TexAtom::Inner;
constexpr TexFont M = TexFont::MainRegular, A = TexFont::Ams;

// Order matters where names share a code point, because buildChars keeps the first row it meets.
// U+2223 stands as the relation `mid` before the ordinary `vert` and the fence `lvert`, so a typed
// ∣ becomes a relation. Moving rows can thus change how Unicode input is classed while the
// commands stay the same.
const SymbolEntry kSymbols[] = {
    // binary operators
    {"pm", 0xb1, B, M}, {"mp", 0x2213, B, M}, {"times", 0xd7, B, M}, {"div", 0xf7, B, M},
    {"cdot", 0x22c5, B, M}, {"ast", 0x2217, B, M}, {"star", 0x22c6, B, M}, {"circ", 0x2218, B, M},
    {"bullet", 0x2219, B, M}, {"cap", 0x2229, B, M}, {"cup", 0x222a, B, M}, {"wedge", 0x2227, B, M},
    {"land", 0x2227, B, M}, {"vee", 0x2228, B, M}, {"lor", 0x2228, B, M}, {"oplus", 0x2295, B, M},
    {"ominus", 0x2296, B, M}, {"otimes", 0x2297, B, M}, {"oslash", 0x2298, B, M}, {"odot", 0x2299, B, M},
    {"setminus", 0x2216, B, M}, {"uplus", 0x228e, B, M}, {"sqcap", 0x2293, B, M}, {"sqcup", 0x2294, B, M},
    {"diamond", 0x22c4, B, M}, {"bigtriangleup", 0x25b3, B, M}, {"bigtriangledown", 0x25bd, B, M},
    {"triangleleft", 0x25c3, B, M}, {"triangleright", 0x25b9, B, M}, {"dagger", 0x2020, B, M},
    {"ddagger", 0x2021, B, M}, {"amalg", 0x2a3f, B, M}, {"wr", 0x2240, B, M}, {"bigcirc", 0x25ef, B, M},
    // relations
    {"leq", 0x2264, R, M}, {"le", 0x2264, R, M}, {"geq", 0x2265, R, M}, {"ge", 0x2265, R, M},
    {"ll", 0x226a, R, M}, {"gg", 0x226b, R, M}, {"equiv", 0x2261, R, M}, {"sim", 0x223c, R, M},
    {"simeq", 0x2243, R, M}, {"approx", 0x2248, R, M}, {"cong", 0x2245, R, M}, {"asymp", 0x224d, R, M},
    {"doteq", 0x2250, R, M}, {"propto", 0x221d, R, M}, {"in", 0x2208, R, M}, {"ni", 0x220b, R, M},
    {"owns", 0x220b, R, M}, {"subset", 0x2282, R, M}, {"supset", 0x2283, R, M}, {"subseteq", 0x2286, R, M},
    {"supseteq", 0x2287, R, M}, {"sqsubseteq", 0x2291, R, M}, {"sqsupseteq", 0x2292, R, M},
    {"prec", 0x227a, R, M}, {"succ", 0x227b, R, M}, {"preceq", 0x2aaf, R, M}, {"succeq", 0x2ab0, R, M},
    {"perp", 0x22a5, R, M}, {"vdash", 0x22a2, R, M}, {"dashv", 0x22a3, R, M}, {"models", 0x22a8, R, M},
    {"smile", 0x2323, R, M}, {"frown", 0x2322, R, M}, {"mid", 0x2223, R, M}, {"parallel", 0x2225, R, M},
    {"bowtie", 0x22c8, R, M}, {"leqslant", 0x2a7d, R, A}, {"geqslant", 0x2a7e, R, A},
    {"nleq", 0x2270, R, A}, {"ngeq", 0x2271, R, A}, {"lesssim", 0x2272, R, A}, {"gtrsim", 0x2273, R, A},
    {"nless", 0x226e, R, A}, {"ngtr", 0x226f, R, A}, {"subsetneq", 0x228a, R, A}, {"supsetneq", 0x228b, R, A},
    {"nsubseteq", 0x2288, R, A}, {"nmid", 0x2224, R, A}, {"nparallel", 0x2226, R, A},
    {"triangleq", 0x225c, R, A}, {"approxeq", 0x224a, R, A}, {"therefore", 0x2234, R, A},
    {"because", 0x2235, R, A}, {"backsim", 0x223d, R, A},
    // arrows (relations)
    {"to", 0x2192, R, M}, {"rightarrow", 0x2192, R, M}, {"gets", 0x2190, R, M}, {"leftarrow", 0x2190, R, M},
    {"leftrightarrow", 0x2194, R, M}, {"Rightarrow", 0x21d2, R, M}, {"Leftarrow", 0x21d0, R, M},
    {"Leftrightarrow", 0x21d4, R, M}, {"longrightarrow", 0x27f6, R, M}, {"longleftarrow", 0x27f5, R, M},
    {"longleftrightarrow", 0x27f7, R, M}, {"Longrightarrow", 0x27f9, R, M}, {"Longleftarrow", 0x27f8, R, M},
    {"Longleftrightarrow", 0x27fa, R, M}, {"mapsto", 0x21a6, R, M}, {"longmapsto", 0x27fc, R, M},
    {"uparrow", 0x2191, R, M}, {"downarrow", 0x2193, R, M}, {"updownarrow", 0x2195, R, M},
    {"Uparrow", 0x21d1, R, M}, {"Downarrow", 0x21d3, R, M}, {"Updownarrow", 0x21d5, R, M},
    {"nearrow", 0x2197, R, M}, {"searrow", 0x2198, R, M}, {"swarrow", 0x2199, R, M}, {"nwarrow", 0x2196, R, M},
    {"rightleftharpoons", 0x21cc, R, M}, {"hookrightarrow", 0x21aa, R, M}, {"hookleftarrow", 0x21a9, R, M},
    {"leftharpoonup", 0x21bc, R, M}, {"leftharpoondown", 0x21bd, R, M}, {"rightharpoonup", 0x21c0, R, M},
    {"rightharpoondown", 0x21c1, R, M},
    // ordinary symbols
    {"infty", 0x221e, O, M}, {"partial", 0x2202, O, M}, {"nabla", 0x2207, O, M}, {"forall", 0x2200, O, M},
    {"exists", 0x2203, O, M}, {"nexists", 0x2204, O, A}, {"emptyset", 0x2205, O, M}, {"varnothing", 0x2205, O, A},
    {"neg", 0xac, O, M}, {"lnot", 0xac, O, M}, {"angle", 0x2220, O, M}, {"measuredangle", 0x2221, O, A},
    {"triangle", 0x25b3, O, M}, {"prime", 0x2032, O, M}, {"ell", 0x2113, O, M}, {"hbar", 0x210f, O, M},
    {"Re", 0x211c, O, M}, {"Im", 0x2111, O, M}, {"aleph", 0x2135, O, M}, {"wp", 0x2118, O, M},
    {"top", 0x22a4, O, M}, {"bot", 0x22a5, O, M}, {"flat", 0x266d, O, M}, {"natural", 0x266e, O, M},
    {"sharp", 0x266f, O, M}, {"clubsuit", 0x2663, O, M}, {"diamondsuit", 0x2662, O, M},
    {"heartsuit", 0x2661, O, M}, {"spadesuit", 0x2660, O, M}, {"imath", 0x131, O, M}, {"jmath", 0x237, O, M},
    {"S", 0xa7, O, M}, {"P", 0xb6, O, M}, {"surd", 0x221a, O, M}, {"degree", 0xb0, O, M},
    {"complement", 0x2201, O, A}, {"square", 0x25a1, O, A}, {"Box", 0x25a1, O, A},
    {"blacksquare", 0x25a0, O, A}, {"lozenge", 0x25ca, O, A}, {"checkmark", 0x2713, O, A},
    {"blacktriangle", 0x25b2, O, A}, {"vdots", 0x22ee, O, M}, {"backslash", 0x5c, O, M},
    {"vert", 0x2223, O, M}, {"Vert", 0x2225, O, M}, {"|", 0x2225, O, M},
    {"%", 0x25, O, M}, {"$", 0x24, O, M}, {"#", 0x23, O, M}, {"&", 0x26, O, M}, {"_", 0x5f, O, M},
    // inner
    {"ldots", 0x2026, I, M}, {"dots", 0x2026, I, M}, {"cdots", 0x22ef, I, M}, {"ddots", 0x22f1, I, M},
    {"dotsc", 0x2026, I, M}, {"dotsb", 0x22ef, I, M},
    // fences
    {"{", 0x7b, OP, M}, {"}", 0x7d, C, M}, {"lbrace", 0x7b, OP, M}, {"rbrace", 0x7d, C, M},
    {"langle", 0x27e8, OP, M}, {"rangle", 0x27e9, C, M}, {"lfloor", 0x230a, OP, M}, {"rfloor", 0x230b, C, M},
    {"lceil", 0x2308, OP, M}, {"rceil", 0x2309, C, M}, {"lvert", 0x2223, OP, M}, {"rvert", 0x2223, C, M},
    {"lVert", 0x2225, OP, M}, {"rVert", 0x2225, C, M}, {"lbrack", 0x5b, OP, M}, {"rbrack", 0x5d, C, M},
    // punctuation
    {"colon", 0x3a, P, M}, {"ldotp", 0x2e, P, M}, {"cdotp", 0x22c5, P, M},
    {"lt", 0x3c, R, M}, {"gt", 0x3e, R, M},
};

// A typed character can differ from the command of similar look: `:` is a relation here, `colon`
// is punctuation. `-`, `*` and `|` yield U+2212, U+2217 and U+2223 instead of themselves. Only the
// first byte of the name becomes the key, so each entry must be one ASCII character.
const SymbolEntry kChars[] = {
    {"+", '+', B, M}, {"-", 0x2212, B, M}, {"*", 0x2217, B, M}, {"=", '=', R, M}, {"<", '<', R, M},
    {">", '>', R, M}, {":", ':', R, M}, {",", ',', P, M}, {";", ';', P, M}, {"(", '(', OP, M},
    {"[", '[', OP, M}, {")", ')', C, M}, {"]", ']', C, M}, {"!", '!', C, M}, {"?", '?', C, M},
    {".", '.', O, M}, {"/", '/', O, M}, {"|", 0x2223, O, M}, {"@", '@', O, M}, {"\"", '"', O, M},
};

struct GreekEntry {
    const char *name;
    char32_t ch;
};

// As in TeX, plain `epsilon` and `phi` take the symbol forms U+03F5 and U+03D5, and the var- names
// take the alphabet letters U+03B5 and U+03C6. Capitals that look Latin, such as Alpha, have no
// row, so texCommand returns null for them.
const GreekEntry kGreek[] = {
    {"alpha", 0x3b1}, {"beta", 0x3b2}, {"gamma", 0x3b3}, {"delta", 0x3b4}, {"epsilon", 0x3f5},
    {"varepsilon", 0x3b5}, {"zeta", 0x3b6}, {"eta", 0x3b7}, {"theta", 0x3b8}, {"vartheta", 0x3d1},
    {"iota", 0x3b9}, {"kappa", 0x3ba}, {"lambda", 0x3bb}, {"mu", 0x3bc}, {"nu", 0x3bd}, {"xi", 0x3be},
    {"omicron", 0x3bf}, {"pi", 0x3c0}, {"varpi", 0x3d6}, {"rho", 0x3c1}, {"varrho", 0x3f1}, {"sigma", 0x3c3},
    {"varsigma", 0x3c2}, {"tau", 0x3c4}, {"upsilon", 0x3c5}, {"phi", 0x3d5}, {"varphi", 0x3c6}, {"chi", 0x3c7},
    {"psi", 0x3c8}, {"omega", 0x3c9}, {"Gamma", 0x393}, {"Delta", 0x394}, {"Theta", 0x398}, {"Lambda", 0x39b},
    {"Xi", 0x39e}, {"Pi", 0x3a0}, {"Sigma", 0x3a3}, {"Upsilon", 0x3a5}, {"Phi", 0x3a6}, {"Psi", 0x3a8},
    {"Omega", 0x3a9},
};

struct BigOperatorEntry {
    const char *name;
    char32_t ch;
    bool limits;  // limits above and below in display style
};

// The integrals carry false, which keeps their bounds beside the sign even in display style. These
// rows feed only buildCommands, so a typed ∑ is not found by texSymbolForChar.
const BigOperatorEntry kBigOperators[] = {
    {"sum", 0x2211, true},      {"prod", 0x220f, true},     {"coprod", 0x2210, true},  {"int", 0x222b, false},
    {"iint", 0x222c, false},    {"iiint", 0x222d, false},   {"oint", 0x222e, false},   {"bigcup", 0x22c3, true},
    {"bigcap", 0x22c2, true},   {"bigvee", 0x22c1, true},   {"bigwedge", 0x22c0, true}, {"bigoplus", 0x2a01, true},
    {"bigotimes", 0x2a02, true}, {"bigodot", 0x2a00, true}, {"biguplus", 0x2a04, true}, {"bigsqcup", 0x2a06, true},
};

// Tags each entry with its Kind, which a reader must check first, since the meaning of `flag` and
// the use of `symbol` depend on it.
QHash<QString, TexCommandInfo> buildCommands()
{
    using K = TexCommandInfo::Kind;
    QHash<QString, TexCommandInfo> map;
    // Earlier tables win where a name stands in two.
    auto add = [&map](const char *name, TexCommandInfo info) {
        const QString key = QString::fromLatin1(name);
        // QHash::insert replaces an existing value, so without this test the later table would
        // win.
        if (!map.contains(key))
            map.insert(key, info);
    };
    for (const auto &e : kSymbols)
        add(e.name, {K::Symbol, TexSymbolInfo{e.ch, e.atom, e.font}, false});
    // The case is read off the code point: Omega at 0x3a9 is the highest capital in kGreek and
    // gives false, while alpha at 0x3b1 is the lowest small letter and gives true, as do variants
    // such as 0x3f5.
    for (const auto &e : kGreek)
        add(e.name, {K::Greek, TexSymbolInfo{e.ch, O, M}, e.ch >= 0x3b1});
    for (const auto &e : kBigOperators)
        add(e.name, {K::BigOperator, TexSymbolInfo{e.ch, TexAtom::Op, M}, e.limits});
    // Named operators have no single glyph: their symbol stays at its default with ch == 0, and
    // the name itself must be kept by the caller.
    for (const char *n : {"sin", "cos", "tan", "cot", "sec", "csc", "arcsin", "arccos", "arctan", "sinh", "cosh",
                          "tanh", "coth", "log", "ln", "lg", "exp", "deg", "dim", "ker", "hom", "arg", "sgn"})
        add(n, {K::NamedOperator, {}, false});
    for (const char *n : {"lim", "liminf", "limsup", "max", "min", "sup", "inf", "det", "gcd", "Pr"})
        add(n, {K::NamedOperator, {}, true});
    return map;
}

QHash<char32_t, TexSymbolInfo> buildChars()
{
    // Rows of kSymbols in the ASCII range are skipped below because there they are escaped
    // commands. A bare `{`, `%` or `&` therefore has no entry, and neither do letters and digits;
    // texSymbolForChar returns null for them.
    QHash<char32_t, TexSymbolInfo> map;
    // Unicode input (≤, →, ...) reads like its command.
    for (const auto &e : kSymbols)
        if (e.ch > 0x7f && !map.contains(e.ch))
            map.insert(e.ch, TexSymbolInfo{e.ch, e.atom, e.font});
    // These keys are ASCII and the ones above lie beyond 0x7f, so this insert cannot overwrite a
    // symbol row. The cast keeps a byte from being sign-extended where char is signed.
    for (const auto &e : kChars)
        map.insert(char32_t(static_cast<unsigned char>(e.name[0])), TexSymbolInfo{e.ch, e.atom, e.font});
    // Neither U+2212 nor U+2260 is the code point of a kSymbols row, and kChars only maps the
    // ASCII hyphen to the former, so typed − and ≠ would be unknown without these two entries.
    map.insert(0x2212, TexSymbolInfo{0x2212, B, M});
    map.insert(0x2260, TexSymbolInfo{0x2260, R, M});  // handled as \not= by the parser
    return map;
}

} // namespace

const TexCommandInfo *texCommand(const QString &name)
{
    // Initialised once, even if threads arrive together. As the map is const, no later insertion
    // can move its entries, so the returned pointer stays valid while the program runs; the caller
    // does not own it.
    static const QHash<QString, TexCommandInfo> map = buildCommands();
    auto it = map.constFind(name);
    return it == map.constEnd() ? nullptr : &*it;
}

const TexSymbolInfo *texSymbolForChar(char32_t ch)
{
    static const QHash<char32_t, TexSymbolInfo> map = buildChars();
    auto it = map.constFind(ch);
    return it == map.constEnd() ? nullptr : &*it;
}

// Success is told by the return value, not by *out: "." returns true and stores 0, while an
// unknown token returns false and leaves *out untouched. `out` must point to a variable, as it is
// written without a null check.
bool texDelimiter(const QString &token, char32_t *out)
{
    // Several spellings fold into one code point: `<`, `\langle` and ⟨ all give U+27E8, although
    // `<` outside a delimiter is a relation in kChars. A bare `{` is not a key and fails; only
    // `\{` and `\lbrace` give the brace.
    static const QHash<QString, char32_t> map = {
        {QStringLiteral("("), '('}, {QStringLiteral(")"), ')'}, {QStringLiteral("["), '['},
        {QStringLiteral("]"), ']'}, {QStringLiteral("\\{"), '{'}, {QStringLiteral("\\}"), '}'},
        {QStringLiteral("\\lbrace"), '{'}, {QStringLiteral("\\rbrace"), '}'},
        {QStringLiteral("\\lbrack"), '['}, {QStringLiteral("\\rbrack"), ']'},
        {QStringLiteral("|"), 0x2223}, {QStringLiteral("\\vert"), 0x2223}, {QStringLiteral("\\lvert"), 0x2223},
        {QStringLiteral("\\rvert"), 0x2223}, {QStringLiteral("\\|"), 0x2225}, {QStringLiteral("\\Vert"), 0x2225},
        {QStringLiteral("\\lVert"), 0x2225}, {QStringLiteral("\\rVert"), 0x2225},
        {QStringLiteral("\\langle"), 0x27e8}, {QStringLiteral("\\rangle"), 0x27e9},
        {QStringLiteral("<"), 0x27e8}, {QStringLiteral(">"), 0x27e9},
        {QStringLiteral("\\lfloor"), 0x230a}, {QStringLiteral("\\rfloor"), 0x230b},
        {QStringLiteral("\\lceil"), 0x2308}, {QStringLiteral("\\rceil"), 0x2309},
        {QStringLiteral("/"), '/'}, {QStringLiteral("\\backslash"), '\\'}, {QStringLiteral("."), 0},
        {QStringLiteral("\u27e8"), 0x27e8}, {QStringLiteral("\u27e9"), 0x27e9},
    };
    auto it = map.constFind(token);
    if (it == map.constEnd())
        return false;
    *out = *it;
    return true;
}
