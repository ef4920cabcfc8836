/*
 * Loads a course outline from a folder into the database in two steps, preview and apply.
 * previewCourseLoad parses and checks the outline, compares it with the stored version and returns
 * either a refusal or the data the second step needs; it only reads from the database.
 * applyCourseLoad replaces the nodes and edges and updates the version in one transaction, and
 * depending on the mode it merges the progress, wipes it or leaves it alone. Node ids are the
 * thread through all of this: progress and sessions are tied to a node by its id.
 */
#include "services/tutoring/course_service.h"

#include "db/app_database.h"
#include "core/utf8_file.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>

namespace {
const QString kContentsFile = QStringLiteral("contents.txt");
const QString kContextFile = QStringLiteral("context.txt");

QString joinCoursePath(const QString &folder, const QString &name)
{
    return QDir::toNativeSeparators(QDir(folder).filePath(name));
}

bool isRegularFile(const QString &path) { return QFileInfo(path).isFile(); }

QString quotedText(const QString &text) { return u'"' + text + u'"'; }

// Leaves out placeholders, the nodes for parent ids that no line declares. The order is that of
// parsed.nodes, and applyCourseLoad numbers the stored nodes by it.
std::vector<SkillNodePtr> knowledgePoints(const SkillTreeParseResult &parsed)
{
    std::vector<SkillNodePtr> out;
    for (const SkillNodePtr &node : parsed.nodes)
        if (!node->isPlaceholder)
            out.push_back(node);
    return out;
}

// Must use the same filter as knowledgePoints: that one decides which nodes are stored, this one
// which progress and sessions may stay.
QSet<QString> knowledgePointKeys(const SkillTreeParseResult &parsed)
{
    QSet<QString> out;
    for (const SkillNodePtr &node : parsed.nodes)
        if (!node->isPlaceholder)
            out.insert(node->id);
    return out;
}
} // namespace

CourseService::CourseService(AppDatabase &database) : m_database(database)
{
}

// ---- parts -------------------------------------------------------------------

const QRegularExpression &CourseService::_idPattern()
{
    return SkillTreeParser::linePattern();
}

QString CourseService::_normalizeFolderPath(const QString &path)
{
    // Absolute: the stored path is the course key and the root of its
    // bundle's entry names, whatever folder the process runs in.
    const QString clean = QDir::cleanPath(QDir::fromNativeSeparators(path));
    // An empty path is returned as it is, because QDir would take it for the working folder. The
    // preview then refuses it as not found.
    if (clean.isEmpty())
        return clean;
    // From the working folder /srv, "courses/a/../b/" becomes "/srv/courses/b", written with the
    // platform's separators.
    return QDir::toNativeSeparators(QDir::cleanPath(QDir(clean).absolutePath()));
}

// Gathers all problems so that they can be shown together; only an outline that is too large
// returns at once. An empty list means the outline may be loaded.
QStringList CourseService::_validateContents(const QString &folder, const QString &contentsText,
                                             const QString &contentsFileName, const SkillTreeParseResult &parsed)
{
    // Nothing more is read of an outline that would not fit its memory bound.
    if (parsed.tooLarge)
        return {contentsFileName + QStringLiteral(": too large to read as an outline.")};
    QStringList messages;
    if (parsed.nodes.isEmpty())
        messages << contentsFileName + QStringLiteral(": no nodes found.");
    for (const QString &line : parsed.tooDeepLines)
        messages << contentsFileName + QStringLiteral(": id nested too deeply (more than %1 levels) in line ")
                        .arg(SkillTreeParser::kMaxIdParts)
                 + quotedText(line.left(60) + QStringLiteral("…")) + u'.';
    for (const QString &line : parsed.tooLongLines)
        messages << contentsFileName + QStringLiteral(": id longer than %1 characters in line ")
                        .arg(SkillTreeParser::kMaxIdChars)
                 + quotedText(line.left(60) + QStringLiteral("…")) + u'.';

    // The hash has no order of its own, so this list keeps the ids in order of first appearance.
    // An id that stands on three lines is reported once.
    QStringList idOrder;
    QHash<QString, int> lineCount;
    for (const QString &line : SkillTreeParser::trimmedLines(contentsText)) {
        const QRegularExpressionMatch m = _idPattern().match(line);
        if (!m.hasMatch()) {
            messages << contentsFileName + QStringLiteral(": invalid line ") + quotedText(line) + u'.';
            continue;
        }
        const QString id = m.captured(1);
        // Has to be asked before the increment, because operator[] inserts the missing id.
        if (!lineCount.contains(id))
            idOrder << id;
        ++lineCount[id];
    }
    for (const QString &id : idOrder)
        if (lineCount.value(id) > 1)
            messages << contentsFileName + QStringLiteral(": duplicate id ") + quotedText(id) + u'.';

    for (const SkillNodePtr &node : parsed.nodes)
        if (node->isPlaceholder)
            messages << contentsFileName + QStringLiteral(": missing parent id ") + quotedText(node->id) + u'.';

    for (const SkillNodePtr &node : knowledgePoints(parsed)) {
        // The lecture of node 1.2 may be "1.2_lecture.txt" in the course folder or "lecture.txt"
        // in the subfolder "1.2". One of them is enough; when both are missing, the message names
        // the first.
        const QString flat = joinCoursePath(folder, node->id + QStringLiteral("_lecture.txt"));
        const QString nested = joinCoursePath(QDir(folder).filePath(node->id), QStringLiteral("lecture.txt"));
        if (!isRegularFile(flat) && !isRegularFile(nested))
            messages << QStringLiteral("Missing file: ") + flat;
    }
    return messages;
}

