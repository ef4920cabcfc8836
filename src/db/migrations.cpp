/*
 * Brings an older database to the present schema by running, in list order, the steps whose
 * version range holds the stored version. The list is plain data; the SQL is built from the
 * current table descriptions, so a table created by an upgrade has its present columns from the
 * start. Ranges and order depend on each other for that reason, and a new step has to fit both.
 */
#include "db/migrations.h"

#include "db/app_database.h"

using Step = SchemaUpgradeStep;
using Action = SchemaUpgradeStep::Action;

const std::vector<SchemaUpgradeStep> &schemaUpgradeSteps()
{
    // A lower bound above 0 marks columns of a table that an earlier step creates. A file at
    // version 3 gets `prompt_templates` whole from the step below 7, and the {7, 16} step passes
    // it by, since adding `course_key` again would fail; a file at version 10 has the older table
    // and needs that step. `api_configs` works alike with 5. The step below 25 must stay after the
    // one that adds `remote_user_id`, as its index is on that column.
    static const std::vector<Step> steps{
        {0, 2, Action::AddColumns, "course_versions", {"tree_gen_valid"}},
        {0, 2, Action::AddColumns, "chat_sessions", {"summary_valid"}},
        {0, 3, Action::AddColumns, "course_versions", {"tree_gen_parse_error"}},
        {0, 4, Action::AddColumns, "llm_calls",
         {"teacher_id", "student_id", "course_version_id", "session_id", "kp_key", "action"}},
        {0, 5, Action::CreateTable, "api_configs", {}},
        {0, 6, Action::AddColumns, "progress_entries", {"summary_text", "summary_raw_response", "summary_valid"}},
        {0, 7, Action::AddColumns, "app_settings", {"locale"}},
        {0, 7, Action::CreateTable, "prompt_templates", {}},
        {0, 8, Action::AddColumns, "app_settings", {"provider_id"}},
        {0, 9, Action::AddColumns, "chat_sessions", {"title"}},
        {7, 16, Action::AddColumns, "prompt_templates", {"course_key", "student_id"}},
        {0, 10, Action::AddColumns, "progress_entries", {"question_level"}},
        {0, 11, Action::AddColumns, "course_versions", {"source_path"}},
        {0, 12, Action::AddColumns, "app_settings", {"tts_initial_delay_ms"}},
        {0, 13, Action::AddColumns, "app_settings", {"tts_audio_path"}},
        {0, 14, Action::AddColumns, "app_settings", {"log_directory", "llm_log_path", "tts_log_path"}},
        {0, 15, Action::AddColumns, "app_settings", {"tts_text_lead_ms"}},
        {0, 17, Action::AddColumns, "app_settings", {"tts_model", "stt_model", "stt_auto_send"}},
        {5, 17, Action::AddColumns, "api_configs", {"tts_model", "stt_model"}},
        {0, 18, Action::AddColumns, "app_settings", {"study_mode_enabled"}},
        {0, 19, Action::AddColumns, "progress_entries", {"lit_percent"}},
        {0, 19, Action::AddColumns, "chat_sessions", {"summary_lit_percent"}},
        {0, 20, Action::AddColumns, "chat_messages", {"raw_content", "parsed_json"}},
        {0, 21, Action::AddColumns, "app_settings", {"enter_to_send"}},
        {0, 22, Action::CreateTable, "student_prompt_profiles", {}},
        {0, 23, Action::AddColumns, "users", {"remote_user_id"}},
        {0, 23, Action::AddColumns, "chat_sessions", {"sync_id", "sync_updated_at", "sync_uploaded_at"}},
        {0, 23, Action::CreateTable, "course_remote_links", {}},
        {0, 24, Action::CreateTable, "sync_item_states", {}},
        {0, 24, Action::CreateTable, "sync_metadata_entries", {}},
        {0, 25, Action::RemoteUserUniqueness, "users", {}},
        {0, 26, Action::AddColumns, "chat_sessions",
         {"control_state_json", "control_state_updated_at", "evidence_state_json", "evidence_state_updated_at"}},
    };
    return steps;
}

QString remoteUserIndexStatement()
{
    // Users without a remote id stay out of the index, so there may be many of them. IF NOT EXISTS
    // lets the statement run again on a file that has the index.
    return QStringLiteral("CREATE UNIQUE INDEX IF NOT EXISTS uq_users_remote_user_id ON users(remote_user_id) "
                          "WHERE remote_user_id IS NOT NULL");
}

static const TableInfo &tableNamed(const QString &name)
{
    for (const TableInfo *t : allSchemaEntities())
        if (t->name == name)
            return *t;
    // Reached when a step names a table the schema does not have; the exception ends the upgrade
    // before that step runs a statement.
    throw StateError(QStringLiteral("Unknown table %1.").arg(name));
}

void runSchemaUpgrade(AppDatabase &db, int from, int to)
{
    Q_UNUSED(to);
    for (const Step &step : schemaUpgradeSteps()) {
        // Each step is judged by the version the upgrade started from, not by one that rises along
        // the way; the lower bounds in the list count on this. From version 24 only the steps
        // below 25 and 26 run.
        if (!step.appliesTo(from))
            continue;
        const TableInfo &table = tableNamed(step.table);
        switch (step.action) {
        case Action::AddColumns:
            // SQLite adds one column per ALTER TABLE, so each column takes a statement of its own.
            for (const QString &column : step.columns)
                db.customStatement(table.addColumnStatement(column));
            break;
        case Action::CreateTable:
            db.customStatement(table.createStatement());
            break;
        case Action::RemoteUserUniqueness:
            // Has to come before the index: SQLite refuses to create a unique index while two rows
            // share a value.
            db.ensureRemoteUserUniqueness();
            db.customStatement(remoteUserIndexStatement());
            break;
        }
    }
}
