/*
 * Turns stored skill progress into a percent and a colour for display, with two pure functions
 * that share no state.
 */
#include "ui/pages/skilltree/progress_display.h"

#include <algorithm>
#include <cmath>

int resolveProgressDisplayPercent(bool lit, qint64 litPercent, const std::optional<QString> &questionLevel)
{
    if (lit)
        return 100;
    if (questionLevel) {
        // Trimmed and lower-cased first, so " Medium " gives 66; an unknown level falls through to
        // the clamped percent.
        const QString level = questionLevel->trimmed().toLower();
        if (level == QLatin1String("hard"))
            return 100;
        if (level == QLatin1String("medium"))
            return 66;
        if (level == QLatin1String("easy"))
            return 33;
    }
    return int(std::clamp<qint64>(litPercent, 0, 100));
}

QColor resolveProgressDisplayColor(double fraction)
{
    static const QColor grey300(0xE0, 0xE0, 0xE0);
    static const QColor green300(0x81, 0xC7, 0x84);
    // NaN is no progress.
    const double t = std::isnan(fraction) ? 0.0 : std::clamp(fraction, 0.0, 1.0);
    // Rounded to the nearest integer: at 0.5, red is 224 + (129 - 224) * 0.5 = 176.5, which
    // becomes 177.
    const auto channel = [t](int from, int to) { return int(std::lround(from + (to - from) * t)); };
    return QColor(channel(grey300.red(), green300.red()), channel(grey300.green(), green300.green()),
                  channel(grey300.blue(), green300.blue()), channel(grey300.alpha(), green300.alpha()));
}
