/*
 * Declares the row and partial row types of the local database. Each BL_ list is expanded twice,
 * by BL_DECLARE_TABLE below for the types and by BL_DEFINE_TABLE in the source file for the
 * bodies, so an edit to a list changes the fields, the table description and the reading code
 * together. The insert() declarations are written by hand and do not follow by themselves: a new
 * column that is neither nullable nor has a default also needs an argument there. Rows then travel
 * out through toCompanion() or insert() and toColumns(), and back in through fromRow() or
 * fromStatement().
 */
#pragma once

// The sixteen tables of the local database, in schema order. Each list is the
// one declaration of its table: columns in order as
//   C(rowField, "column", kind, nullable, default)

#include "db/table_macros.h"

using OptInt = std::optional<qint64>;
using OptText = std::optional<QString>;
using OptBool = std::optional<bool>;
using OptTime = std::optional<QDateTime>;

// teacherId and remoteUserId are nullable, so their fields are optionals, and code must tell "no
// teacher" from a teacher id of 0. The unique key on username is not visible here: keys are given
// with BL_DEFINE_TABLE. The seven entries make User::columnCount 7.
#define BL_USERS(C)                                            \
    C(id, "id", Id, false, BL_NODEF)                           \
    C(username, "username", Text, false, BL_NODEF)             \
    C(pinHash, "pin_hash", Text, false, BL_NODEF)              \
    C(role, "role", Text, false, BL_NODEF)                     \
    C(teacherId, "teacher_id", Integer, true, BL_NODEF)        \
    C(remoteUserId, "remote_user_id", Integer, true, BL_NODEF) \
    C(createdAt, "created_at", Time, false, BL_NOW)

// The four treeGen columns belong together. A new row starts with status "pending" and valid 0,
// while the raw response and the parse error are nullable because neither exists at that point.
// updatedAt is nullable and has no default, unlike createdAt, so it stays null until some code
// writes it.
#define BL_COURSE_VERSIONS(C)                                               \
    C(id, "id", Id, false, BL_NODEF)                                        \
    C(teacherId, "teacher_id", Integer, false, BL_NODEF)                    \
    C(subject, "subject", Text, false, BL_NODEF)                            \
    C(sourcePath, "source_path", Text, true, BL_NODEF)                      \
    C(granularity, "granularity", Integer, false, BL_NODEF)                 \
    C(textbookText, "textbook_text", Text, false, BL_NODEF)                 \
    C(treeGenStatus, "tree_gen_status", Text, false, BL_TEXT("pending"))    \
    C(treeGenRawResponse, "tree_gen_raw_response", Text, true, BL_NODEF)    \
    C(treeGenValid, "tree_gen_valid", Boolean, false, BL_FALSE)             \
    C(treeGenParseError, "tree_gen_parse_error", Text, true, BL_NODEF)      \
    C(createdAt, "created_at", Time, false, BL_NOW)                         \
    C(updatedAt, "updated_at", Time, true, BL_NODEF)

// A node has an id of its own, but other tables refer to it by courseVersionId and kpKey together.
// That pair is unique, while kpKey alone may repeat in another course version, so look nodes up by
// both. orderIndex has no default and must come from the caller.
#define BL_COURSE_NODES(C)                                           \
    C(id, "id", Id, false, BL_NODEF)                                 \
    C(courseVersionId, "course_version_id", Integer, false, BL_NODEF) \
    C(kpKey, "kp_key", Text, false, BL_NODEF)                        \
    C(title, "title", Text, false, BL_NODEF)                         \
    C(description, "description", Text, false, BL_NODEF)             \
    C(orderIndex, "order_index", Integer, false, BL_NODEF)

// Both ends are stored as kp keys rather than node ids, and the single courseVersionId applies to
// both. An edge therefore cannot join nodes of two course versions. Nothing in the list ties the
// keys to existing nodes.
#define BL_COURSE_EDGES(C)                                           \
    C(id, "id", Id, false, BL_NODEF)                                 \
    C(courseVersionId, "course_version_id", Integer, false, BL_NODEF) \
    C(fromKpKey, "from_kp_key", Text, false, BL_NODEF)               \
    C(toKpKey, "to_kp_key", Text, false, BL_NODEF)

// Links a student to a course version, at most once per pair because of the unique key. assignedAt
// defaults to the time of the insert, so set that slot explicitly when copying an assignment whose
// original time must be kept.
#define BL_STUDENT_COURSE_ASSIGNMENTS(C)                             \
    C(id, "id", Id, false, BL_NODEF)                                 \
    C(studentId, "student_id", Integer, false, BL_NODEF)             \
    C(courseVersionId, "course_version_id", Integer, false, BL_NODEF) \
    C(assignedAt, "assigned_at", Time, false, BL_NOW)

