// The renderer, the template validator, the schema check and the delivered
// prompt and schema assets (Parts 3.124, 3.125).
#include "core/errors.h"
#include "db/app_database.h"
#include "llm/prompt_renderer.h"
#include "llm/prompt_repository.h"
#include "llm/prompt_template_validator.h"
#include "llm/schema_validator.h"
#include "support/test_helpers.h"

#include <QtTest>

using nlohmann::json;

namespace {
// The 27 variables a tutor turn fills, with sample values.
PromptVariables turnVariables()
{
    PromptVariables vars;
    // Starts from the 23 names that templates may use. The four added next are filled by the
    // engine but refused in templates, which makes 27.
    QStringList names = PromptTemplateValidator::allSupportedVariables();
    names << "control_state_json" << "evidence_state_json" << "evidence_policy"
          << "new_graded_review_evidence_available";
    // Each value is the name in angle brackets, such as "<kp_title>". It holds no "{{", so any
    // "{{" left after rendering comes from the template itself.
    for (const QString &name : names)
        vars.emplace_back(name, QStringLiteral("<%1>").arg(name));
    return vars;
}

// What the mastery summary fills plus the eight names it gives
// as empty text.
PromptVariables summaryVariables()
{
    PromptVariables vars;
    // These 19 names plus the eight below make the same 27 as for a tutor turn. Only the values
    // differ: the eight are empty here.
    for (const char *name : {"subject", "course_version_id", "kp_key", "kp_title", "kp_description",
                             "conversation_history", "session_history", "student_intent", "student_summary",
                             "student_profile", "student_preferences", "control_state_json", "evidence_state_json",
                             "evidence_policy", "new_graded_review_evidence_available", "practice_history_summary",
                             "error_book_summary", "last_evidence", "current_mastery_level"})
        vars.emplace_back(QString::fromLatin1(name), QStringLiteral("<%1>").arg(QLatin1String(name)));
    // Giving the names with empty text matters, because the renderer leaves a placeholder as it
    // stands when its name is not in the list at all.
    for (const QString &name : PromptTemplateValidator::variablesUnfilledBySummary())
        vars.emplace_back(name, QString());
    return vars;
}

// An unfinished LEARN turn as a control object. The schema rows insert it through %1, once in an
// answer that learn_init accepts and once in one that summarize refuses.
const char *kControlLearnContinue =
    R"({"version":1,"mode":"LEARN","step":"CONTINUE","turn_finished":false,"help_bias":"UNCHANGED","allowed_actions":[],"recommended_action":null})";
} // namespace

// The tests up to the delivered ones work on small texts written here. The delivered ones open the
// default assets folder, so a failure only there points to a prompt or schema file or to the
// folder setting rather than to the helper classes.
class TestPromptTexts : public QObject {
    Q_OBJECT
private slots:
    void render_data();
    void render();
    void renderEachPlaceholderOnce();
    void requiredVariables_data();
    void requiredVariables();
    void allowedVariables();
    void validate_data();
    void validate();
    void summaryGivesEveryAllowedName();
    void validateJson_data();
    void validateJson();
    void schemaThatDoesNotCompileThrows();
    void deliveredTemplates_data();
    void deliveredTemplates();
    void deliveredSchemas_data();
    void deliveredSchemas();
};

