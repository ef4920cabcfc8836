#include "db/app_database.h"

// Upgrades a database file from an earlier schema version. Versions above
// the current one are used as they are: no step applies to them.
void runSchemaUpgrade(AppDatabase &db, int from, int to)
{
    Q_UNUSED(db);
    if (from >= to)
        return;
    throw StateError(QStringLiteral("Cannot upgrade the database from schema version %1.").arg(from));
}
