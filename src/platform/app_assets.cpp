/*
 * Maps an asset name to a file below the given folder and decodes it strictly, so a caller gets
 * the whole text or an exception.
 */
#include "platform/app_assets.h"

#include <QDir>
#include <QFile>
#include <QStringDecoder>

namespace AppAssets {

QString readText(const QString &assetsDir, const QString &assetPath)
{
    QString relative = assetPath;
    // "assets/prompts/a.txt" becomes "prompts/a.txt".
    if (relative.startsWith(QLatin1String("assets/")))
        relative = relative.mid(int(qstrlen("assets/")));
    QFile file(QDir(assetsDir).filePath(relative));
    if (!file.open(QIODevice::ReadOnly))
        throw AssetNotFoundException(
            QStringLiteral("Unable to load asset: \"%1\". %2").arg(assetPath, file.errorString()));
    const QByteArray bytes = file.readAll();
    QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
    QString text = decoder.decode(bytes);
    // The decoding runs when its result becomes a QString, so the error flag counts only after
    // that.
    if (decoder.hasError())
        throw FormatException(QStringLiteral("Asset \"%1\" is not valid UTF-8.").arg(assetPath));
    return text;
}

} // namespace AppAssets