// Each row gives a template, its variables and the exact output. Anything that is not a known name
// inside double braces has to come out unchanged, character for character.
void TestPromptTexts::render_data()
{
    QTest::addColumn<QString>("templateText");
    QTest::addColumn<PromptVariables>("vars");
    QTest::addColumn<QString>("expected");
    const PromptVariables title{{"kp_title", QStringLiteral("Fractions")}};
    QTest::newRow("no blanks") << "A {{kp_title}} B" << title << "A Fractions B";
    QTest::newRow("blanks inside braces") << "A {{  kp_title \t}} B" << title << "A Fractions B";
    // Line breaks count as blanks around a name, on either side and also as a carriage return with
    // a line feed.
    QTest::newRow("line breaks inside braces") << "A {{\n kp_title\r\n}} B" << title << "A Fractions B";
    QTest::newRow("every occurrence") << "{{kp_title}}-{{ kp_title }}" << title << "Fractions-Fractions";
    // Names are matched by exact letter case, so neither spelling is replaced by the value of
    // kp_title.
    QTest::newRow("letter case counts") << "{{KP_TITLE}} {{Kp_title}}" << title << "{{KP_TITLE}} {{Kp_title}}";
    // An unknown placeholder keeps even its inner blanks. It is copied from the template, not
    // rebuilt from its name.
    QTest::newRow("unknown names stay") << "{{ other }} {{kp_title}}" << title << "{{ other }} Fractions";
    QTest::newRow("not a name: hyphen") << "{{kp-title}}" << title << "{{kp-title}}";
    QTest::newRow("not a name: blank inside") << "{{kp title}}" << title << "{{kp title}}";
    // The second placeholder lacks one closing brace. It is left alone instead of being matched
    // across the gap.
    QTest::newRow("single braces stay") << "{kp_title} {{kp_title}" << title << "{kp_title} {{kp_title}";
    // Values go in literally. A regular expression replacement could read "\1" in the value as a
    // reference to a captured group and lose those characters.
    QTest::newRow("dollar and digit") << "x={{v}}" << PromptVariables{{"v", QStringLiteral("$1 and $0 \\1")}}
                                      << "x=$1 and $0 \\1";
    QTest::newRow("backslashes") << "{{v}}" << PromptVariables{{"v", QStringLiteral("C:\\new\\table \\\\")}}
                                 << "C:\\new\\table \\\\";
    // A variable listed without a value is still known, so its placeholder vanishes and "[{{v}}]"
    // becomes "[]".
    QTest::newRow("absent value is empty") << "[{{v}}]" << PromptVariables{{"v", std::nullopt}} << "[]";
    QTest::newRow("empty template") << "" << title << "";
    // The template is walked once and inserted values are not searched again. Replacing one
    // variable after another in list order would turn the student's text into "LECTURE | LECTURE".
    QTest::newRow("value holding a later placeholder stays as is")
        << "{{student_input}} | {{lesson_content}}"
        << PromptVariables{{"student_input", QStringLiteral("{{lesson_content}}")},
                           {"lesson_content", QStringLiteral("LECTURE")}}
        << "{{lesson_content}} | LECTURE";
    // The counterpart with the list order turned round. Replacing b first and then a would give "A
    // A", so the two rows together rule out one pass per variable in either order.
    QTest::newRow("value holding an earlier placeholder stays as is")
        << "{{a}} {{b}}"
        << PromptVariables{{"a", QStringLiteral("A")}, {"b", QStringLiteral("{{ a }}")}} << "A {{ a }}";
    // If student input that quotes a placeholder were expanded, the history would appear a second
    // time inside the student's text.
    QTest::newRow("history inside input is not doubled")
        << "{{session_history}}\n{{student_input}}"
        << PromptVariables{{"session_history", QStringLiteral("H")}, {"student_input", QStringLiteral("{{session_history}}")}}
        << "H\n{{session_history}}";
    // The emoji takes two QChar units. The "!" after the placeholder would be lost or moved if
    // positions were counted in characters instead.
    QTest::newRow("non-ASCII values") << "{{v}}!" << PromptVariables{{"v", QString::fromUtf8("分数 \U0001F600")}}
                                      << QString::fromUtf8("分数 \U0001F600!");
}

void TestPromptTexts::render()
{
    QFETCH(QString, templateText);
    QFETCH(PromptVariables, vars);
    QFETCH(QString, expected);
    QCOMPARE(PromptRenderer::render(templateText, vars), expected);
}

void TestPromptTexts::renderEachPlaceholderOnce()
{
    // A value that itself renders to a placeholder of its own name does not
    // loop, and the first value of a repeated name counts.
    const PromptVariables vars{{"x", QStringLiteral("{{x}}")}, {"x", QStringLiteral("second")}};
    // Both placeholders become the literal text "{{x}}", so the output equals the template. If the
    // later value of x counted, the result would be "secondsecond".
    QCOMPARE(PromptRenderer::render(QStringLiteral("{{x}}{{x}}"), vars), QStringLiteral("{{x}}{{x}}"));
}

