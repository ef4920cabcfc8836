#include "llm/schema_validator.h"

#include "core/errors.h"
#include "llm/answer_json.h"

#include <nlohmann/json.hpp>

// valijson reports a schema it cannot compile by exception only with this set;
// otherwise it aborts the process.
#define VALIJSON_USE_EXCEPTIONS 1
#include <valijson/adapters/nlohmann_json_adapter.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validation_results.hpp>
#include <valijson/validator.hpp>

#include <QStringList>

SchemaValidator::SchemaValidator() = default;

ValidationResult SchemaValidator::validateJson(const QString &answerText, const nlohmann::json &schema) const
{
    AnswerJson::Found found = AnswerJson::find(answerText);
    if (!found.object) {
        if (!found.braces)
            return ValidationResult::invalid(found.error);
        return ValidationResult::invalid(QStringLiteral("JSON decode failed: ") + found.error);
    }
    nlohmann::ordered_json decoded = std::move(*found.object);

    valijson::Schema compiled;
    try {
        valijson::SchemaParser parser(valijson::SchemaParser::kDraft7);
        valijson::adapters::NlohmannJsonAdapter schemaAdapter(schema);
        parser.populateSchema(schemaAdapter, compiled);
    } catch (const std::exception &e) {
        throw FormatException(QStringLiteral("The answer schema cannot be compiled: ") + QString::fromUtf8(e.what()));
    }

    const nlohmann::json target(decoded);
    valijson::Validator validator;
    valijson::ValidationResults results;
    valijson::adapters::NlohmannJsonAdapter targetAdapter(target);
    if (!validator.validate(compiled, targetAdapter, &results)) {
        QStringList messages;
        valijson::ValidationResults::Error error;
        while (results.popError(error))
            messages << QString::fromStdString(error.description);
        return ValidationResult::invalid(messages.join(QStringLiteral(" | ")));
    }
    return ValidationResult::valid(std::move(decoded));
}
