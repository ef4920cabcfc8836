#pragma once

#include <QString>
#include <QStringList>

#include <vector>

class AppDatabase;

// One step of the upgrade from an older schema version: it runs when the
// stored version `from` satisfies minFrom <= from < belowVersion.
struct SchemaUpgradeStep {
    enum class Action { AddColumns, CreateTable, RemoteUserUniqueness };
    int minFrom;
    int belowVersion;
    Action action;
    QString table;
    QStringList columns; // AddColumns: in the order they are added

    bool appliesTo(int from) const { return from >= minFrom && from < belowVersion; }
};

// The upgrade steps in the order they run.
const std::vector<SchemaUpgradeStep> &schemaUpgradeSteps();

// Runs every step that applies to `from`. The caller holds a transaction, so a
// failing step leaves the file as it was and the next start can try again.
void runSchemaUpgrade(AppDatabase &db, int from, int to);

// The statement that makes a remote user id name at most one local user.
QString remoteUserIndexStatement();
