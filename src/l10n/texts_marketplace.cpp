#include "l10n/app_localizations.h"

// The marketplace page and its course download.
const std::vector<TextEntry> &marketplaceTexts()
{
    static const std::vector<TextEntry> texts{
        {"marketplaceBundleNotUploaded", "Bundle: Not uploaded yet.", "课程包：尚未上传。"},
        {"marketplaceNotLoggedIn", "Not logged in.", "未登录。"},
        {"marketplaceDownloadFailed", "Download failed: %1", "下载失败：%1"},
        {"marketplaceCourseDownloaded", "Course downloaded.", "课程已下载。"},
    };
    return texts;
}
