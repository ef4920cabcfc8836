#include "l10n/app_localizations.h"

// Texts of the settings page and the log pages it opens.
const std::vector<TextEntry> &settingsTexts()
{
    static const std::vector<TextEntry> texts{
        {"settingsTitle", "Settings", "设置"},
    };
    return texts;
}
