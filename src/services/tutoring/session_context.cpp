// The turn context: what a tutor turn gathers, the prompt variables and the
// rendering within the history budget.
#include "services/tutoring/session_service.h"

#include "core/errors.h"
#include "db/app_database.h"
#include "db/empty_tutor_answer.h"
#include "llm/answer_json.h"
#include "llm/llm_hash.h"
#include "llm/prompt_repository.h"
#include "services/shell/settings_repository.h"
#include "core/utf8_file.h"
#include "core/worker_thread.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>

using nlohmann::ordered_json;

namespace {
// Carried by the StateError that courseFolder throws, so the lecture reader and the questions
// reader fail with the same words when no folder is stored.
const QString kCourseNotLoaded = QStringLiteral("Course not loaded. Load the folder first.");

// A missing text counts as empty, so callers compare plain strings and need no separate branch for
// nullopt.
QString lower(const std::optional<QString> &text) { return text.value_or(QString()).trimmed().toLower(); }

// Only these four full names pass. A bare "learn" or "review" does not, and gets its _init or
// _cont in _resolveTutorPrompt. _loadStructuredSchema uses the same test before it asks for a
// schema under the name itself.
bool isTutorPromptName(const QString &name)
{
    return name == QLatin1String("learn_init") || name == QLatin1String("learn_cont")
           || name == QLatin1String("review_init") || name == QLatin1String("review_cont");
}

// A tutor row a failed or cancelled turn left behind: no text and nothing of
// an answer. Stored answers always carry raw text.
bool isLeftoverTutorRow(const ChatMessage &message)
{
    // Null and white space count the same, so a row is left over only when content, raw text and
    // JSON are all blank. A row that has JSON but no text is kept.
    const auto blank = [](const std::optional<QString> &t) { return !t || t->trimmed().isEmpty(); };
    return message.content.trimmed().isEmpty() && blank(message.rawContent) && blank(message.parsedJson);
}

// The course folder of a version; fails when none is stored.
QString courseFolder(const CourseVersion &courseVersion)
{
    // A null path and a blank one are the same case. The path comes back trimmed, and whether the
    // folder exists on disk is not checked here.
    const QString folder = courseVersion.sourcePath.value_or(QString()).trimmed();
    if (folder.isEmpty())
        throw StateError(kCourseNotLoaded);
    return folder;
}

// Keys and levels become file and folder names; one that could leave the
// course folder names no file.
bool isPlainName(const QString &name)
{
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..")
           && !name.contains(u'/') && !name.contains(u'\\');
}

// Joins one part at a time, so {"K1", "lecture.txt"} becomes folder/K1/lecture.txt, and makes the
// separators native at the end. QDir::filePath returns an absolute part unchanged, dropping the
// folder before it, which is why callers test keys with isPlainName before they open the result.
QString joinPathParts(const QString &folder, const QStringList &parts)
{
    QString path = folder;
    for (const QString &part : parts)
        path = QDir(path).filePath(part);
    return QDir::toNativeSeparators(path);
}

// False for a folder of that name as well as for a path that does not exist, so callers can go
// straight on to their next candidate.
bool isPlainFile(const QString &path) { return QFileInfo(path).isFile(); }

// A fixed list of one entry. Its type_id is the same "OTHER" that _aggregateErrorBook falls back
// to when an answer names no type, so such groups still point at a listed type.
ordered_json typesJson()
{
    return ordered_json::array({ordered_json{{"type_id", "OTHER"}, {"name", "General"}}});
}

// Used when no evidence is stored, so that the last_evidence variable is an object with zero
// values and not a null or a blank. ordered_json keeps the keys in the order they are set here.
ordered_json emptyLastEvidence()
{
    ordered_json out = ordered_json::object();
    out["a"] = 0;
    out["c"] = 0;
    out["h"] = 0;
    out["t"] = "";
    out["mt"] = ordered_json::array();
    return out;
}
} // namespace

// ---- small builders ---------------------------------------------------------------

QString SessionService::_resolveActionMode(const std::optional<QString> &text)
{
    const QString t = lower(text);
    if (t == QLatin1String("learn") || t == QLatin1String("learn_init") || t == QLatin1String("learn_cont"))
        return QStringLiteral("learn");
    if (t == QLatin1String("review") || t == QLatin1String("review_init") || t == QLatin1String("review_cont"))
        return QStringLiteral("review");
    if (t == QLatin1String("summary") || t == QLatin1String("summarize"))
        return QStringLiteral("summary");
    return t;
}

// No text and text without an object both end as nullopt for the callers, which treat them alike.
std::optional<ordered_json> SessionService::_tryDecodeJsonObject(const std::optional<QString> &text)
{
    if (!text)
        return std::nullopt;
    return AnswerJson::find(*text).object;
}

