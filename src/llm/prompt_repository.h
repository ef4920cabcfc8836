#pragma once

#include <QHash>
#include <QString>

class AppDatabase;

// Prompt texts per prompt name and scope, and answer schemas per prompt.
class PromptRepository {
public:
    explicit PromptRepository(AppDatabase &database);
    PromptRepository(const PromptRepository &) = delete;
    PromptRepository &operator=(const PromptRepository &) = delete;
    // Assets are delivered beside the program.
    QString assetsDir() const { return m_assetsDir; }

private:
    AppDatabase &m_database;
    QString m_assetsDir;
    QHash<QString, QString> m_promptCache;
    QHash<QString, QString> m_schemaCache;
};
