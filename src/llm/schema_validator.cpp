#include "llm/schema_validator.h"

SchemaValidator::SchemaValidator()
{
}