// Tries the sources from the most to the least processed: the stored JSON, the raw answer, then
// the text shown. A stored JSON that does not parse, or parses to something other than an object,
// does not end the search, it only moves it on to the raw text.
std::optional<ordered_json> SessionService::_extractMessageJson(const ChatMessage &message)
{
    if (message.parsedJson && !message.parsedJson->trimmed().isEmpty()) {
        auto decoded = TutorJson::parse(*message.parsedJson);
        if (decoded && decoded->is_object())
            return decoded;
    }
    if (message.rawContent && !message.rawContent->trimmed().isEmpty()) {
        if (auto object = _tryDecodeJsonObject(message.rawContent))
            return object;
    }
    return _tryDecodeJsonObject(message.content);
}

// Turns the requested name into a prompt name and finds the latest answer of the same mode.
// "learn" becomes learn_init when the stored step is newTurn and learn_cont otherwise, while a
// full name such as "learn_cont" is kept whatever the step. lastAnswerIndex is a position in the
// given vector, so the caller must not add or remove messages before handing it to
// _buildRecentDialogue.
SessionService::TutorPromptResolution SessionService::_resolveTutorPrompt(const std::vector<ChatMessage> &messages,
                                                                           const QString &name,
                                                                           const TutorControlState &control)
{
    TutorPromptResolution resolution;
    const QString given = name.trimmed().toLower();
    const QString mode = _resolveActionMode(given);
    if (isTutorPromptName(given)) {
        resolution.promptName = given;
    } else if (mode == QLatin1String("learn") || mode == QLatin1String("review")) {
        const bool fresh = control.step == TutorTurnStep::newTurn;
        resolution.promptName = mode + (fresh ? QStringLiteral("_init") : QStringLiteral("_cont"));
    } else {
        // Any other name, a summary for one, is passed through without a search, so its turn has
        // no last answer: prev_json becomes "{}" and recent_dialogue stays empty.
        resolution.promptName = given;
        return resolution;
    }
    // Walks from the newest message back. The index is signed because it has to reach -1 to end
    // the loop; with an empty vector it starts there and the body never runs.
    for (qsizetype i = qsizetype(messages.size()) - 1; i >= 0; --i) {
        const ChatMessage &message = messages[size_t(i)];
        if (message.role != QLatin1String("assistant") || _resolveActionMode(message.action) != mode)
            continue;
        // Leftover rows are skipped, not taken as the last answer. Otherwise a failed turn would
        // hide the real answer before it and prev_json would be lost.
        if (isLeftoverTutorRow(message))
            continue;
        // The index is set even if no JSON can be read from the message, so the recent dialogue
        // still starts after this answer while prev_json falls back to "{}".
        resolution.lastAnswerIndex = i;
        resolution.lastAnswerJson = _extractMessageJson(message);
        break;
    }
    return resolution;
}

QString SessionService::_resolveStudentIntent(const QString &input)
{
    const QString text = input.trimmed().toLower();
    if (text.isEmpty())
        return QStringLiteral("AUTO");
    const auto any = [&](std::initializer_list<const char *> words) {
        return std::any_of(words.begin(), words.end(), [&](const char *w) { return text.contains(QLatin1String(w)); });
    };
    if (any({"hint", "help", "don't know", "dont know", "stuck"}))
        return QStringLiteral("HELP_REQUEST");
    // "answer:" counts only at the start of the text, unlike the other phrases, so a remark such
    // as "the answer: is it 4?" is not taken as final.
    if (any({"final answer", "my answer is"}) || text.startsWith(QLatin1String("answer:")))
        return QStringLiteral("FINAL_ANSWER");
    if (any({"too easy", "easy for me", "too simple"}))
        return QStringLiteral("TOO_EASY");
    if (any({"boring", "bored", "not interesting"}))
        return QStringLiteral("BORED");
    return QStringLiteral("PARTIAL_ATTEMPT");
}

// Accepts the three values in any case and turns everything else, empty text included, into
// UNCHANGED, so the prompt sees no other word.
QString SessionService::_normalizeHelpBias(const QString &text)
{
    const QString t = text.trimmed().toUpper();
    if (t == QLatin1String("EASIER") || t == QLatin1String("HARDER") || t == QLatin1String("UNCHANGED"))
        return t;
    return QStringLiteral("UNCHANGED");
}

// Writes one entry per message as "[time] role: content", in the order given and in local time.
// Content with line breaks is not indented or escaped, so an entry can span several lines. No
// messages give an empty string.
QString SessionService::_buildHistory(const std::vector<ChatMessage> &messages)
{
    QString out;
    for (const ChatMessage &m : messages) {
        out += u'[' + m.createdAt.toLocalTime().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"))
               + QStringLiteral("] ") + m.role + QStringLiteral(": ") + m.content + u'\n';
    }
    return out.trimmed();
}

