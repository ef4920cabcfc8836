#pragma once

#include <QString>

#include <nlohmann/json.hpp>

#include <optional>

// The outcome of checking a model answer against its schema.
struct ValidationResult {
    bool isValid = false;
    std::optional<QString> error;              // only when not valid
    std::optional<nlohmann::ordered_json> json; // the decoded object, members in the answer's order; only when valid

    static ValidationResult valid(nlohmann::ordered_json object) { return {true, std::nullopt, std::move(object)}; }
    static ValidationResult invalid(const QString &error) { return {false, error, std::nullopt}; }
};

// Checks structured answers against their JSON schemas with
// valijson (draft 7). Each schema is compiled once and kept.
class SchemaValidator {
public:
    SchemaValidator();
    SchemaValidator(const SchemaValidator &) = delete;
    SchemaValidator &operator=(const SchemaValidator &) = delete;

    // The answer's object (AnswerJson::find) is validated.
    // Not valid: "No JSON object found in response.", "JSON decode failed: "
    // and the decoder's error, or the schema errors' messages joined by
    // " | ". A schema that does not compile throws FormatException.
    ValidationResult validateJson(const QString &answerText, const nlohmann::json &schema) const;
};