// Holds one row for each student, course version and kpKey. summaryValid is a nullable boolean
// with three states: null before there is a summary result, then false or true; testing only the
// optional for a value does not tell whether the summary is valid. lit and litPercent are never
// null and start at 0. The updatedAt default applies to the insert only, so an update must write
// the column itself.
#define BL_PROGRESS_ENTRIES(C)                                           \
    C(id, "id", Id, false, BL_NODEF)                                     \
    C(studentId, "student_id", Integer, false, BL_NODEF)                 \
    C(courseVersionId, "course_version_id", Integer, false, BL_NODEF)    \
    C(kpKey, "kp_key", Text, false, BL_NODEF)                            \
    C(lit, "lit", Boolean, false, BL_FALSE)                              \
    C(litPercent, "lit_percent", Integer, false, BL_INT(0))              \
    C(questionLevel, "question_level", Text, true, BL_NODEF)             \
    C(summaryText, "summary_text", Text, true, BL_NODEF)                 \
    C(summaryRawResponse, "summary_raw_response", Text, true, BL_NODEF)  \
    C(summaryValid, "summary_valid", Boolean, true, BL_NODEF)            \
    C(updatedAt, "updated_at", Time, false, BL_NOW)

// Holds a session together with the state gathered during it. Only the student, course version and
// kpKey must be supplied; status starts as "active" and startedAt as now. The summary columns are
// all nullable, so a session without a summary differs from one whose summaryLit is false or whose
// summaryLitPercent is 0. Each of the two JSON states has its own update time, to be written along
// with it, since no default fills it in. The sync columns are nullable too, so a session can exist
// without a syncId.
#define BL_CHAT_SESSIONS(C)                                                      \
    C(id, "id", Id, false, BL_NODEF)                                             \
    C(studentId, "student_id", Integer, false, BL_NODEF)                         \
    C(courseVersionId, "course_version_id", Integer, false, BL_NODEF)            \
    C(kpKey, "kp_key", Text, false, BL_NODEF)                                    \
    C(title, "title", Text, true, BL_NODEF)                                      \
    C(startedAt, "started_at", Time, false, BL_NOW)                              \
    C(endedAt, "ended_at", Time, true, BL_NODEF)                                 \
    C(status, "status", Text, false, BL_TEXT("active"))                          \
    C(summaryText, "summary_text", Text, true, BL_NODEF)                         \
    C(summaryLit, "summary_lit", Boolean, true, BL_NODEF)                        \
    C(summaryLitPercent, "summary_lit_percent", Integer, true, BL_NODEF)         \
    C(summaryRawResponse, "summary_raw_response", Text, true, BL_NODEF)          \
    C(summaryValid, "summary_valid", Boolean, true, BL_NODEF)                    \
    C(summarizeCallId, "summarize_call_id", Integer, true, BL_NODEF)             \
    C(controlStateJson, "control_state_json", Text, true, BL_NODEF)              \
    C(controlStateUpdatedAt, "control_state_updated_at", Time, true, BL_NODEF)   \
    C(evidenceStateJson, "evidence_state_json", Text, true, BL_NODEF)            \
    C(evidenceStateUpdatedAt, "evidence_state_updated_at", Time, true, BL_NODEF) \
    C(syncId, "sync_id", Text, true, BL_NODEF)                                   \
    C(syncUpdatedAt, "sync_updated_at", Time, true, BL_NODEF)                    \
    C(syncUploadedAt, "sync_uploaded_at", Time, true, BL_NODEF)

// content must be there, while rawContent, parsedJson and action are extras that a message may
// lack. createdAt is filled by default, but messages written close together may share a time, so
// the id is the better tie-breaker when ordering a session.
#define BL_CHAT_MESSAGES(C)                                  \
    C(id, "id", Id, false, BL_NODEF)                         \
    C(sessionId, "session_id", Integer, false, BL_NODEF)     \
    C(role, "role", Text, false, BL_NODEF)                   \
    C(content, "content", Text, false, BL_NODEF)             \
    C(rawContent, "raw_content", Text, true, BL_NODEF)       \
    C(parsedJson, "parsed_json", Text, true, BL_NODEF)       \
    C(action, "action", Text, true, BL_NODEF)                \
    C(createdAt, "created_at", Time, false, BL_NOW)