// Covers what came strictly after the last answer. With position 3 in a list of 6, messages 4 and
// 5 are written. No position, or an answer that is the last message, gives an empty text; this
// test also keeps the start iterator within the vector.
QString SessionService::_buildRecentDialogue(const std::vector<ChatMessage> &messages,
                                             std::optional<qsizetype> position)
{
    if (!position || *position + 1 >= qsizetype(messages.size()))
        return {};
    return _buildHistory(std::vector<ChatMessage>(messages.begin() + *position + 1, messages.end()));
}

// Keeps the newest maxMessages entries after the optional review filter; a negative limit means no
// limit. When nothing is left it returns a sentence and not an empty text, so the prompt states
// that there is no history.
QString SessionService::_buildPracticeHistorySummary(const std::vector<ChatMessage> &messages,
                                                     const TutorEvidenceState &evidence, int maxMessages,
                                                     bool reviewOnly)
{
    std::vector<ChatMessage> kept;
    for (const ChatMessage &m : messages)
        if (!reviewOnly || _resolveActionMode(m.action) == QLatin1String("review"))
            kept.push_back(m);
    // Drops from the front, since the vector is taken to run from old to new. With 10 kept
    // messages and a limit of 6, the first 4 go.
    if (maxMessages >= 0 && kept.size() > size_t(maxMessages))
        kept.erase(kept.begin(), kept.end() - maxMessages);
    if (!kept.empty())
        return _buildHistory(kept);
    // The stored evidence can outlive the messages, so a review only summary without messages says
    // that a graded review took place and does not claim there was none.
    if (reviewOnly && evidence.hasNewGradedReviewEvidence())
        return QStringLiteral("A graded review happened recently, but the raw review history is unavailable on this device.");
    return QStringLiteral("No practice history yet.");
}

// Counts the mistakes reported in review answers, grouped by type and tag. Each answer adds at
// most one update, and answers without an object or without a tag are passed over and not counted
// in the total. Groups come back in the order in which they were first seen.
std::vector<SessionService::ErrorBookAggregate> SessionService::_aggregateErrorBook(
    const std::vector<ChatMessage> &messages, qint64 *totalUpdates)
{
    std::vector<ErrorBookAggregate> groups;
    // Holds positions in groups, not pointers, because push_back may move the elements.
    QHash<QString, size_t> index;
    qint64 total = 0;
    for (const ChatMessage &m : messages) {
        if (m.role != QLatin1String("assistant") || _resolveActionMode(m.action) != QLatin1String("review"))
            continue;
        const auto object = _extractMessageJson(m);
        if (!object || !object->contains("error_book_update") || !object->at("error_book_update").is_object())
            continue;
        const ordered_json &update = object->at("error_book_update");
        const QString tag = TutorJson::text(update, "mistake_tag").value_or(QString()).trimmed();
        if (tag.isEmpty())
            continue;
        // The update's own type comes first, then the type of the question in the same answer,
        // then "OTHER". Without the last step, mistakes of no type would form a group with an
        // empty type.
        QString typeId = TutorJson::text(update, "type_id").value_or(QString()).trimmed();
        if (typeId.isEmpty() && object->contains("question") && object->at("question").is_object())
            typeId = TutorJson::text(object->at("question"), "type_id").value_or(QString()).trimmed();
        if (typeId.isEmpty())
            typeId = QStringLiteral("OTHER");
        const QString note = TutorJson::text(update, "mistake_note").value_or(QString()).trimmed();

        // Type and tag together form the key, so the same tag under two types is counted apart.
        const QString key = typeId + QStringLiteral("::") + tag;
        const auto found = index.constFind(key);
        if (found == index.constEnd()) {
            index.insert(key, groups.size());
            groups.push_back({typeId, tag, 1, note});
        } else {
            ErrorBookAggregate &group = groups[*found];
            ++group.count;
            // A later update without a note leaves the earlier note in place, so lastNote is the
            // latest note that says something.
            if (!note.isEmpty())
                group.lastNote = note;
        }
        ++total;
    }
    if (totalUpdates)
        *totalUpdates = total;
    return groups;
}

