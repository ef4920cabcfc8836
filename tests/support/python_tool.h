#pragma once

#include <QString>
#include <QStringList>

// Runs tests/support/envelope_tool.py with python3 and gives its standard
// output. A failed run (no python3, no cryptography package, an error of the
// tool) leaves its reason in *error, which the caller fails on.
QString runEnvelopeTool(const QStringList &arguments, QString *error);