int CourseService::_maxDepth(const SkillTreeParseResult &parsed)
{
    int depth = 1;
    // The depth is the number of dots plus one, so "1.2.3" counts as 3. The result is at least 1,
    // even without any knowledge point.
    for (const SkillNodePtr &node : knowledgePoints(parsed))
        depth = std::max(depth, int(node->id.count(u'.')) + 1);
    return depth;
}

// Reduces a line to the node's name, so that a stored line and a new one can be compared without
// regard to the id and the spacing around the name.
QString CourseService::_signatureFromLine(const QString &line)
{
    const QString trimmed = SkillTreeParser::trim(line);
    if (trimmed.isEmpty())
        return QString();
    const QRegularExpressionMatch m = _idPattern().match(trimmed);
    // A line without an id is its own signature. This also serves stored descriptions that hold
    // only a title, which applyCourseLoad writes when a node has no raw line.
    if (!m.hasMatch())
        return trimmed;
    QString signature = SkillTreeParser::trim(m.captured(2));
    // Drops one dot left over from the id and the spaces after it: ". Fractions" becomes
    // "Fractions", while a second dot would stay.
    if (signature.startsWith(u'.')) {
        qsizetype i = 1;
        while (i < signature.size() && SkillTreeParser::isTrimmedSpace(signature.at(i).unicode()))
            ++i;
        signature.remove(0, i);
    }
    return signature;
}

std::vector<CourseService::LineEntry> CourseService::_parseLineEntries(const QString &contentsText,
                                                                       const SkillTreeParseResult &parsed)
{
    std::vector<LineEntry> entries;
    for (const QString &line : SkillTreeParser::trimmedLines(contentsText)) {
        const QRegularExpressionMatch m = _idPattern().match(line);
        if (!m.hasMatch())
            continue;
        const SkillNodePtr node = parsed.nodes.value(m.captured(1));
        if (!node || node->isPlaceholder)
            continue;
        // The order is the number of entries accepted so far, so skipped lines leave no gaps.
        entries.push_back({node->id, _signatureFromLine(line), line, qint64(entries.size())});
    }
    return entries;
}

CourseService::ProgressMergeState CourseService::ProgressMergeState::from(const ProgressEntry &row,
                                                                           const QString &kpKey)
{
    ProgressMergeState state;
    state.studentId = row.studentId;
    state.kpKey = kpKey;
    state.lit = row.lit;
    state.litPercent = row.litPercent;
    state.questionLevel = row.questionLevel;
    state.summaryText = row.summaryText;
    state.summaryRawResponse = row.summaryRawResponse;
    state.summaryValid = row.summaryValid;
    state.updatedAt = row.updatedAt;
    return state;
}

// Folds another row of the same student and node into this state. Achievement never goes down,
// while the three summary members move together from the newer row, so that the text and its
// validity flag stay matched. Merging a newer row with 40 percent into an older one with 70 keeps
// 70 and takes the newer summary; with equal times the present summary stays.
void CourseService::ProgressMergeState::merge(const ProgressEntry &row)
{
    lit = lit || row.lit;
    litPercent = std::max(litPercent, row.litPercent);
    questionLevel = AppDatabase::_mergeQuestionLevel(questionLevel, row.questionLevel);
    if (row.updatedAt > updatedAt) {
        summaryText = row.summaryText;
        summaryRawResponse = row.summaryRawResponse;
        summaryValid = row.summaryValid;
        updatedAt = row.updatedAt;
    }
}