// Picks the best source at hand: the counts from review messages, then the update in the previous
// answer, then the stored evidence. The progress summary is used only when there is no stored
// evidence. The result is JSON text for the first three and plain text for the last two outcomes,
// so a reader cannot rely on parsing it.
QString SessionService::_buildErrorBookSummary(const TutorEvidenceState &evidence,
                                               const std::vector<ChatMessage> &messages,
                                               const std::optional<ProgressEntry> &progress,
                                               const std::optional<ordered_json> &previousJson)
{
    qint64 total = 0;
    std::vector<ErrorBookAggregate> groups = _aggregateErrorBook(messages, &total);
    if (!groups.empty()) {
        // A stable sort leaves equal counts in the order they were first seen, so the same
        // messages give the same text, and with it the same prompt hash.
        std::stable_sort(groups.begin(), groups.end(),
                         [](const ErrorBookAggregate &a, const ErrorBookAggregate &b) { return a.count > b.count; });
        if (groups.size() > 5)
            groups.resize(5);
        ordered_json top = ordered_json::array();
        for (const ErrorBookAggregate &g : groups) {
            ordered_json item = ordered_json::object();
            item["type_id"] = g.typeId.toStdString();
            item["mistake_tag"] = g.mistakeTag.toStdString();
            item["count"] = g.count;
            item["last_note"] = g.lastNote.toStdString();
            top.push_back(std::move(item));
        }
        ordered_json out = ordered_json::object();
        out["source"] = "review_history";
        // The total includes the groups cut off above. With counts 4, 2, 2, 1, 1 and 1 the list
        // shows five groups with 10 updates in all, while total_updates says 11.
        out["total_updates"] = total;
        out["top_mistakes"] = std::move(top);
        return TutorJson::dump(out);
    }
    if (previousJson && previousJson->contains("error_book_update")) {
        const ordered_json &update = previousJson->at("error_book_update");
        if (update.is_object() && !update.empty())
            return TutorJson::dump(update);
    }
    if (!evidence.lastEvidence) {
        if (progress && progress->summaryText && !progress->summaryText->trimmed().isEmpty())
            return progress->summaryText->trimmed();
        return QStringLiteral("No error book records yet.");
    }
    ordered_json out = ordered_json::object();
    out["source"] = "evidence_state";
    out["last_evidence"] = *evidence.lastEvidence;
    return TutorJson::dump(out);
}

// Accepts easy, medium and hard in any case. Anything else is nullopt and not a default, so each
// caller chooses its own fallback.
std::optional<QString> SessionService::_normalizeLevel(const std::optional<QString> &text)
{
    if (!text)
        return std::nullopt;
    const QString t = text->trimmed().toLower();
    if (t == QLatin1String("easy") || t == QLatin1String("medium") || t == QLatin1String("hard"))
        return t;
    return std::nullopt;
}

// For values taken straight from an answer. The type is tested first because get<std::string>
// throws on a number or null.
std::optional<QString> SessionService::_normalizeLevel(const ordered_json &value)
{
    if (!value.is_string())
        return std::nullopt;
    return _normalizeLevel(std::optional<QString>(QString::fromStdString(value.get<std::string>())));
}

// Turns a stored level such as "medium" into "PASS_MEDIUM", and gives nullopt for a level it does
// not know.
std::optional<QString> SessionService::_questionLevelToMasteryLevel(const std::optional<QString> &level)
{
    const auto normal = _normalizeLevel(level);
    if (!normal)
        return std::nullopt;
    return QStringLiteral("PASS_") + normal->toUpper();
}

// Accepts a hyphen for the underscore and any case, so "pass-easy" becomes "PASS_EASY". Other
// words and values that are not strings give nullopt.
std::optional<QString> SessionService::_normalizeMasteryLevel(const ordered_json &value)
{
    if (!value.is_string())
        return std::nullopt;
    const QString t = QString::fromStdString(value.get<std::string>()).trimmed().toUpper().replace(u'-', u'_');
    if (t == QLatin1String("NOT_PASS") || t == QLatin1String("PASS_EASY") || t == QLatin1String("PASS_MEDIUM")
        || t == QLatin1String("PASS_HARD"))
        return t;
    return std::nullopt;
}

// Stored evidence wins over the previous answer. That answer is read only when no level is stored,
// and a level in it that is not recognised counts as none.
std::optional<QString> SessionService::_masteryBasis(const TutorEvidenceState &evidence,
                                                     const std::optional<ordered_json> &lastAnswerJson)
{
    if (evidence.lastMasteryLevel)
        return evidence.lastMasteryLevel;
    if (lastAnswerJson && lastAnswerJson->contains("mastery_level"))
        return _normalizeMasteryLevel(lastAnswerJson->at("mastery_level"));
    return std::nullopt;
}

// The level stored with the progress wins. Without a valid one, the mastery basis is translated,
// so PASS_MEDIUM gives medium. NOT_PASS and a missing basis both end at easy.
QString SessionService::_currentDifficultyLevel(const std::optional<ProgressEntry> &progress,
                                                const std::optional<QString> &masteryBasis)
{
    if (progress) {
        if (const auto level = _normalizeLevel(progress->questionLevel))
            return *level;
    }
    // Comparing an empty optional with a string is simply false, so no separate test for a missing
    // basis is needed.
    if (masteryBasis == QStringLiteral("PASS_EASY"))
        return QStringLiteral("easy");
    if (masteryBasis == QStringLiteral("PASS_MEDIUM"))
        return QStringLiteral("medium");
    if (masteryBasis == QStringLiteral("PASS_HARD"))
        return QStringLiteral("hard");
    return QStringLiteral("easy");
}