// The lists are compared in order as well as by content. The same order comes back at the front of
// allowedVariables().
void TestPromptTexts::requiredVariables_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QStringList>("required");
    QTest::newRow("learn_init") << "learn_init" << QStringList{"kp_title", "kp_description", "lesson_content"};
    QTest::newRow("learn_cont") << "learn_cont"
                                << QStringList{"recent_dialogue", "prev_json", "kp_title", "kp_description",
                                               "lesson_content"};
    QTest::newRow("review_init") << "review_init"
                                 << QStringList{"kp_title", "kp_description", "types", "presented_questions",
                                                "error_book_summary", "practice_history_summary",
                                                "current_mastery_level", "prev_json", "last_evidence",
                                                "student_intent", "current_difficulty_level"};
    QTest::newRow("review_cont") << "review_cont"
                                 << QStringList{"recent_dialogue", "prev_json", "student_intent",
                                                "current_difficulty_level"};
    QTest::newRow("summary") << "summary"
                             << QStringList{"practice_history_summary", "error_book_summary", "last_evidence",
                                            "current_mastery_level"};
    // "summarize" is the name of the schema, not of the prompt, so the validator treats it like
    // any unknown name and requires nothing.
    QTest::newRow("summarize is another name") << "summarize" << QStringList{};
    QTest::newRow("other") << "quiz" << QStringList{};
}

void TestPromptTexts::requiredVariables()
{
    QFETCH(QString, name);
    QFETCH(QStringList, required);
    QCOMPARE(PromptTemplateValidator::requiredVariables(name), required);
}

// Checks the order of the names, not just which ones there are. The three groups hold 8, 10 and 5
// names, 23 together.
void TestPromptTexts::allowedVariables()
{
    const QStringList first{"subject",        "course_version_id", "kp_key",          "kp_title",
                            "kp_description", "student_summary",   "student_profile", "student_preferences"};
    const QStringList second{"lesson_content",        "types",
                             "error_book_summary",    "practice_history_summary",
                             "presented_questions",   "recent_dialogue",
                             "prev_json",             "last_evidence",
                             "current_mastery_level", "current_difficulty_level"};
    const QStringList third{"conversation_history", "session_history", "student_input", "student_intent",
                            "help_bias"};
    // The full list puts the group of five before the group of ten, while the list for learn_init
    // below puts it last.
    QCOMPARE(PromptTemplateValidator::allSupportedVariables(), first + third + second);
    QCOMPARE(PromptTemplateValidator::allowedVariables(QStringLiteral("quiz")), first + third + second);
    // A known name brings its required variables to the front and leaves them out of the groups
    // that follow: 3 required, 6 left of the first group, 9 of the second, then the 5, again 23.
    QCOMPARE(PromptTemplateValidator::allowedVariables(QStringLiteral("learn_init")),
             (QStringList{"kp_title", "kp_description", "lesson_content", "subject", "course_version_id", "kp_key",
                          "student_summary", "student_profile", "student_preferences", "types",
                          "error_book_summary", "practice_history_summary", "presented_questions",
                          "recent_dialogue", "prev_json", "last_evidence", "current_mastery_level",
                          "current_difficulty_level"}
              + third));
    for (const QString &name : PromptRepository::promptNames() + QStringList{"quiz", ""}) {
        const QStringList allowed = PromptTemplateValidator::allowedVariables(name);
        QCOMPARE(allowed.size(), 23);
        // A set drops repeats, so an equal size proves that moving the required names to the front
        // left no second copy behind.
        QCOMPARE(QSet<QString>(allowed.begin(), allowed.end()).size(), 23);
    }
}

// Only names outside the allowed 23 make a template invalid. The third column lists them as
// expected, without braces or blanks.
void TestPromptTexts::validate_data()
{
    QTest::addColumn<QString>("templateText");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QStringList>("unknown");
    QTest::newRow("blanks and none, valid") << "{{ kp_title }} and {{lesson_content}}" << "learn_init" << QStringList{};
    QTest::newRow("one outside the 23")
        << "{{ kp_title }} {{lesson_content}} {{ homework }}" << "learn_init" << QStringList{"homework"};
    // An empty template passes even though learn_init has three required variables, since leaving
    // them out is no error.
    QTest::newRow("empty, learn_init") << "" << "learn_init" << QStringList{};
    QTest::newRow("empty, summary") << "" << "summary" << QStringList{};
    QTest::newRow("empty, other name") << "" << "quiz" << QStringList{};
    QTest::newRow("capitals are unknown") << "{{KP_TITLE}}" << "learn_init" << QStringList{"KP_TITLE"};
    // The engine does fill these two, and the renderer would replace them, but a template may not
    // ask for them. They are reported in the order they appear.
    QTest::newRow("engine-only variable refused")
        << "{{evidence_policy}} {{ control_state_json }}" << "review_cont"
        << QStringList{"evidence_policy", "control_state_json"};
    // Blanks and line breaks do not make a new name, so x is reported once, at the place where it
    // first appears.
    QTest::newRow("unknown three times, once")
        << "{{x}} {{ x }} {{\nx\n}} {{y}}" << "summary" << QStringList{"x", "y"};
    QTest::newRow("required names omitted is valid") << "{{subject}}" << "review_init" << QStringList{};
    QTest::newRow("other names allow all 23")
        << "{{lesson_content}} {{help_bias}} {{subject}}" << "quiz" << QStringList{};
    // Text in braces that does not have the form of a name is not taken for a variable, so it is
    // not reported as unknown. The renderer leaves such text in place.
    QTest::newRow("not a variable at all") << "{{kp-title}} {{kp.title}} {{kp title}}" << "learn_init"
                                           << QStringList{};
}

