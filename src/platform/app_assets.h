#pragma once

#include "core/errors.h"

#include <QString>

// An application asset that does not exist or cannot be read.
class AssetNotFoundException : public AppException {
public:
    using AppException::AppException;
};

// Text files delivered with the application beside the program (the folder
// "assets", see PromptRepository::assetsDir).
namespace AppAssets {

// Reads the asset at `assetPath` ("assets/prompts/learn_init.prompt.txt")
// below `assetsDir` (the folder that holds the "assets" content) as strict
// UTF-8. A missing or unreadable file throws AssetNotFoundException whose
// message is: Unable to load asset: "<assetPath>". ...; malformed UTF-8
// throws FormatException.
QString readText(const QString &assetsDir, const QString &assetPath);

} // namespace AppAssets