// Uses the same priority as _currentDifficultyLevel, so the two variables agree when the progress
// has a valid level: a stored "hard" gives hard there and PASS_HARD here.
QString SessionService::_currentMasteryLevel(const std::optional<ProgressEntry> &progress,
                                             const std::optional<QString> &masteryBasis)
{
    if (progress) {
        if (const auto level = _questionLevelToMasteryLevel(progress->questionLevel))
            return *level;
    }
    return masteryBasis.value_or(QStringLiteral("NOT_PASS"));
}

// A summary in the progress wins even if it is an empty string, since only its presence is tested;
// the session's summary is used when the progress has none.
QString SessionService::_studentSummaryText(const std::optional<ProgressEntry> &progress,
                                           const std::optional<ChatSession> &session)
{
    if (progress && progress->summaryText)
        return *progress->summaryText;
    if (session && session->summaryText)
        return *session->summaryText;
    return {};
}

QString SessionService::_lastEvidenceText(const TutorEvidenceState &evidence)
{
    return TutorJson::dump(evidence.lastEvidence ? *evidence.lastEvidence : emptyLastEvidence());
}

// ---- course files ---------------------------------------------------------------------

QString SessionService::_loadLectureText(const CourseVersion &courseVersion, const QString &kpKey)
{
    const QString folder = courseFolder(courseVersion);
    // Built before the name is tested because the error text below quotes this path in either
    // case.
    const QString flat = joinPathParts(folder, {kpKey + QStringLiteral("_lecture.txt")});
    if (isPlainName(kpKey)) {
        if (isPlainFile(flat))
            return Utf8File::read(flat);
        const QString nested = joinPathParts(folder, {kpKey, QStringLiteral("lecture.txt")});
        if (isPlainFile(nested))
            return Utf8File::read(nested);
    }
    throw StateError(QStringLiteral("Missing lecture file: ") + flat);
}

// Makes the lecture optional: a missing folder, a missing file and a read error that is a
// std::exception all give an empty text, and the turn goes on without it.
QString SessionService::_loadLectureTextIfPresent(const CourseVersion &courseVersion, const QString &kpKey)
{
    try {
        return _loadLectureText(courseVersion, kpKey);
    } catch (const std::exception &) {
        return {};
    }
}

// For key K1 and level easy, tries K1_easy.txt and then K1/easy/questions.txt. A missing file
// gives an empty text, but a course without a stored folder still throws, because courseFolder
// runs first.
QString SessionService::_loadQuestionsText(const CourseVersion &courseVersion, const QString &kpKey,
                                           const QString &level)
{
    const QString folder = courseFolder(courseVersion);
    if (!isPlainName(kpKey) || !isPlainName(level))
        return {};
    const QString flat = joinPathParts(folder, {kpKey + u'_' + level + QStringLiteral(".txt")});
    if (isPlainFile(flat))
        return Utf8File::read(flat);
    const QString nested = joinPathParts(folder, {kpKey, level, QStringLiteral("questions.txt")});
    if (isPlainFile(nested))
        return Utf8File::read(nested);
    return {};
}

// ---- rendering --------------------------------------------------------------------------

SessionService::RenderResult SessionService::_renderWithHistoryLimit(qint64 maxTokens, const QString &templateText,
                                                                      const PromptVariables &variables)
{
    static const QRegularExpression historyPlaceholder(
        QStringLiteral("\\{\\{\\s*(conversation_history|session_history)\\s*\\}\\}"));
    QString history;
    // The history is taken from conversation_history alone. renderWith then puts one text into
    // both history variables, so a template may use either name.
    for (const auto &[name, value] : variables) {
        if (name == QLatin1String("conversation_history")) {
            history = value.value_or(QString());
            break;
        }
    }
    const auto renderWith = [&](const QString &historyText) {
        PromptVariables vars = variables;
        for (auto &[name, value] : vars)
            if (name == QLatin1String("conversation_history") || name == QLatin1String("session_history"))
                value = historyText;
        return PromptRenderer::render(templateText, vars);
    };

    const QString full = renderWith(history);
    // Nothing is cut when the template has no history placeholder, as that would not shorten the
    // text, or when the limit is zero or negative, which means no limit.
    if (!historyPlaceholder.match(templateText).hasMatch() || maxTokens <= 0 || full.size() <= maxTokens)
        return {full, false};
    // Once the limit is passed the target is 80% of it, not the limit itself. A text of exactly
    // maxTokens is still returned in full above.
    const qint64 budget = qint64(std::floor(double(maxTokens) * 0.8));
    const QString without = renderWith(QString());
    if (without.size() > budget)
        return {without, true};
    // Example with one placeholder: limit 1000, full text 1500, history 900. The budget is 800,
    // the excess 700, and 200 of the history remain. If the excess takes up the whole history, it
    // is left out.
    const qint64 excess = full.size() - budget;
    const qint64 kept = history.size() - excess;
    if (kept <= 0)
        return {without, true};
    // A third of what remains comes from the start and the rest from the end, so recent messages
    // get more room. Of 200 that is 66 and 134; taking the tail as kept minus head leaves no
    // rounding loss. The cut may fall inside a message.
    const qint64 head = kept / 3;
    const QString shortened = history.left(head) + history.right(kept - head);
    return {renderWith(shortened), false};
}

