/*
 * Holds the function bodies behind the row types, along with the schema list and the insert forms.
 * Each BL_DEFINE_TABLE line adds what the column list cannot say: the SQL table name, a composite
 * primary key and the unique keys. allSchemaEntities() gathers the resulting descriptions in
 * creation order. Each insert() builds a partial row from the values its table cannot do without;
 * toColumns() later leaves out the untouched slots, so the defaults and nulls declared in the
 * lists apply to them.
 */
#include "db/tables.h"

#include "db/column_reader.h"

// The last two arguments are the primary key and the unique keys. The round brackets keep the
// commas inside the braces from splitting the macro argument, and then serve as the constructor
// call. Each inner list is one key: {{"a", "b"}} makes the pair unique, while {{"a"}, {"b"}} makes
// each column unique by itself, as for course_remote_links. An empty primary key goes with tables
// that have an Id column; the two sync tables have none and name their key columns here.
BL_DEFINE_TABLE(User, UsersCompanion, BL_USERS, "users", {}, ({{"username"}}))
BL_DEFINE_TABLE(CourseVersion, CourseVersionsCompanion, BL_COURSE_VERSIONS, "course_versions", {}, {})
BL_DEFINE_TABLE(CourseNode, CourseNodesCompanion, BL_COURSE_NODES, "course_nodes", {},
                ({{"course_version_id", "kp_key"}}))
BL_DEFINE_TABLE(CourseEdge, CourseEdgesCompanion, BL_COURSE_EDGES, "course_edges", {}, {})
BL_DEFINE_TABLE(StudentCourseAssignment, StudentCourseAssignmentsCompanion, BL_STUDENT_COURSE_ASSIGNMENTS,
                "student_course_assignments", {}, ({{"student_id", "course_version_id"}}))
BL_DEFINE_TABLE(ProgressEntry, ProgressEntriesCompanion, BL_PROGRESS_ENTRIES, "progress_entries", {},
                ({{"student_id", "course_version_id", "kp_key"}}))
BL_DEFINE_TABLE(ChatSession, ChatSessionsCompanion, BL_CHAT_SESSIONS, "chat_sessions", {}, {})
BL_DEFINE_TABLE(ChatMessage, ChatMessagesCompanion, BL_CHAT_MESSAGES, "chat_messages", {}, {})
BL_DEFINE_TABLE(LlmCall, LlmCallsCompanion, BL_LLM_CALLS, "llm_calls", {}, ({{"call_hash"}}))
BL_DEFINE_TABLE(AppSetting, AppSettingsCompanion, BL_APP_SETTINGS, "app_settings", {}, {})
BL_DEFINE_TABLE(ApiConfig, ApiConfigsCompanion, BL_API_CONFIGS, "api_configs", {},
                ({{"base_url", "model", "tts_model", "stt_model", "api_key_hash"}}))
BL_DEFINE_TABLE(PromptTemplate, PromptTemplatesCompanion, BL_PROMPT_TEMPLATES, "prompt_templates", {}, {})
BL_DEFINE_TABLE(StudentPromptProfile, StudentPromptProfilesCompanion, BL_STUDENT_PROMPT_PROFILES,
                "student_prompt_profiles", {}, {})
BL_DEFINE_TABLE(CourseRemoteLink, CourseRemoteLinksCompanion, BL_COURSE_REMOTE_LINKS, "course_remote_links", {},
                ({{"course_version_id"}, {"remote_course_id"}}))
BL_DEFINE_TABLE(SyncItemStateRow, SyncItemStatesCompanion, BL_SYNC_ITEM_STATES, "sync_item_states",
                ({"remote_user_id", "domain", "scope_key"}), {})
BL_DEFINE_TABLE(SyncMetadataEntry, SyncMetadataEntriesCompanion, BL_SYNC_METADATA_ENTRIES,
                "sync_metadata_entries", ({"remote_user_id", "kind", "domain", "scope_key"}), {})

