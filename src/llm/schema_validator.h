#pragma once

#include <QHash>
#include <QString>


// Checks structured answers against their JSON schemas.
class SchemaValidator {
public:
    SchemaValidator();
    SchemaValidator(const SchemaValidator &) = delete;
    SchemaValidator &operator=(const SchemaValidator &) = delete;

};