// Records a model call with its prompt, its result and its context. callHash is unique, so one
// hash has at most one row. The result columns and the teacher, student, course, session and kpKey
// columns are all nullable, because a call may have no response yet or belong to no session. mode
// comes last in the list and after createdAt, yet it is required: position has no bearing on
// whether a column must be supplied. It does matter for readStatement(), which reads in this
// order.
#define BL_LLM_CALLS(C)                                              \
    C(id, "id", Id, false, BL_NODEF)                                 \
    C(callHash, "call_hash", Text, false, BL_NODEF)                  \
    C(promptName, "prompt_name", Text, false, BL_NODEF)              \
    C(renderedPrompt, "rendered_prompt", Text, false, BL_NODEF)      \
    C(model, "model", Text, false, BL_NODEF)                         \
    C(baseUrl, "base_url", Text, false, BL_NODEF)                    \
    C(responseText, "response_text", Text, true, BL_NODEF)           \
    C(responseJson, "response_json", Text, true, BL_NODEF)           \
    C(parseValid, "parse_valid", Boolean, true, BL_NODEF)            \
    C(parseError, "parse_error", Text, true, BL_NODEF)               \
    C(latencyMs, "latency_ms", Integer, true, BL_NODEF)              \
    C(teacherId, "teacher_id", Integer, true, BL_NODEF)              \
    C(studentId, "student_id", Integer, true, BL_NODEF)              \
    C(courseVersionId, "course_version_id", Integer, true, BL_NODEF) \
    C(sessionId, "session_id", Integer, true, BL_NODEF)              \
    C(kpKey, "kp_key", Text, true, BL_NODEF)                         \
    C(action, "action", Text, true, BL_NODEF)                        \
    C(createdAt, "created_at", Time, false, BL_NOW)                  \
    C(mode, "mode", Text, false, BL_NODEF)

// Mixes required values with defaulted ones. The base URL, model, timeout, token limit and llmMode
// must be given on insert; the two delays and the three switches have defaults, of which only
// enterToSend starts at 1. These defaults live in the database alone, so an AppSetting built in
// C++ starts with zeros and false until it is read from a row. The Ms suffix marks milliseconds,
// so 60000 is one minute and 1000 one second, whereas timeoutSeconds counts whole seconds; convert
// before comparing them.
#define BL_APP_SETTINGS(C)                                                 \
    C(id, "id", Id, false, BL_NODEF)                                       \
    C(baseUrl, "base_url", Text, false, BL_NODEF)                          \
    C(providerId, "provider_id", Text, true, BL_NODEF)                     \
    C(model, "model", Text, false, BL_NODEF)                               \
    C(ttsModel, "tts_model", Text, true, BL_NODEF)                         \
    C(sttModel, "stt_model", Text, true, BL_NODEF)                         \
    C(timeoutSeconds, "timeout_seconds", Integer, false, BL_NODEF)         \
    C(maxTokens, "max_tokens", Integer, false, BL_NODEF)                   \
    C(ttsInitialDelayMs, "tts_initial_delay_ms", Integer, false, BL_INT(60000)) \
    C(ttsTextLeadMs, "tts_text_lead_ms", Integer, false, BL_INT(1000))     \
    C(ttsAudioPath, "tts_audio_path", Text, true, BL_NODEF)                \
    C(sttAutoSend, "stt_auto_send", Boolean, false, BL_FALSE)              \
    C(enterToSend, "enter_to_send", Boolean, false, BL_TRUE)               \
    C(studyModeEnabled, "study_mode_enabled", Boolean, false, BL_FALSE)    \
    C(logDirectory, "log_directory", Text, true, BL_NODEF)                 \
    C(llmLogPath, "llm_log_path", Text, true, BL_NODEF)                    \
    C(ttsLogPath, "tts_log_path", Text, true, BL_NODEF)                    \
    C(llmMode, "llm_mode", Text, false, BL_NODEF)                          \
    C(locale, "locale", Text, true, BL_NODEF)                              \
    C(updatedAt, "updated_at", Time, false, BL_NOW)

// Stores a hash of the key in apiKeyHash, and no column here holds the key itself. The hash is
// part of a unique key with the base URL and the three model columns, so the same endpoint and
// model can appear again under another key.
#define BL_API_CONFIGS(C)                                  \
    C(id, "id", Id, false, BL_NODEF)                       \
    C(baseUrl, "base_url", Text, false, BL_NODEF)          \
    C(model, "model", Text, false, BL_NODEF)               \
    C(ttsModel, "tts_model", Text, true, BL_NODEF)         \
    C(sttModel, "stt_model", Text, true, BL_NODEF)         \
    C(apiKeyHash, "api_key_hash", Text, false, BL_NODEF)   \
    C(createdAt, "created_at", Time, false, BL_NOW)