// Yields one state per student and node, in order of first appearance. Rows whose key is not in
// the new outline are left out, which is how progress of removed nodes disappears when
// applyCourseLoad rewrites the table.
std::vector<CourseService::ProgressMergeState>
CourseService::_mergeProgressEntries(const QHash<QString, QString> &keyMap, const QSet<QString> &newKeys,
                                     const std::vector<ProgressEntry> &rows)
{
    std::vector<ProgressMergeState> states;
    // Holds positions and not pointers, because the vector may move its elements as it grows.
    QHash<QString, size_t> byMergeKey;
    for (const ProgressEntry &row : rows) {
        if (row.kpKey == AppDatabase::treeViewStateKey())
            continue;
        // Keys the stored nodes lacked (progress stored before the outline
        // arrived) map to themselves and stay while the outline has them.
        const QString key = keyMap.value(row.kpKey, row.kpKey);
        if (!newKeys.contains(key))
            continue;
        // Student 12 and node 1.2 give "12::1.2". The number in front contains no colon, so two
        // different pairs cannot share a key.
        const QString mergeKey = QString::number(row.studentId) + QStringLiteral("::") + key;
        const auto found = byMergeKey.constFind(mergeKey);
        if (found == byMergeKey.constEnd()) {
            byMergeKey.insert(mergeKey, states.size());
            states.push_back(ProgressMergeState::from(row, key));
        } else {
            states[*found].merge(row);
        }
    }
    return states;
}

// ---- preview ---------------------------------------------------------------------

CourseLoadPreview CourseService::refusal(const QString &message)
{
    CourseLoadPreview preview;
    preview.ok = false;
    preview.message = message;
    return preview;
}

