#pragma once

#include <QColor>
#include <QString>

#include <optional>

// How the skill tree shows one knowledge point's stored progress.

// A whole percent from 0 to 100: lit counts as complete, a reached question
// level overrides the stored percent, anything else is the percent clamped.
int resolveProgressDisplayPercent(bool lit, qint64 litPercent, const std::optional<QString> &questionLevel);

// Light grey at 0 to light green at 1, channel by channel; the fraction is
// clamped first.
QColor resolveProgressDisplayColor(double fraction);
