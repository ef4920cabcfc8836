#include "l10n/app_localizations.h"

// Texts of the start-up screens, the welcome page and the pending page.
const std::vector<TextEntry> &shellTexts()
{
    static const std::vector<TextEntry> texts{
        {"appTitle", "Brightlore", "晓光学伴"},
    };
    return texts;
}
