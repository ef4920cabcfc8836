/*
 * Reads a file's bytes whole and passes them to the decoder, which also takes bytes from elsewhere
 * under a caller's label.
 */
#include "core/utf8_file.h"

#include "core/file_errors.h"

#include <QDir>
#include <QFile>
#include <QStringDecoder>

namespace Utf8File {

QString read(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw FileSystemException(QStringLiteral("Cannot open file, path = '%1' (%2)")
                                      .arg(QDir::toNativeSeparators(path), file.errorString()));
    const QByteArray bytes = file.readAll();
    // readAll() has no failure result: without this check, a read that broke off would pass as a
    // shorter or empty text.
    if (file.error() != QFileDevice::NoError)
        throw FileSystemException(QStringLiteral("Cannot read file, path = '%1' (%2)")
                                      .arg(QDir::toNativeSeparators(path), file.errorString()));
    return decode(bytes, QDir::toNativeSeparators(path));
}

QString decode(const QByteArray &bytes, const QString &source)
{
    // Stateless: a sequence cut off at the end is an error too.
    QStringDecoder decoder(QStringDecoder::Utf8,
                           QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    // The QString type matters: decode() returns a lazy proxy, and converting it here is what sets
    // the error state tested next.
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        throw FormatException(QStringLiteral("Invalid UTF-8 in ") + source);
    return text;
}

} // namespace Utf8File