// Both summary names share one schema, stored as "summarize". A prompt outside the known names
// gets none, and the call then goes out without a schema.
std::optional<nlohmann::json> SessionService::_loadStructuredSchema(const QString &promptName)
{
    if (isTutorPromptName(promptName))
        return m_promptRepository.loadSchema(promptName);
    if (promptName == QLatin1String("summary") || promptName == QLatin1String("summarize"))
        return m_promptRepository.loadSchema(QStringLiteral("summarize"));
    return std::nullopt;
}

QString SessionService::_buildTutorDedupeKey(qint64 sessionId, const QString &promptName,
                                             const std::optional<QString> &modelOverride,
                                             const QString &renderedPrompt)
{
    return _tutorDedupeKey(m_settings.load(), sessionId, promptName, modelOverride, renderedPrompt);
}

// Equal keys mean the same session, prompt, server, model and rendered text. A blank override
// counts as none and is replaced by the model from the settings, so naming the default model
// outright gives the same key as leaving it out. It takes the settings as an argument so that it
// can run on a worker without touching the repository.
QString SessionService::_tutorDedupeKey(const AppSetting &settings, qint64 sessionId, const QString &promptName,
                                        const std::optional<QString> &modelOverride, const QString &renderedPrompt)
{
    const QString override = modelOverride.value_or(QString()).trimmed();
    const QString model = override.isEmpty() ? settings.model.trimmed() : override;
    return QString::number(sessionId) + u'|' + promptName + u'|'
           + LlmHash::compute(settings.baseUrl, model, promptName, renderedPrompt);
}

// ---- preparing a turn ---------------------------------------------------------------------

QStringList SessionService::_turnVariableNames()
{
    static const QStringList names{
        "subject", "course_version_id", "kp_key", "kp_title", "kp_description", "conversation_history",
        "session_history", "control_state_json", "evidence_state_json", "evidence_policy",
        "new_graded_review_evidence_available", "student_input", "student_intent", "help_bias",
        "current_difficulty_level", "student_summary", "student_profile", "student_preferences", "lesson_content",
        "types", "error_book_summary", "practice_history_summary", "presented_questions", "recent_dialogue",
        "prev_json", "last_evidence", "current_mastery_level"};
    return names;
}

// Does all the database reading of a turn and builds the texts that depend on it. It uses no
// member object, only the database passed in, so a worker can run it over a connection of its own.
// A missing session is no error: default states apply, the progress is not read, and the student
// stays unset.
SessionService::TurnGathered SessionService::_gatherTurn(AppDatabase &database, const PrepareArgs &args)
{
    TurnGathered g;
    // 1-3: action mode, session row, stored states.
    g.actionMode = _resolveActionMode(args.promptName);
    g.session = database.getSession(args.sessionId);
    const TutorMode defaultMode = g.actionMode == QLatin1String("review") ? TutorMode::review : TutorMode::learn;
    // The default is used both when there is no session and when its stored text gives no valid
    // state. Every mode other than review starts from the learn default.
    g.control = (g.session ? TutorControlState::fromJsonText(g.session->controlStateJson) : std::nullopt)
                    .value_or(TutorControlState::defaultForMode(defaultMode));
    g.evidence = (g.session ? TutorEvidenceState::fromJsonText(g.session->evidenceStateJson) : std::nullopt)
                     .value_or(TutorEvidenceState::defaultState());

    // 4-5: progress and messages.
    if (g.session)
        g.progress = database.getProgress(g.session->studentId, args.courseVersion.id, args.node.kpKey);
    std::vector<ChatMessage> messages = database.getMessagesForSession(args.sessionId);
    // Finds the newest message by id and not by position. This must come before the erase below:
    // that would invalidate the iterator, and lastMessageId has to count empty answers too.
    const auto latest = std::max_element(messages.begin(), messages.end(),
                                         [](const ChatMessage &a, const ChatMessage &b) { return a.id < b.id; });
    if (latest != messages.end()) {
        g.lastMessageId = latest->id;
        g.lastMessageAt = latest->createdAt;
    }
    // Answers that never arrived are no part of the dialogue.
    std::erase_if(messages, isEmptyTutorAnswer);

    // 6-7: intent, help bias and the prompt.
    g.studentInput = args.studentInput.trimmed();
    g.intent = _resolveStudentIntent(g.studentInput);
    g.helpBias = _normalizeHelpBias(args.helpBias);
    // Takes the list after the empty answers are gone. The index found here is used on that same
    // list below, so nothing may change messages in between.
    g.resolution = _resolveTutorPrompt(messages, args.promptName, g.control);

    // 8: texts built from the messages and states.
    g.history = _buildHistory(messages);
    g.recentDialogue = _buildRecentDialogue(messages, g.resolution.lastAnswerIndex);
    g.prevJson = g.resolution.lastAnswerJson ? TutorJson::dump(*g.resolution.lastAnswerJson) : QStringLiteral("{}");
    g.lastEvidence = _lastEvidenceText(g.evidence);
    const auto basis = _masteryBasis(g.evidence, g.resolution.lastAnswerJson);
    g.difficulty = _currentDifficultyLevel(g.progress, basis);
    g.mastery = _currentMasteryLevel(g.progress, basis);
    // The last six messages of any action, as the review filter is off here.
    g.practice = _buildPracticeHistorySummary(messages, g.evidence, 6, false);
    g.errorBook = _buildErrorBookSummary(g.evidence, messages, g.progress, g.resolution.lastAnswerJson);

    // 9: profile texts.
    g.studentId = g.session ? std::optional<qint64>(g.session->studentId) : std::nullopt;
    // The same key later selects the prompt text in loadPrompt, so profile and prompt are looked
    // up for the same course.
    g.courseKey = AppDatabase::_normalizeCourseKey(args.courseVersion.sourcePath);
    g.profile = database.resolveStudentPromptContext(args.courseVersion.teacherId, g.courseKey, g.studentId);
    return g;
}