// The two nullable columns set how far a template reaches: courseKey and studentId may each be
// null, while teacherId and promptName are always there. isActive defaults to 0, and the table has
// no unique key, so several templates with the same name can stand side by side. Nothing in the
// table limits how many of them are active.
#define BL_PROMPT_TEMPLATES(C)                               \
    C(id, "id", Id, false, BL_NODEF)                         \
    C(teacherId, "teacher_id", Integer, false, BL_NODEF)     \
    C(courseKey, "course_key", Text, true, BL_NODEF)         \
    C(studentId, "student_id", Integer, true, BL_NODEF)      \
    C(promptName, "prompt_name", Text, false, BL_NODEF)      \
    C(content, "content", Text, false, BL_NODEF)             \
    C(isActive, "is_active", Boolean, false, BL_FALSE)       \
    C(createdAt, "created_at", Time, false, BL_NOW)

// Uses the same three columns as a prompt template to say whom it applies to, with only teacherId
// required. Every preference is nullable text, so null means "not stated" and differs from an
// empty string. updatedAt has no default and stays null until an update writes it.
#define BL_STUDENT_PROMPT_PROFILES(C)                                \
    C(id, "id", Id, false, BL_NODEF)                                 \
    C(teacherId, "teacher_id", Integer, false, BL_NODEF)             \
    C(courseKey, "course_key", Text, true, BL_NODEF)                 \
    C(studentId, "student_id", Integer, true, BL_NODEF)              \
    C(gradeLevel, "grade_level", Text, true, BL_NODEF)               \
    C(readingLevel, "reading_level", Text, true, BL_NODEF)           \
    C(preferredLanguage, "preferred_language", Text, true, BL_NODEF) \
    C(interests, "interests", Text, true, BL_NODEF)                  \
    C(preferredTone, "preferred_tone", Text, true, BL_NODEF)         \
    C(preferredPace, "preferred_pace", Text, true, BL_NODEF)         \
    C(preferredFormat, "preferred_format", Text, true, BL_NODEF)     \
    C(supportNotes, "support_notes", Text, true, BL_NODEF)           \
    C(createdAt, "created_at", Time, false, BL_NOW)                  \
    C(updatedAt, "updated_at", Time, true, BL_NODEF)

// Maps a local course version to a remote course id. Each side has its own unique key, which makes
// the mapping one to one: if version 5 is linked to remote 90, neither 5 nor 90 can appear in
// another row. To point 5 elsewhere, update or delete the old link first.
#define BL_COURSE_REMOTE_LINKS(C)                                    \
    C(id, "id", Id, false, BL_NODEF)                                 \
    C(courseVersionId, "course_version_id", Integer, false, BL_NODEF) \
    C(remoteCourseId, "remote_course_id", Integer, false, BL_NODEF)  \
    C(createdAt, "created_at", Time, false, BL_NOW)

// Has no Id column; remoteUserId, domain and scopeKey together are the primary key, so each
// combination has one row. Both times are required and have no default, so the caller must supply
// them instead of relying on the time of the insert.
#define BL_SYNC_ITEM_STATES(C)                                     \
    C(remoteUserId, "remote_user_id", Integer, false, BL_NODEF)    \
    C(domain, "domain", Text, false, BL_NODEF)                     \
    C(scopeKey, "scope_key", Text, false, BL_NODEF)                \
    C(contentHash, "content_hash", Text, false, BL_NODEF)          \
    C(lastChangedAt, "last_changed_at", Time, false, BL_NODEF)     \
    C(lastSyncedAt, "last_synced_at", Time, false, BL_NODEF)

// A key and value store with no Id column, keyed by remoteUserId, kind, domain and scopeKey. value
// is required text, so an entry with nothing to say is deleted or left empty rather than set to
// null. updatedAt is set by default on insert; code that changes value must write it as well.
#define BL_SYNC_METADATA_ENTRIES(C)                                \
    C(remoteUserId, "remote_user_id", Integer, false, BL_NODEF)    \
    C(kind, "kind", Text, false, BL_NODEF)                         \
    C(domain, "domain", Text, false, BL_NODEF)                     \
    C(scopeKey, "scope_key", Text, false, BL_NODEF)                \
    C(value, "value", Text, false, BL_NODEF)                       \
    C(updatedAt, "updated_at", Time, false, BL_NOW)