void TestPromptTexts::validate()
{
    QFETCH(QString, templateText);
    QFETCH(QString, name);
    QFETCH(QStringList, unknown);
    const PromptValidationResult result = PromptTemplateValidator::validate(templateText, name);
    QCOMPARE(result.unknownVariables, unknown);
    // Holds for every row, including those that omit required names. The validator accepts such
    // templates and does not list what they lack.
    QVERIFY(result.missingVariables.isEmpty());
    QCOMPARE(result.isValid(), unknown.isEmpty());
}

void TestPromptTexts::summaryGivesEveryAllowedName()
{
    // Decision: every name the summary may use is given, the eight it has no
    // value for as empty text, so no placeholder reaches the model raw.
    QCOMPARE(PromptTemplateValidator::variablesUnfilledBySummary(),
             (QStringList{"lesson_content", "types", "presented_questions", "recent_dialogue", "prev_json",
                          "current_difficulty_level", "student_input", "help_bias"}));
    // Gathers one placeholder for each name a summary template may use, so a name newly allowed is
    // covered here without changing the test.
    QString everything;
    for (const QString &name : PromptTemplateValidator::allowedVariables(QStringLiteral("summary")))
        everything += QStringLiteral("{{ %1 }}|").arg(name);
    QVERIFY(PromptTemplateValidator::validate(everything, QStringLiteral("summary")).isValid());
    // Fails as soon as an allowed name is missing from summaryVariables(), because its placeholder
    // would then survive. A new allowed name therefore needs a value there or a place in the
    // unfilled list.
    QVERIFY(!PromptRenderer::render(everything, summaryVariables()).contains(QStringLiteral("{{")));
}

// The answer may carry text around its JSON. The object is taken from the first opening brace to
// the last closing one, and the rows cover what happens when that span is missing, broken or at
// odds with the schema.
void TestPromptTexts::validateJson_data()
{
    QTest::addColumn<QString>("answer");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QString>("error"); // prefix of the error when not valid
    QTest::newRow("plain object") << R"({"a": "x", "b": 2})" << true << "";
    // The span starts after "Here you go: " and ends before " Hope it helps.", leaving {"a": "x"}
    // to be parsed.
    QTest::newRow("sentence before and after") << "Here you go: {\"a\": \"x\"} Hope it helps." << true << "";
    QTest::newRow("markdown fence") << "```json\n{\"a\": \"y\"}\n```" << true << "";
    QTest::newRow("no opening brace") << "a: x }" << false << "No JSON object found in response.";
    QTest::newRow("no closing brace") << "{ a: x" << false << "No JSON object found in response.";
    QTest::newRow("no braces") << "" << false << "No JSON object found in response.";
    // Both braces are there, but the closing one comes first. The span would have a negative
    // length, so the answer counts as having no object.
    QTest::newRow("last closing before first opening") << "} then {" << false << "No JSON object found in response.";
    // The braces give a span, so this fails one step later, in the JSON parser, with a different
    // message.
    QTest::newRow("braces around text that is not JSON") << "{not json}" << false << "JSON decode failed: ";
    // For schema violations the expected prefix is empty, which matches any message. The test then
    // asks only that some message is given.
    QTest::newRow("missing required") << R"({"b": 1})" << false << "";
    QTest::newRow("wrong type") << R"({"a": 5})" << false << "";
}