const std::vector<const TableInfo *> &allSchemaEntities()
{
    // Built on the first call. Each table() returns a function-local static, so the addresses stay
    // fixed and outlive this vector. A new table must be added here by hand, placed where it
    // should be created.
    static const std::vector<const TableInfo *> all{
        &User::table(),           &CourseVersion::table(),   &CourseNode::table(),
        &CourseEdge::table(),     &StudentCourseAssignment::table(),
        &ProgressEntry::table(),  &ChatSession::table(),     &ChatMessage::table(),
        &LlmCall::table(),        &AppSetting::table(),      &ApiConfig::table(),
        &PromptTemplate::table(), &StudentPromptProfile::table(),
        &CourseRemoteLink::table(), &SyncItemStateRow::table(), &SyncMetadataEntry::table()};
    return all;
}

// Insert forms: the required columns as arguments, every other slot absent.

UsersCompanion UsersCompanion::insert(const QString &username, const QString &pinHash, const QString &role,
                                      Value<OptInt> teacherId, Value<OptInt> remoteUserId)
{
    // The two optional arguments are passed on as they come. Left out, they are default-built
    // Values, the same state as an untouched slot; given an empty optional, they store an explicit
    // null. The id and createdAt slots stay untouched.
    UsersCompanion c;
    c.username = username;
    c.pinHash = pinHash;
    c.role = role;
    c.teacherId = teacherId;
    c.remoteUserId = remoteUserId;
    return c;
}

// The untouched slots fall back to the list: treeGenStatus becomes "pending", treeGenValid 0 and
// createdAt the current time, while the source path, raw response, parse error and updatedAt are
// null.
CourseVersionsCompanion CourseVersionsCompanion::insert(qint64 teacherId, const QString &subject,
                                                        qint64 granularity, const QString &textbookText)
{
    CourseVersionsCompanion c;
    c.teacherId = teacherId;
    c.subject = subject;
    c.granularity = granularity;
    c.textbookText = textbookText;
    return c;
}

// Sets every column but the id, since none of the others is nullable or has a default. The pair of
// courseVersionId and kpKey must be new, as the table declares it unique.
CourseNodesCompanion CourseNodesCompanion::insert(qint64 courseVersionId, const QString &kpKey,
                                                  const QString &title, const QString &description,
                                                  qint64 orderIndex)
{
    CourseNodesCompanion c;
    c.courseVersionId = courseVersionId;
    c.kpKey = kpKey;
    c.title = title;
    c.description = description;
    c.orderIndex = orderIndex;
    return c;
}

// Sets everything but the id. The table has no unique key, so inserting the same edge twice gives
// two rows.
CourseEdgesCompanion CourseEdgesCompanion::insert(qint64 courseVersionId, const QString &fromKpKey,
                                                  const QString &toKpKey)
{
    CourseEdgesCompanion c;
    c.courseVersionId = courseVersionId;
    c.fromKpKey = fromKpKey;
    c.toKpKey = toKpKey;
    return c;
}

// Only the id and assignedAt are left to the database. A second row for the same student and
// course version breaks the unique key.
StudentCourseAssignmentsCompanion StudentCourseAssignmentsCompanion::insert(qint64 studentId, qint64 courseVersionId)
{
    StudentCourseAssignmentsCompanion c;
    c.studentId = studentId;
    c.courseVersionId = courseVersionId;
    return c;
}

// Names just the three columns of the unique key. The rest starts from the defaults, with lit 0,
// litPercent 0 and updatedAt now, and the question level and summary columns null.
ProgressEntriesCompanion ProgressEntriesCompanion::insert(qint64 studentId, qint64 courseVersionId,
                                                          const QString &kpKey)
{
    ProgressEntriesCompanion c;
    c.studentId = studentId;
    c.courseVersionId = courseVersionId;
    c.kpKey = kpKey;
    return c;
}

// Takes the same three values as a progress entry, but here they are not unique, so one student
// can have several sessions for one kpKey. The status starts as "active" and startedAt as now.
ChatSessionsCompanion ChatSessionsCompanion::insert(qint64 studentId, qint64 courseVersionId, const QString &kpKey)
{
    ChatSessionsCompanion c;
    c.studentId = studentId;
    c.courseVersionId = courseVersionId;
    c.kpKey = kpKey;
    return c;
}

