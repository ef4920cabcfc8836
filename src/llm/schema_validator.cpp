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

#include <algorithm>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace {
// Compiling a schema took most of a check's time (about 45 of 50 µs for a
// tutor's answer). There are a handful of schemas, each compiled once; a
// compiled schema is only read while answers are checked against it, from
// any thread.
constexpr std::size_t kKeptSchemas = 32;

std::shared_ptr<const valijson::Schema> compiledSchema(const nlohmann::json &schema)
{
    static std::mutex mutex;
    // Found by comparing the schemas' values, which stops at the first
    // difference and needs no text of them.
    static std::vector<std::pair<nlohmann::json, std::shared_ptr<const valijson::Schema>>> compiled;
    auto same = [&schema](const auto &entry) { return entry.first == schema; };
    {
        const std::lock_guard lock(mutex);
        if (const auto found = std::find_if(compiled.begin(), compiled.end(), same); found != compiled.end())
            return found->second;
    }
    auto made = std::make_shared<valijson::Schema>();
    try {
        valijson::SchemaParser parser(valijson::SchemaParser::kDraft7);
        valijson::adapters::NlohmannJsonAdapter schemaAdapter(schema);
        parser.populateSchema(schemaAdapter, *made);
    } catch (const std::exception &e) {
        throw FormatException(QStringLiteral("The answer schema cannot be compiled: ") + QString::fromUtf8(e.what()));
    }
    const std::lock_guard lock(mutex);
    if (compiled.size() >= kKeptSchemas)
        compiled.clear();
    compiled.emplace_back(schema, made);
    return made;
}
} // namespace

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

    const std::shared_ptr<const valijson::Schema> compiled = compiledSchema(schema);

    const nlohmann::json target(decoded);
    valijson::Validator validator;
    valijson::ValidationResults results;
    valijson::adapters::NlohmannJsonAdapter targetAdapter(target);
    if (!validator.validate(*compiled, targetAdapter, &results)) {
        QStringList messages;
        valijson::ValidationResults::Error error;
        while (results.popError(error))
            messages << QString::fromStdString(error.description);
        return ValidationResult::invalid(messages.join(QStringLiteral(" | ")));
    }
    return ValidationResult::valid(std::move(decoded));
}