// Turns the gathered values into the finished request: variables, rendered prompt, schema and
// keys. Like _gatherTurn it uses no member object, so everything the repositories hold comes in as
// an argument. It still reads the lecture and question files from disk.
SessionService::TutorRequestContext SessionService::_finishTurnContext(const TurnGathered &g, const PrepareArgs &args,
                                                                       const QString &templateText,
                                                                       const AppSetting &settings,
                                                                       std::optional<nlohmann::json> schema,
                                                                       bool *historyOmitted)
{
    // 12: the variables, with the lecture and the questions where they apply.
    const QString studentSummary = _studentSummaryText(g.progress, g.session);
    QString lesson;
    // Only the first learn turn carries the lecture; later turns send an empty lesson_content. A
    // lecture that cannot be read does not stop the turn.
    if (g.resolution.promptName == QLatin1String("learn_init"))
        lesson = _loadLectureTextIfPresent(args.courseVersion, args.node.kpKey);
    QString questions;
    if (g.actionMode == QLatin1String("review")) {
        // A level that is missing or not recognised reads the easy questions. _normalizeLevel
        // yields only three words, so the file name is built from one of those.
        const QString level =
            (g.progress ? _normalizeLevel(g.progress->questionLevel) : std::nullopt).value_or(QStringLiteral("easy"));
        questions = _loadQuestionsText(args.courseVersion, args.node.kpKey, level);
    }
    const PromptVariables variables{
        {"subject", args.courseVersion.subject},
        {"course_version_id", QString::number(args.courseVersion.id)},
        {"kp_key", args.node.kpKey},
        {"kp_title", args.node.title},
        {"kp_description", args.node.description},
        {"conversation_history", g.history},
        {"session_history", g.history},
        {"control_state_json", g.control.toJsonText()},
        {"evidence_state_json", g.evidence.toJsonText()},
        {"evidence_policy", g.evidence.policy},
        {"new_graded_review_evidence_available",
         g.evidence.hasNewGradedReviewEvidence() ? QStringLiteral("true") : QStringLiteral("false")},
        {"student_input", g.studentInput},
        {"student_intent", g.intent},
        {"help_bias", g.helpBias},
        {"current_difficulty_level", g.difficulty},
        {"student_summary", studentSummary},
        {"student_profile", g.profile.profileText},
        {"student_preferences", g.profile.preferencesText},
        {"lesson_content", lesson},
        {"types", TutorJson::dump(typesJson())},
        {"error_book_summary", g.errorBook},
        {"practice_history_summary", g.practice},
        {"presented_questions", questions},
        {"recent_dialogue", g.recentDialogue},
        {"prev_json", g.prevJson},
        {"last_evidence", g.lastEvidence},
        {"current_mastery_level", g.mastery},
    };

    // 13: render within the budget.
    const RenderResult rendered = _renderWithHistoryLimit(settings.maxTokens, templateText, variables);
    if (historyOmitted)
        *historyOmitted = rendered.historyOmitted;

    // 14: schema, call context, dedupe key, structured flag.
    TutorRequestContext context;
    context.sessionId = args.sessionId;
    context.courseVersionId = args.courseVersion.id;
    context.kpKey = args.node.kpKey;
    context.actionMode = g.actionMode;
    context.promptName = g.resolution.promptName;
    context.studentIntent = g.intent;
    context.renderedPrompt = rendered.renderedPrompt;
    context.answerSchema = std::move(schema);
    context.callContext.teacherId = args.courseVersion.teacherId;
    context.callContext.studentId = g.studentId;
    context.callContext.courseVersionId = args.courseVersion.id;
    context.callContext.sessionId = args.sessionId;
    context.callContext.kpKey = args.node.kpKey;
    context.callContext.action = g.actionMode;
    // Computed from the rendered text, after any cut of the history, so the key describes what is
    // really sent.
    context.dedupeKey = _tutorDedupeKey(settings, args.sessionId, g.resolution.promptName, args.modelOverride,
                                        rendered.renderedPrompt);
    context.structured = _isStructuredPrompt(g.resolution.promptName);
    context.session = g.session;
    context.lastMessageId = g.lastMessageId;
    context.lastMessageAt = g.lastMessageAt;
    return context;
}

