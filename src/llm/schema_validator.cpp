#include "llm/schema_validator.h"

#include "services/errors.h"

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
    const qsizetype first = answerText.indexOf(u'{');
    const qsizetype last = answerText.lastIndexOf(u'}');
    if (first < 0 || last < 0 || last <= first)
        return ValidationResult::invalid(QStringLiteral("No JSON object found in response."));

    nlohmann::ordered_json decoded;
    try {
        decoded = nlohmann::ordered_json::parse(answerText.mid(first, last - first + 1).toStdString());
    } catch (const nlohmann::json::exception &e) {
        return ValidationResult::invalid(QStringLiteral("JSON decode failed: ") + QString::fromUtf8(e.what()));
    }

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