// The last macro argument is pasted into the partial row, so insert() is a static member of
// UsersCompanion and the declaration needs its own semicolon before the closing bracket. The two
// Value arguments default to {}, which leaves the column out. Keep these parameters in step with
// the definition in the source file, and be careful when reordering them: several neighbours share
// the type QString, so swapped arguments would still compile.
BL_DECLARE_TABLE(User, UsersCompanion, BL_USERS,
    static UsersCompanion insert(const QString &username, const QString &pinHash, const QString &role,
                                 Value<OptInt> teacherId = {}, Value<OptInt> remoteUserId = {});)

BL_DECLARE_TABLE(CourseVersion, CourseVersionsCompanion, BL_COURSE_VERSIONS,
    static CourseVersionsCompanion insert(qint64 teacherId, const QString &subject, qint64 granularity,
                                          const QString &textbookText);)

BL_DECLARE_TABLE(CourseNode, CourseNodesCompanion, BL_COURSE_NODES,
    static CourseNodesCompanion insert(qint64 courseVersionId, const QString &kpKey, const QString &title,
                                       const QString &description, qint64 orderIndex);)

BL_DECLARE_TABLE(CourseEdge, CourseEdgesCompanion, BL_COURSE_EDGES,
    static CourseEdgesCompanion insert(qint64 courseVersionId, const QString &fromKpKey, const QString &toKpKey);)

BL_DECLARE_TABLE(StudentCourseAssignment, StudentCourseAssignmentsCompanion, BL_STUDENT_COURSE_ASSIGNMENTS,
    static StudentCourseAssignmentsCompanion insert(qint64 studentId, qint64 courseVersionId);)

BL_DECLARE_TABLE(ProgressEntry, ProgressEntriesCompanion, BL_PROGRESS_ENTRIES,
    static ProgressEntriesCompanion insert(qint64 studentId, qint64 courseVersionId, const QString &kpKey);)

BL_DECLARE_TABLE(ChatSession, ChatSessionsCompanion, BL_CHAT_SESSIONS,
    static ChatSessionsCompanion insert(qint64 studentId, qint64 courseVersionId, const QString &kpKey);)

BL_DECLARE_TABLE(ChatMessage, ChatMessagesCompanion, BL_CHAT_MESSAGES,
    static ChatMessagesCompanion insert(qint64 sessionId, const QString &role, const QString &content);)

BL_DECLARE_TABLE(LlmCall, LlmCallsCompanion, BL_LLM_CALLS,
    static LlmCallsCompanion insert(const QString &callHash, const QString &promptName,
                                    const QString &renderedPrompt, const QString &model,
                                    const QString &baseUrl, const QString &mode);)

BL_DECLARE_TABLE(AppSetting, AppSettingsCompanion, BL_APP_SETTINGS,
    static AppSettingsCompanion insert(const QString &baseUrl, const QString &model, qint64 timeoutSeconds,
                                       qint64 maxTokens, const QString &llmMode);)

BL_DECLARE_TABLE(ApiConfig, ApiConfigsCompanion, BL_API_CONFIGS,
    static ApiConfigsCompanion insert(const QString &baseUrl, const QString &model, const QString &apiKeyHash);)

BL_DECLARE_TABLE(PromptTemplate, PromptTemplatesCompanion, BL_PROMPT_TEMPLATES,
    static PromptTemplatesCompanion insert(qint64 teacherId, const QString &promptName, const QString &content);)

BL_DECLARE_TABLE(StudentPromptProfile, StudentPromptProfilesCompanion, BL_STUDENT_PROMPT_PROFILES,
    static StudentPromptProfilesCompanion insert(qint64 teacherId);)

BL_DECLARE_TABLE(CourseRemoteLink, CourseRemoteLinksCompanion, BL_COURSE_REMOTE_LINKS,
    static CourseRemoteLinksCompanion insert(qint64 courseVersionId, qint64 remoteCourseId);)

BL_DECLARE_TABLE(SyncItemStateRow, SyncItemStatesCompanion, BL_SYNC_ITEM_STATES,
    static SyncItemStatesCompanion insert(qint64 remoteUserId, const QString &domain, const QString &scopeKey,
                                          const QString &contentHash, const QDateTime &lastChangedAt,
                                          const QDateTime &lastSyncedAt);)

BL_DECLARE_TABLE(SyncMetadataEntry, SyncMetadataEntriesCompanion, BL_SYNC_METADATA_ENTRIES,
    static SyncMetadataEntriesCompanion insert(qint64 remoteUserId, const QString &kind, const QString &domain,
                                               const QString &scopeKey, const QString &value);)

// The schema entity list, in creation order.
const std::vector<const TableInfo *> &allSchemaEntities();