// Checks in a fixed order: folder, outline file, outline content, stored version, renamed nodes.
// The first failing stage returns a refusal, so the later stages can rely on the earlier ones.
CourseLoadPreview CourseService::previewCourseLoad(std::optional<qint64> courseVersionId, const QString &folderPath,
                                                   const std::optional<QString> &courseNameOverride)
{
    const QString folder = _normalizeFolderPath(folderPath);
    if (!QFileInfo(folder).isDir())
        return refusal(QStringLiteral("Folder not found: ") + folder);

    const QString contentsPath = joinCoursePath(folder, kContentsFile);
    const QString contextPath = joinCoursePath(folder, kContextFile);
    QString outlinePath;
    QString outlineName;
    // When both files exist, contents.txt is used and context.txt is ignored. The chosen name also
    // opens the validation messages.
    if (isRegularFile(contentsPath)) {
        outlinePath = contentsPath;
        outlineName = kContentsFile;
    } else if (isRegularFile(contextPath)) {
        outlinePath = contextPath;
        outlineName = kContextFile;
    } else {
        return refusal(QStringLiteral("Missing file: ") + contentsPath + QStringLiteral(" (or ") + contextPath
                       + u')');
    }

    const QString contentsText = Utf8File::read(outlinePath);
    SkillTreeParseResult parsed = SkillTreeParser().parse(contentsText);
    const QStringList problems = _validateContents(folder, contentsText, outlineName, parsed);
    if (!problems.isEmpty())
        return refusal(problems.join(u'\n'));

    std::optional<CourseVersion> existing;
    if (courseVersionId) {
        existing = m_database.getCourseVersionById(*courseVersionId);
        // A version id that no longer exists is refused; it does not turn into the creation of a
        // new version.
        if (!existing)
            return refusal(QStringLiteral("Course version not found: ") + QString::number(*courseVersionId));
    }

    CourseLoadPreview preview;
    preview.folderPath = folder;
    preview.contentsText = contentsText;
    preview.maxDepth = _maxDepth(parsed);
    if (existing) {
        // The stored subject wins, so a name override has no effect on an existing version.
        preview.courseName = existing->subject;
    } else {
        const QString override_ = courseNameOverride ? SkillTreeParser::trim(*courseNameOverride) : QString();
        // A blank override falls back to the last part of the folder path: "/srv/courses/algebra"
        // gives "algebra".
        preview.courseName = override_.isEmpty() ? QFileInfo(folder).fileName() : override_;
    }

    const std::vector<LineEntry> newEntries = _parseLineEntries(contentsText, parsed);
    // The pointers lead into newEntries, which must not change from here on. Duplicate ids were
    // refused above, so no entry overwrites another.
    QHash<QString, const LineEntry *> newByKey;
    for (const LineEntry &entry : newEntries)
        newByKey.insert(entry.key, &entry);

    if (existing) {
        const qint64 versionId = existing->id;
        preview.existingCourseVersionId = versionId;
        const std::vector<CourseNode> storedNodes = m_database.getCourseNodes(versionId);
        const qint64 progressCount = m_database.countProgressForCourseVersion(versionId);
        // Progress alone is enough to require a choice, since it can be stored for a version that
        // has no nodes yet.
        preview.requiresReloadChoice = !storedNodes.empty() || progressCount >= 1;

        std::vector<LineEntry> stored;
        // The stored signature is derived again from the description by the function used for the
        // new lines, so both sides are reduced in the same way.
        for (const CourseNode &node : storedNodes)
            stored.push_back({node.kpKey, _signatureFromLine(node.description), node.description, node.orderIndex});
        // Stable, so nodes with equal order numbers stay as the database returned them.
        std::stable_sort(stored.begin(), stored.end(),
                         [](const LineEntry &a, const LineEntry &b) { return a.order < b.order; });

        QStringList renames;
        for (const LineEntry &old : stored) {
            const LineEntry *now = newByKey.value(old.key);
            if (!now)
                continue;
            // Kept ids map to themselves. Removed ids get no entry; the merge looks them up as
            // themselves and then drops them, because the new outline lacks them.
            preview.keyMap.insert(old.key, old.key);
            // Sessions and progress are tied to the id alone, so a new name under an old id would
            // hand them to another topic. If 1.2 changes from "Fractions" to "Decimals", the
            // refusal lists 1.2: "Fractions" -> "Decimals".
            if (old.signature != now->signature)
                renames << old.key + QStringLiteral(": ") + quotedText(old.signature) + QStringLiteral(" -> ")
                               + quotedText(now->signature);
        }
        if (!renames.isEmpty())
            return refusal(QStringLiteral("Node names are immutable for existing IDs. Delete and create new "
                                          "nodes to rename.\n")
                           + renames.join(u'\n'));

        for (const LineEntry &old : stored)
            if (!newByKey.contains(old.key))
                preview.deletedNodes.push_back({old.key, old.signature, old.line, 0});
        // Sorted as text and not by number, so "10" comes before "2".
        std::sort(preview.deletedNodes.begin(), preview.deletedNodes.end(),
                  [](const CourseReloadEntry &a, const CourseReloadEntry &b) { return a.kpKey < b.kpKey; });
        if (!preview.deletedNodes.empty()) {
            // Asked only when nodes disappear. The counts show how many sessions an override would
            // delete with each node, and a node without sessions gets 0.
            const QHash<QString, qint64> counts = m_database.countSessionsByKpKey(versionId);
            for (CourseReloadEntry &entry : preview.deletedNodes)
                entry.sessionCount = counts.value(entry.kpKey, 0);
        }
    }

    // Moved only now, because parsed is not read again and the entries above hold their own copies
    // of the text.
    preview.parseResult = std::move(parsed);
    preview.ok = true;
    preview.message = QStringLiteral("Course preview ready.");
    return preview;
}

// ---- apply -----------------------------------------------------------------------

