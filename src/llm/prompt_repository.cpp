#include "llm/prompt_repository.h"

#include <QCoreApplication>
#include <QDir>

static QString defaultAssetsDir()
{
    const QString fromEnv = qEnvironmentVariable("BRIGHTLORE_ASSETS_DIR");
    if (!fromEnv.isEmpty())
        return fromEnv;
    return QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("assets"));
}

PromptRepository::PromptRepository(AppDatabase &database) : m_database(database)
{
    m_assetsDir = defaultAssetsDir();
}