// The path on one thread: gather, load prompt, settings and schema, then finish. The prompt name
// is known only after gathering, because it depends on the stored control state, so the order
// cannot be changed.
SessionService::TutorRequestContext SessionService::_prepareTutorRequestContext(const PrepareArgs &args)
{
    // 1-9: what the database holds, and the texts built from it.
    const TurnGathered gathered = _gatherTurn(m_database, args);
    // 10-11: prompt text and settings.
    const QString templateText = m_promptRepository.loadPrompt(gathered.resolution.promptName, gathered.courseKey,
                                                                gathered.studentId, args.courseVersion.teacherId);
    // Loaded once and passed on, so the history budget and the dedupe key come from the same
    // settings.
    const AppSetting settings = m_settings.load();
    std::optional<nlohmann::json> schema = _loadStructuredSchema(gathered.resolution.promptName);
    // 12-14.
    bool historyOmitted = false;
    TutorRequestContext context =
        _finishTurnContext(gathered, args, templateText, settings, std::move(schema), &historyOmitted);
    // The notice is given only when the history was left out whole, as a shortened one does not
    // set the flag.
    if (historyOmitted && args.onHistoryTrimmed)
        args.onHistoryTrimmed();
    return context;
}

// Same steps and result as _prepareTutorRequestContext, with gathering and rendering on a worker.
// The arguments are taken by value because they must live in the coroutine across its waits, while
// a reference could end before the task resumes.
QCoro::Task<SessionService::TutorRequestContext> SessionService::_prepareTutorRequestContextOffThread(PrepareArgs args)
{
    // The workers get the values only: the callback stays on this thread.
    PrepareArgs values = args;
    values.onHistoryTrimmed = {};
    // 1-9 over a connection of the worker's own; on this one where there is
    // none to be had.
    std::optional<TurnGathered> gathered;
    if (const std::optional<AppDatabase::SharedFile> file = m_database.fileForWorker()) {
        auto gather = [file = *file, values]() -> std::optional<TurnGathered> {
            AppDatabase beside(file);
            // Only opening the connection is guarded. A failure there returns nullopt and leads to
            // gathering on this thread; an error while gathering is not turned into that fallback.
            try {
                beside.connection();
            } catch (const std::exception &) {
                return std::nullopt;
            }
            return _gatherTurn(beside, values);
        };
        QCoro::Task<std::optional<TurnGathered>> gathering = WorkerThread::run(std::move(gather));
        gathered = co_await std::move(gathering);
    }
    if (!gathered)
        gathered = _gatherTurn(m_database, args);
    // 10-11: the prompt's text, the settings and the schema, which this
    // thread's objects hold.
    const QString templateText = m_promptRepository.loadPrompt(gathered->resolution.promptName, gathered->courseKey,
                                                                gathered->studentId, args.courseVersion.teacherId);
    const AppSetting settings = m_settings.load();
    std::optional<nlohmann::json> schema = _loadStructuredSchema(gathered->resolution.promptName);
    // 12-14: the full history is rendered before it is cut to the budget.
    struct Finished {
        TutorRequestContext context;
        bool historyOmitted = false;
    };
    // Each value is captured by copy or move, so the worker shares nothing with this coroutine.
    // The lambda is mutable because it moves the schema out and clears its own gathered values.
    // After this line the moved gathered must not be read again.
    auto finish = [g = std::move(*gathered), values, templateText, settings, schema = std::move(schema)]() mutable {
        Finished out;
        out.context = _finishTurnContext(g, values, templateText, settings, std::move(schema), &out.historyOmitted);
        // The long texts are let go here, not on the event loop.
        g = TurnGathered();
        return out;
    };
    QCoro::Task<Finished> finishing = WorkerThread::run(std::move(finish));
    Finished finished = co_await std::move(finishing);
    if (finished.historyOmitted && args.onHistoryTrimmed)
        args.onHistoryTrimmed();
    co_return std::move(finished.context);
}