CourseLoadResult CourseService::applyCourseLoad(CourseReloadMode mode, const CourseLoadPreview &preview,
                                                qint64 teacherId)
{
    if (!preview.ok) {
        const QString message =
            preview.message.isEmpty() ? QStringLiteral("Course preview missing required data.") : preview.message;
        return {false, message, std::nullopt};
    }
    // An ok preview that lacks its data must not fail with "Course preview ready.".
    if (!preview.parseResult || !preview.folderPath || !preview.courseName || !preview.contentsText
        || !preview.maxDepth)
        return {false, QStringLiteral("Course preview missing required data."), std::nullopt};

    std::optional<QString> subject = preview.courseName;
    if (preview.existingCourseVersionId) {
        // Read again because the version may have been deleted or given another subject since the
        // preview. The current subject is the one written back.
        const auto existing = m_database.getCourseVersionById(*preview.existingCourseVersionId);
        if (!existing)
            return {false,
                    QStringLiteral("Course version not found: ") + QString::number(*preview.existingCourseVersionId),
                    std::nullopt};
        subject = existing->subject;
    }

    const SkillTreeParseResult &parsed = *preview.parseResult;
    const std::vector<SkillNodePtr> points = knowledgePoints(parsed);
    const QSet<QString> newKeys = knowledgePointKeys(parsed);

    // A new version is made inside the transaction too, so a failed load
    // leaves no "pending" version behind.
    const qint64 versionId = m_database.transaction([&] {
        const qint64 id = preview.existingCourseVersionId
                              ? *preview.existingCourseVersionId
                              : m_database.createCourseVersion(teacherId, *preview.courseName, preview.folderPath,
                                                               *preview.maxDepth, *preview.contentsText);

        std::vector<ProgressEntry> progress;
        std::vector<ChatSession> sessions;
        // Both lists are copied before the deletes below; the merge later works from these copies
        // when the progress rows are gone.
        if (mode == CourseReloadMode::override) {
            progress = m_database.getProgressForCourseVersion(id);
            sessions = m_database.getSessionsForCourseVersion(id);
        }

        m_database.deleteCourseNodesAndEdges(id);
        qint64 order = 0;
        // The raw line is stored as the description, from which a later preview takes the
        // signature for its rename check. Order numbers run from 0 without gaps.
        for (const SkillNodePtr &node : points)
            m_database.insert(CourseNodesCompanion::insert(id, node->id, node->title,
                                                           node->rawLine.isEmpty() ? node->title : node->rawLine,
                                                           order++),
                              InsertMode::OrReplace);
        // A second pass, so that both ends of an edge are stored whatever the order of parent and
        // child among the points.
        for (const SkillNodePtr &node : points)
            if (node->parentId)
                m_database.insert(CourseEdgesCompanion::insert(id, *node->parentId, node->id));

        CourseVersionsCompanion changes;
        changes.subject = *subject;
        changes.sourcePath = preview.folderPath;
        // Holds the depth found by _maxDepth, for example 3 when the deepest id is "1.2.3".
        changes.granularity = qint64(*preview.maxDepth);
        changes.textbookText = *preview.contentsText;
        changes.treeGenStatus = QStringLiteral("loaded");
        changes.treeGenRawResponse = OptText();
        changes.treeGenValid = true;
        changes.treeGenParseError = OptText();
        changes.updatedAt = OptTime(QDateTime::currentDateTime());
        m_database.update(changes, QStringLiteral("\"id\" = ?"), {id});

        if (mode == CourseReloadMode::override) {
            std::vector<qint64> orphans;
            // Sessions of ids that are still in the outline stay untouched; the others go together
            // with their messages. The key is compared directly, which fits the preview's map of
            // ids to themselves.
            for (const ChatSession &session : sessions)
                if (!newKeys.contains(session.kpKey))
                    orphans.push_back(session.id);
            m_database.deleteSessionsWithMessages(orphans);

            const auto merged = _mergeProgressEntries(preview.keyMap, newKeys, progress);
            // The old rows go before the merged ones are written, so rows that were folded
            // together or dropped do not survive beside them.
            m_database.deleteProgressForCourseVersion(id, true);
            for (const ProgressMergeState &state : merged) {
                auto row = ProgressEntriesCompanion::insert(state.studentId, id, state.kpKey);
                row.lit = state.lit;
                row.litPercent = state.litPercent;
                row.questionLevel = state.questionLevel;
                row.summaryText = state.summaryText;
                row.summaryRawResponse = state.summaryRawResponse;
                row.summaryValid = state.summaryValid;
                // Keeps the time of the newest merged row, so that a reload does not make old
                // progress look recent.
                row.updatedAt = state.updatedAt;
                m_database.insert(row, InsertMode::OrReplace);
            }
        } else if (mode == CourseReloadMode::wipe) {
            // Nothing is written back in this mode. A fresh load takes neither branch and leaves
            // progress as it is.
            m_database.deleteProgressForCourseVersion(id, false);
        }
        return id;
    });

    // Read after the transaction, so the caller gets the version with the columns just written.
    return {true, QStringLiteral("Course loaded."), m_database.getCourseVersionById(versionId)};
}

CourseLoadResult CourseService::loadCourseFromFolder(const QString &courseName, std::optional<qint64> courseVersionId,
                                                     const QString &folderPath, qint64 teacherId)
{
    const CourseLoadPreview preview = previewCourseLoad(courseVersionId, folderPath, courseName);
    if (!preview.ok)
        return {false, preview.message, std::nullopt};
    // Naming a version selects the override mode, which keeps the progress of surviving nodes;
    // without one a new version is created. Wipe is never chosen here, and the preview's
    // requiresReloadChoice is not consulted, so a caller that wants to ask the user has to call
    // the two steps itself.
    return applyCourseLoad(courseVersionId ? CourseReloadMode::override : CourseReloadMode::fresh, preview,
                           teacherId);
}
