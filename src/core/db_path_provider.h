#pragma once

#include <QString>

// Where the database file lives: "brightlore.db" in the user's documents folder.
class DbPathProvider {
public:
    static QString getDatabaseFile();
    // The documents folder, or empty when the platform reports none.
    static QString documentsFolder();
};
