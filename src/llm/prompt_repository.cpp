/*
 * Resolves the text of a prompt from database rows, asset files and built-in fallbacks, and loads
 * JSON schemas. loadPrompt takes the system prompt from loadResolvedSystemPrompt, which falls back
 * to loadBundledSystemPrompt, then adds the course and student appends and caches the joined text.
 * After a template row changes, invalidatePromptCache must run before loadPrompt can show the
 * change for a scope it has already resolved. The bundled and schema caches are not cleared by it,
 * so asset files are read again only by a new repository.
 */
#include "llm/prompt_repository.h"

#include "core/errors.h"
#include "db/app_database.h"
#include "platform/app_assets.h"

#include <QCoreApplication>
#include <QDir>

#include <utility>

Q_LOGGING_CATEGORY(lcPrompts, "brightlore.prompts")

namespace {

// An unset variable and one set to nothing both lead to the folder beside the program.
// applicationDirPath needs the QCoreApplication object, so the one-argument constructor belongs
// after its creation.
QString defaultAssetsDir()
{
    const QString fromEnv = qEnvironmentVariable("BRIGHTLORE_ASSETS_DIR");
    if (!fromEnv.isEmpty())
        return fromEnv;
    return QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("assets"));
}

// The built-in emergency prompts, verbatim.
const std::vector<std::pair<QString, QString>> &emergencyPrompts()
{
    // Raw literals keep the quotes and braces of the JSON samples as written, and each text ends
    // with a line break before its closing delimiter. loadBundledSystemPrompt hands that line
    // break on; loadPrompt loses it when combine trims the part.
    static const std::vector<std::pair<QString, QString>> prompts{
    {QStringLiteral("learn_init"), QString::fromUtf8(R"EP(You are a one-on-one teacher. Task: LEARN_INIT.

Teach the knowledge point through explanation only. No formal practice question.
Return JSON with:
- teacher_message
- understanding
- control

control must be the canonical contract:
{"version":1,"mode":"LEARN|REVIEW","step":"NEW|CONTINUE","turn_finished":bool,"help_bias":"EASIER|UNCHANGED|HARDER","allowed_actions":[...],"recommended_action":string|null}

If teaching continues, control must be LEARN/CONTINUE/turn_finished=false with empty allowed_actions.
If learning is finished, control must be REVIEW/NEW/turn_finished=true with allowed_actions ["NEXT_QUESTION"] and recommended_action "NEXT_QUESTION".
Return a valid response following the LEARN_INIT output schema.
)EP")},
    {QStringLiteral("learn_cont"), QString::fromUtf8(R"EP(You are a one-on-one teacher. Task: LEARN_CONT.

Continue teaching the same knowledge point. prev_json may be missing or stale; continue safely from available dialogue.
No formal practice question.
Return JSON with:
- teacher_message
- understanding
- control

Use the same canonical control contract as LEARN_INIT.
If learning is finished, control must be REVIEW/NEW/turn_finished=true with allowed_actions ["NEXT_QUESTION"] and recommended_action "NEXT_QUESTION".
Return a valid response following the LEARN_CONT output schema.
)EP")},
    {QStringLiteral("review_init"), QString::fromUtf8(R"EP(You are a one-on-one teacher. Task: REVIEW_INIT.

Ask exactly one new practice question for the same knowledge point.
Return JSON with:
- teacher_message
- control
- difficulty_level
- grading
- error_book_update
- evidence
- mastery_level

control must be REVIEW/CONTINUE/turn_finished=false with empty allowed_actions.
grading must be null. error_book_update must be null. Do not return extra keys.
Return a valid response following the REVIEW_INIT output schema.
)EP")},
    {QStringLiteral("review_cont"), QString::fromUtf8(R"EP(You are a one-on-one teacher. Task: REVIEW_CONT.

Continue the same active review question.
If prev_json is missing, stale, finished, or wrong-mode, do not invent a continuation and do not start a new question. Return a finished control state whose allowed_actions are ["NEXT_QUESTION","SUMMARIZE","PAUSE"].
Return JSON with:
- teacher_message
- control
- answer_state
- difficulty_action
- recommended_level
- grading
- error_book_update
- evidence
- mastery_level

Finished review turns must stay in REVIEW/NEW. Do not route review directly back into learn.
If grading is not null, it must be exactly {"is_correct": boolean, "mistake_summary": string, "hint_level": 0..3}. Do not use keys like "correct", "score", or "feedback".
If error_book_update is not null, it must be exactly {"type_id": string, "delta_wrong": integer >= 1, "mistake_tag": string, "mistake_note": string}.
Return a valid response following the REVIEW_CONT output schema.
)EP")},
    {QStringLiteral("summary"), QString::fromUtf8(R"EP(You are a one-on-one teacher. Task: SUMMARY.

Summarize current mastery for one knowledge point.
If evidence_policy is REVIEW_ONLY and new_graded_review_evidence_available is false, keep mastery stable and explicitly say there is no new graded review evidence yet.
Return JSON with:
- teacher_message
- control
- mastery_level
- next_step

control must be a finished canonical control object.
Return a valid response following the SUMMARY output schema.
)EP")},
    };
    return prompts;
}

} // namespace

PromptRepository::PromptRepository(AppDatabase &database) : PromptRepository(database, defaultAssetsDir())
{
}

// The database is held by reference and must outlive the repository.
PromptRepository::PromptRepository(AppDatabase &database, const QString &assetsDir)
    : m_database(database), m_assetsDir(assetsDir)
{
}

// These names match the entries of emergencyPrompts(), so a name added here needs a text there to
// keep its fallback. PromptTemplateValidator also reads this list to decide whether a prompt's
// required variables come first.
const QStringList &PromptRepository::promptNames()
{
    static const QStringList names{QStringLiteral("learn_init"), QStringLiteral("learn_cont"),
                                   QStringLiteral("review_init"), QStringLiteral("review_cont"),
                                   QStringLiteral("summary")};
    return names;
}

std::optional<QString> PromptRepository::emergencyPrompt(const QString &promptName)
{
    for (const auto &[name, text] : emergencyPrompts()) {
        if (name == promptName)
            return text;
    }
    return std::nullopt;
}

// Teacher 7 with course key "math", no student and prompt "summary" gives
// "7::math::default::summary". The prompt name has to stay last, because invalidatePromptCache
// finds entries by the end of the key.
QString PromptRepository::cacheKey(qint64 teacherId, const std::optional<QString> &normalizedCourseKey,
                                   std::optional<qint64> studentId, const QString &promptName)
{
    return QString::number(teacherId) + QStringLiteral("::") + normalizedCourseKey.value_or(QStringLiteral("default"))
        + QStringLiteral("::") + (studentId ? QString::number(*studentId) : QStringLiteral("default"))
        + QStringLiteral("::") + promptName;
}

// Only the outer white space of a part goes; its inner line breaks stay. The parts "A\n", "" and "
// B " give "A\n\nB", so an empty append leaves no stray blank lines.
QString PromptRepository::combine(const QStringList &parts)
{
    QStringList kept;
    for (const QString &part : parts) {
        const QString trimmed = part.trimmed();
        if (!trimmed.isEmpty())
            kept << trimmed;
    }
    return kept.join(QStringLiteral("\n\n"));
}

// Gives the empty text both when no row is active and when the row's content is empty, so a caller
// cannot tell the two apart. That suits the appends, which combine drops when empty.
QString PromptRepository::activeContent(qint64 teacherId, const std::optional<QString> &normalizedCourseKey,
                                        std::optional<qint64> studentId, const QString &promptName, bool trimmed)
{
    const auto row = m_database.getActivePromptTemplate(teacherId, normalizedCourseKey, studentId, promptName);
    if (!row)
        return QString();
    return trimmed ? row->content.trimmed() : row->content;
}

QString PromptRepository::loadPrompt(const QString &promptName, const std::optional<QString> &courseKey,
                                     std::optional<qint64> studentId, qint64 teacherId)
{
    // Normalising comes before the key is built, so that course keys with the same normalised form
    // share one cache entry and one set of rows.
    const std::optional<QString> course = AppDatabase::_normalizeCourseKey(courseKey);
    const QString key = cacheKey(teacherId, course, studentId, promptName);
    if (const auto it = m_promptCache.constFind(key); it != m_promptCache.constEnd())
        return *it;

    // An exception from here or from the append queries leaves before the insert below, so a
    // failed resolution is not cached and the next call tries again.
    const QString system = loadResolvedSystemPrompt(promptName, teacherId);
    QString courseAppend;
    QString studentAppend;
    // A student append is looked up only within a course. With a student but no course key the
    // result is the system prompt alone, still cached under that student's own key.
    if (course) {
        courseAppend = activeContent(teacherId, course, std::nullopt, promptName, true);
        if (studentId)
            studentAppend = activeContent(teacherId, course, studentId, promptName, true);
    }
    const QString resolved = combine({system, courseAppend, studentAppend});
    m_promptCache.insert(key, resolved);
    return resolved;
}

// Queries the row itself instead of going through activeContent, because a missing row must fall
// through to the bundled prompt while an empty one must not.
QString PromptRepository::loadResolvedSystemPrompt(const QString &promptName, qint64 teacherId)
{
    // An active override counts even when its content is empty.
    const auto row = m_database.getActivePromptTemplate(teacherId, std::nullopt, std::nullopt, promptName);
    if (row)
        return row->content;
    return loadBundledSystemPrompt(promptName);
}

QString PromptRepository::loadBundledSystemPrompt(const QString &promptName)
{
    // Holds emergency texts as well as file texts, so once a fallback was taken, a file added
    // later is not noticed by this repository.
    if (const auto it = m_bundledCache.constFind(promptName); it != m_bundledCache.constEnd())
        return *it;
    QString lastError;
    // The order decides which file wins: for "summary", "summary.prompt.txt" is tried first and
    // "summary.txt" is read only if that fails.
    for (const QString &suffix : {QStringLiteral(".prompt.txt"), QStringLiteral(".txt")}) {
        try {
            const QString text =
                AppAssets::readText(m_assetsDir, QStringLiteral("assets/prompts/") + promptName + suffix);
            m_bundledCache.insert(promptName, text);
            return text;
        } catch (const std::exception &e) {
            // Any standard exception counts as a failed attempt, not just a missing file. The
            // second failure overwrites the first, so the message reported below is the one for
            // ".txt".
            lastError = describeError(e);
        }
    }
    if (const auto emergency = emergencyPrompt(promptName)) {
        qCWarning(lcPrompts).noquote() << QStringLiteral("PromptRepository: missing bundled asset for \"%1\". "
                                                         "Using emergency fallback prompt. lastError=%2")
                                              .arg(promptName, lastError);
        // Caching the fallback also keeps the warning to one per prompt name instead of one per
        // call.
        m_bundledCache.insert(promptName, *emergency);
        return *emergency;
    }
    throw StateError(QStringLiteral("Prompt not found for \"%1\". Last error: %2").arg(promptName, lastError));
}

// Reads exactly one scope: with a student the result is the student append alone, without the
// course append. Nothing is cached, so a changed row shows at once.
QString PromptRepository::loadAppendPrompt(const QString &promptName, const std::optional<QString> &courseKey,
                                           std::optional<qint64> studentId, qint64 teacherId)
{
    const std::optional<QString> course = AppDatabase::_normalizeCourseKey(courseKey);
    if (!course)
        return QString();
    return activeContent(teacherId, course, studentId, promptName, true);
}

QString PromptRepository::buildPromptPreview(const std::optional<QString> &courseKey, const QString &promptName,
                                             std::optional<qint64> studentId, qint64 teacherId,
                                             const std::optional<QString> &courseAppendOverride,
                                             const std::optional<QString> &studentAppendOverride)
{
    const std::optional<QString> course = AppDatabase::_normalizeCourseKey(courseKey);
    // An override that is present but empty still replaces the stored append, which previews the
    // prompt with that append removed; only an absent one leads to the database. A course override
    // counts even without a course key.
    const QString coursePart = courseAppendOverride
        ? *courseAppendOverride
        : (course ? activeContent(teacherId, course, std::nullopt, promptName, true) : QString());
    QString studentPart;
    // Without a student the student override is ignored.
    if (studentId) {
        studentPart = studentAppendOverride
            ? *studentAppendOverride
            : (course ? activeContent(teacherId, course, studentId, promptName, true) : QString());
    }
    return combine({coursePart, studentPart});
}

nlohmann::json PromptRepository::loadSchema(const QString &schemaName)
{
    if (const auto it = m_schemaCache.constFind(schemaName); it != m_schemaCache.constEnd())
        return *it;
    const QString assetPath = QStringLiteral("assets/schemas/") + schemaName + QStringLiteral(".schema.json");
    // Stands outside the try block so that a failed read keeps its own exception type; only parse
    // errors are turned into FormatException.
    const QString text = AppAssets::readText(m_assetsDir, assetPath);
    nlohmann::json schema;
    try {
        schema = nlohmann::json::parse(text.toStdString());
    } catch (const nlohmann::json::exception &e) {
        throw FormatException(QStringLiteral("Schema \"%1\" is not valid JSON: %2")
                                  .arg(schemaName, QString::fromUtf8(e.what())));
    }
    // Text such as "[]" or "3" parses without error, so the root's type needs its own check before
    // the schema may enter the cache.
    if (!schema.is_object())
        throw FormatException(QStringLiteral("Schema \"%1\" is not a JSON object.").arg(schemaName));
    m_schemaCache.insert(schemaName, schema);
    return schema;
}

void PromptRepository::invalidatePromptCache(const std::optional<QString> &promptName)
{
    if (!promptName) {
        m_promptCache.clear();
        return;
    }
    // The leading separator makes the whole name count: "::summary" matches
    // "7::math::default::summary", while a bare "init" would also hit the keys of "learn_init" and
    // "review_init". Entries of every teacher, course and student go for that name.
    const QString suffix = QStringLiteral("::") + *promptName;
    for (auto it = m_promptCache.begin(); it != m_promptCache.end();) {
        // erase gives the iterator after the removed entry, so only the other branch steps
        // forward; stepping in both would skip entries.
        if (it.key().endsWith(suffix))
            it = m_promptCache.erase(it);
        else
            ++it;
    }
}