void TestPromptTexts::validateJson()
{
    QFETCH(QString, answer);
    QFETCH(bool, valid);
    QFETCH(QString, error);
    // Only "a" is constrained: it must be there and be text. The key "b" in the first row passes
    // because the schema does not forbid further properties.
    const json schema = json::parse(R"({"type":"object","required":["a"],"properties":{"a":{"type":"string"}}})");
    SchemaValidator validator;
    const ValidationResult r = validator.validateJson(answer, schema);
    QCOMPARE(r.isValid, valid);
    // A result holds either the parsed object or an error, not both, so a caller can rely on json
    // being set whenever isValid is true.
    if (valid) {
        QVERIFY(!r.error);
        QVERIFY(r.json && r.json->is_object());
    } else {
        QVERIFY(!r.json);
        QVERIFY(r.error);
        QVERIFY2(r.error->startsWith(error), qPrintable(*r.error));
        QVERIFY(!r.error->isEmpty());
    }
}

// A broken schema throws, unlike a bad answer, which comes back as an invalid result. A caller can
// thus tell a faulty schema file from a poor reply by the model.
void TestPromptTexts::schemaThatDoesNotCompileThrows()
{
    SchemaValidator validator;
    // In JSON Schema "type" must be a name or a list of names, so a number cannot be compiled. The
    // answers used here are valid JSON, so the check does get as far as the schema.
    const json bad = json::parse(R"({"type": 5})");
    QVERIFY_THROWS_EXCEPTION(FormatException, validator.validateJson(QStringLiteral("{\"a\":1}"), bad));
    // "required" has to be an array of names, and a single text is refused.
    const json badRequired = json::parse(R"({"required": "a"})");
    QVERIFY_THROWS_EXCEPTION(FormatException, validator.validateJson(QStringLiteral("{\"a\":1}"), badRequired));
    // No object in the answer: the schema is not even compiled.
    QVERIFY(!validator.validateJson(QStringLiteral("none"), bad).isValid);
}

// Takes its rows from the repository's own list of names, so a prompt added there is checked
// without a change here.
void TestPromptTexts::deliveredTemplates_data()
{
    QTest::addColumn<QString>("name");
    for (const QString &name : PromptRepository::promptNames())
        QTest::newRow(qPrintable(name)) << name;
}

void TestPromptTexts::deliveredTemplates()
{
    QFETCH(QString, name);
    TempDatabase t;
    // Built without a folder, so it reads the real assets from the default folder. The empty
    // temporary database is there only because the constructor needs one.
    PromptRepository repo(*t.db);
    const QString text = repo.loadBundledSystemPrompt(name);
    // A missing file would not fail the load, because the repository falls back to its built-in
    // text. This check makes sure that the file itself was read.
    QVERIFY(text != *PromptRepository::emergencyPrompt(name));
    QVERIFY(PromptTemplateValidator::validate(text, name).isValid());
    // validate() does not report required names that are missing, so the delivered texts are
    // checked for them separately here.
    const QStringList used = PromptTemplateValidator::variablesOf(text);
    for (const QString &required : PromptTemplateValidator::requiredVariables(name))
        QVERIFY2(used.contains(required), qPrintable(required));
    const QString rendered =
        PromptRenderer::render(text, name == QLatin1String("summary") ? summaryVariables() : turnVariables());
    // Stricter than validate(): a misspelt placeholder such as "{{kp-title}}" is not reported
    // there, but it stays in the rendered text and is caught here.
    QVERIFY2(!rendered.contains(QStringLiteral("{{")), qPrintable(rendered));
    // The check above cannot notice these names, because the summary gives them as empty text and
    // their placeholders disappear. A template using one would render with a hole in it.
    if (name == QLatin1String("summary")) {
        // It uses only what the summary fills.
        for (const QString &unfilled : PromptTemplateValidator::variablesUnfilledBySummary())
            QVERIFY2(!used.contains(unfilled), qPrintable(unfilled));
    }
    // The three phrases are compared literally, so rewording any delivered prompt has to keep them
    // or change these lines too.
    QVERIFY(text.contains(QStringLiteral("JSON object")));
    QVERIFY(text.contains(QStringLiteral("language the student writes in")));
    QVERIFY(text.contains(QStringLiteral("\"control\"")));
}