// Leaves rawContent, parsedJson and action null; a caller that has them sets the slots on the
// returned value.
ChatMessagesCompanion ChatMessagesCompanion::insert(qint64 sessionId, const QString &role, const QString &content)
{
    ChatMessagesCompanion c;
    c.sessionId = sessionId;
    c.role = role;
    c.content = content;
    return c;
}

// The response, parse and latency slots stay absent and are nullable, so a call can be stored
// without a response. A callHash already in the table breaks its unique key.
LlmCallsCompanion LlmCallsCompanion::insert(const QString &callHash, const QString &promptName,
                                            const QString &renderedPrompt, const QString &model,
                                            const QString &baseUrl, const QString &mode)
{
    LlmCallsCompanion c;
    c.callHash = callHash;
    c.promptName = promptName;
    c.renderedPrompt = renderedPrompt;
    c.model = model;
    c.baseUrl = baseUrl;
    c.mode = mode;
    return c;
}

// The remaining non-null columns come from the list, for example ttsInitialDelayMs 60000,
// ttsTextLeadMs 1000 and enterToSend 1.
AppSettingsCompanion AppSettingsCompanion::insert(const QString &baseUrl, const QString &model,
                                                  qint64 timeoutSeconds, qint64 maxTokens, const QString &llmMode)
{
    AppSettingsCompanion c;
    c.baseUrl = baseUrl;
    c.model = model;
    c.timeoutSeconds = timeoutSeconds;
    c.maxTokens = maxTokens;
    c.llmMode = llmMode;
    return c;
}

// ttsModel and sttModel belong to the table's unique key but are not arguments here, so set them
// on the result when they apply.
ApiConfigsCompanion ApiConfigsCompanion::insert(const QString &baseUrl, const QString &model,
                                                const QString &apiKeyHash)
{
    ApiConfigsCompanion c;
    c.baseUrl = baseUrl;
    c.model = model;
    c.apiKeyHash = apiKeyHash;
    return c;
}

// courseKey and studentId stay null and isActive falls back to 0, so a new template is inactive
// unless the caller sets that slot.
PromptTemplatesCompanion PromptTemplatesCompanion::insert(qint64 teacherId, const QString &promptName,
                                                          const QString &content)
{
    PromptTemplatesCompanion c;
    c.teacherId = teacherId;
    c.promptName = promptName;
    c.content = content;
    return c;
}

// The teacher is the only required value; every other profile column is nullable or has a default.
StudentPromptProfilesCompanion StudentPromptProfilesCompanion::insert(qint64 teacherId)
{
    StudentPromptProfilesCompanion c;
    c.teacherId = teacherId;
    return c;
}

// Each of the two ids is unique by itself, so the insert fails if either side is already linked.
CourseRemoteLinksCompanion CourseRemoteLinksCompanion::insert(qint64 courseVersionId, qint64 remoteCourseId)
{
    CourseRemoteLinksCompanion c;
    c.courseVersionId = courseVersionId;
    c.remoteCourseId = remoteCourseId;
    return c;
}

// Fills all six columns, so no default or null can come into play. The first three arguments form
// the primary key.
SyncItemStatesCompanion SyncItemStatesCompanion::insert(qint64 remoteUserId, const QString &domain,
                                                        const QString &scopeKey, const QString &contentHash,
                                                        const QDateTime &lastChangedAt,
                                                        const QDateTime &lastSyncedAt)
{
    SyncItemStatesCompanion c;
    c.remoteUserId = remoteUserId;
    c.domain = domain;
    c.scopeKey = scopeKey;
    c.contentHash = contentHash;
    c.lastChangedAt = lastChangedAt;
    c.lastSyncedAt = lastSyncedAt;
    return c;
}

// Only updatedAt is left to its default. The first four arguments form the primary key, so value
// is the only argument outside it.
SyncMetadataEntriesCompanion SyncMetadataEntriesCompanion::insert(qint64 remoteUserId, const QString &kind,
                                                                  const QString &domain, const QString &scopeKey,
                                                                  const QString &value)
{
    SyncMetadataEntriesCompanion c;
    c.remoteUserId = remoteUserId;
    c.kind = kind;
    c.domain = domain;
    c.scopeKey = scopeKey;
    c.value = value;
    return c;
}
