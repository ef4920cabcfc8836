#pragma once

#include <QString>

// SQL run on the program's database file through a connection of the
// test's own, as a test plants a trigger or a row behind the program's back.
// The connection never moves the log into the file (no checkpoint, also not
// when it closes): the program takes any other writer's change to its file
// for a copy put over it, and stops writing.
// Returns SQLite's error text, empty when the statements ran.
QString execBesideTheProgram(const QString &databasePath, const QString &sql);