// Each row has one answer the schema must accept and one it must refuse. The accepted ones often
// use loose spelling, to show how much variation from the model is tolerated.
void TestPromptTexts::deliveredSchemas_data()
{
    QTest::addColumn<QString>("schemaName");
    QTest::addColumn<QString>("accepted");
    QTest::addColumn<QString>("refused");
    // A finished review turn with lower case words, blanks around NEW and mixed case in the
    // actions. It appears in both answers of the review_cont row, so there the refusal has to come
    // from another field.
    const QString finishedReview = R"({"version":1,"mode":"review","step":" NEW ","turn_finished":true,"help_bias":"easier","allowed_actions":["next_question","PAUSE"],"recommended_action":"next_question"})";
    // The two answers differ only in "understanding": null is accepted, but leaving the key out is
    // not.
    QTest::newRow("learn_init") << "learn_init"
                                << QString(R"({"teacher_message":"Hi","understanding":null,"control":%1})")
                                       .arg(kControlLearnContinue)
                                << QString(R"({"teacher_message":"Hi","control":%1})").arg(kControlLearnContinue);
    // The accepted answer has a word in front, lower case modes, "yes" for turn_finished and
    // unknown extra keys. The refused one gives numbers for understanding and mode and has no
    // turn_finished.
    QTest::newRow("learn_cont") << "learn_cont"
                                << QString(R"(Sure. {"teacher_message":"Go on","understanding":"good","control":{"mode":"relearn","step":"continue","help_bias":"unchanged","turn_finished":"yes","extra":1},"more":true})")
                                << QString(R"({"teacher_message":"Hi","understanding":1,"control":{"mode":1,"step":"NEW","help_bias":"UNCHANGED"}})");
    // While the turn is unfinished, null is accepted for grading, error_book_update and evidence.
    // The refused answer has the same nulls but sets turn_finished to true, and its control and
    // mastery_level differ as well.
    QTest::newRow("review_init")
        << "review_init"
        << QString(R"({"teacher_message":"Q1","control":{"version":1,"mode":"REVIEW","step":"CONTINUE","turn_finished":false,"help_bias":"UNCHANGED","allowed_actions":[],"recommended_action":null},"difficulty_level":" Medium ","grading":null,"error_book_update":null,"evidence":null,"mastery_level":"PASS_EASY"})")
        << QString(R"({"teacher_message":"Q1","control":{"mode":"REVIEW","step":"CONTINUE","turn_finished":true,"help_bias":"UNCHANGED"},"difficulty_level":"easy","grading":null,"error_book_update":null,"evidence":null,"mastery_level":null})");
    // The accepted answer pairs a final answer with a grading object. The refused one claims a
    // final answer too but has null for grading and no mastery_level.
    QTest::newRow("review_cont")
        << "review_cont"
        << QString(R"({"teacher_message":"Right","control":%1,"answer_state":" FINAL_ANSWER ","difficulty_action":"up","recommended_level":"HARD","grading":{"is_correct":true,"mistake_summary":"","hint_level":0},"error_book_update":null,"evidence":{"a":1},"mastery_level":"PASS_HARD","next_action":5})")
               .arg(finishedReview)
        << QString(R"({"teacher_message":"Right","control":%1,"answer_state":"FINAL_ANSWER","difficulty_action":"UP","recommended_level":"hard","grading":null,"error_book_update":null,"evidence":null})")
               .arg(finishedReview);
    // Both answers have the same keys. The accepted one holds the finished review control and the
    // loose spelling "pass-medium", the refused one the unfinished LEARN control.
    QTest::newRow("summarize")
        << "summarize"
        << QString(R"({"teacher_message":"Well done","control":%1,"mastery_level":"pass-medium","next_step":"Practise"})")
               .arg(finishedReview)
        << QString(R"({"teacher_message":"Well done","control":%1,"mastery_level":"PASS_MEDIUM","next_step":"x"})")
               .arg(kControlLearnContinue);
}

void TestPromptTexts::deliveredSchemas()
{
    QFETCH(QString, schemaName);
    QFETCH(QString, accepted);
    QFETCH(QString, refused);
    TempDatabase t;
    PromptRepository repo(*t.db);
    const json schema = repo.loadSchema(schemaName);
    SchemaValidator validator;
    // Goes through the same extraction as a real reply, which is why the learn_cont answer may
    // begin with "Sure. " before its object.
    const ValidationResult ok = validator.validateJson(accepted, schema);
    // Prints the validator's own message on failure, which tells which rule of the schema the
    // answer broke. value_or() is needed because error is empty when the answer is valid.
    QVERIFY2(ok.isValid, qPrintable(ok.error.value_or(QString())));
    const ValidationResult bad = validator.validateJson(refused, schema);
    QVERIFY(!bad.isValid);
    // A refusal must also say why, so an invalid result without a message fails here.
    QVERIFY(bad.error && !bad.error->isEmpty());
}

QTEST_GUILESS_MAIN(TestPromptTexts)
#include "tst_prompt_texts.moc"
