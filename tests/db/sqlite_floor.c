/* See sqlite_floor.h. Plain C99 over the system's libsqlite3. */
#include "sqlite_floor.h"

#include <sqlite3.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* ---- the application's statements, as it writes them ---------------------- */

#define PROGRESS_COLUMNS                                                                                  \
    "\"id\", \"student_id\", \"course_version_id\", \"kp_key\", \"lit\", \"lit_percent\", \"question_level\", " \
    "\"summary_text\", \"summary_raw_response\", \"summary_valid\", \"updated_at\""

/* The three usual lower-case spellings are ranked in SQL; whatever else is stored, NULL included,
   goes to the C callback, which ignores ASCII case and gives 0 for an unknown level. */
#define STORED_RANK                                                                                       \
    "(CASE \"question_level\" WHEN 'hard' THEN 3 WHEN 'medium' THEN 2 WHEN 'easy' THEN 1 "                \
    "ELSE question_level_rank(\"question_level\") END)"
/* Clamped percent times ten plus the rank, so 80 percent at medium is 802. The rank is at most 3
   and can only decide between equal percents. The text has no outer parentheses, so whoever uses
   it in a larger expression must add them. */
#define STORED_STRENGTH "min(max(\"lit_percent\", 0), 100) * 10 + " STORED_RANK
/* The clamp reduces the difference in strength to its sign: 1 takes the incoming value, -1 keeps
   the stored one, and 0 lets the newer time win. Stored times are whole seconds, so an incoming
   5500 ms beats a stored 5 (5000 ms), while an exact 5000 ms does not. */
#define TAKE_INCOMING                                                                                     \
    "CASE min(max(?12 - (" STORED_STRENGTH "), -1), 1) WHEN 1 THEN 1 WHEN 0 THEN ?11 > \"updated_at\" * 1000 " \
    "ELSE 0 END"

/* SQLite evaluates each right-hand side against the row as it was before the update, so the order
   of the assignments does not matter and the TAKE_INCOMING tests agree with one another. Lit and
   percent can only rise. The typeof and range tests make a row with unexpected storage match
   nothing, which merge_row sees as zero changes; the range also keeps updated_at * 1000 far inside
   64 bits. */
static const char kMergeUpdate[] =
    "UPDATE \"progress_entries\" SET "
    "\"lit\" = (\"lit\" <> 0 OR ?4 <> 0 OR max(\"lit_percent\", ?5) >= 100), "
    "\"lit_percent\" = max(\"lit_percent\", ?5), "
    "\"question_level\" = CASE WHEN " STORED_RANK " < ?13 THEN ?6 ELSE \"question_level\" END, "
    "\"summary_text\" = CASE WHEN " TAKE_INCOMING " THEN ?7 ELSE \"summary_text\" END, "
    "\"summary_raw_response\" = CASE WHEN " TAKE_INCOMING " THEN ?8 ELSE \"summary_raw_response\" END, "
    "\"summary_valid\" = CASE WHEN " TAKE_INCOMING " THEN ?9 ELSE \"summary_valid\" END, "
    "\"updated_at\" = CASE WHEN " TAKE_INCOMING " THEN ?10 ELSE \"updated_at\" END "
    "WHERE \"student_id\" = ?1 AND \"course_version_id\" = ?2 AND \"kp_key\" = ?3 "
    "AND typeof(\"lit\") = 'integer' AND typeof(\"lit_percent\") = 'integer' "
    "AND typeof(\"updated_at\") = 'integer' AND \"updated_at\" BETWEEN -100000000000 AND 100000000000 "
    "AND typeof(\"summary_valid\") IN ('integer', 'null') "
    "AND typeof(\"question_level\") IN ('text', 'null')";

/* Parameters 1 to 10 carry the same values as in kMergeUpdate, so merge_row can bind both alike.
   DO NOTHING turns a uniqueness conflict into zero changed rows instead of an error, and that is
   the signal to try the update. */
static const char kMergeInsert[] =
    "INSERT INTO \"progress_entries\" (\"student_id\", \"course_version_id\", \"kp_key\", \"lit\", \"lit_percent\", "
    "\"question_level\", \"summary_text\", \"summary_raw_response\", \"summary_valid\", \"updated_at\") "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10) ON CONFLICT DO NOTHING";

/* read_progress_row picks the columns by position, so a change to PROGRESS_COLUMNS has to be
   matched there. */
static const char kReadProgress[] = "SELECT " PROGRESS_COLUMNS " FROM \"progress_entries\" "
                                    "WHERE \"student_id\" = ? AND \"course_version_id\" = ?";

static const char kReadOneProgress[] = "SELECT " PROGRESS_COLUMNS " FROM \"progress_entries\" "
                                       "WHERE \"student_id\" = ? AND \"course_version_id\" = ? AND \"kp_key\" = ?";

/* The join gives one row for each link of an entry's course version, so an entry can appear
   several times or, without a link, not at all. */
static const char kChangeTimes[] =
    "SELECT crl.remote_course_id AS remote_course_id, p.kp_key AS kp_key, p.updated_at AS updated_at "
    "FROM progress_entries p "
    "INNER JOIN course_remote_links crl ON crl.course_version_id = p.course_version_id "
    "WHERE p.student_id = ? AND p.kp_key <> ?";

/* floor_download_rows reads these columns by position, 0 to 5. */
static const char kReadState[] =
    "SELECT \"remote_user_id\", \"domain\", \"scope_key\", \"content_hash\", \"last_changed_at\", "
    "\"last_synced_at\" FROM \"sync_item_states\" WHERE remote_user_id = ? AND domain = ? AND scope_key = ?";

/* An upsert: excluded names the row that failed to go in. SQLite prepares this only if the table
   has a unique constraint or primary key on exactly the three conflict columns. */
static const char kWriteState[] =
    "INSERT INTO \"sync_item_states\" (\"remote_user_id\", \"domain\", \"scope_key\", \"content_hash\", "
    "\"last_changed_at\", \"last_synced_at\") VALUES (?, ?, ?, ?, ?, ?) "
    "ON CONFLICT (\"remote_user_id\", \"domain\", \"scope_key\") DO UPDATE SET "
    "\"content_hash\" = excluded.\"content_hash\", \"last_changed_at\" = excluded.\"last_changed_at\", "
    "\"last_synced_at\" = excluded.\"last_synced_at\"";

/* As the application opens its outermost transactions: the write lock first. */
static const char kBegin[] = "BEGIN IMMEDIATE";
static const char kCommit[] = "COMMIT";

/* These lists point at the very strings that statement_text hands to SQLite, so the published text
   and the executed text cannot drift apart. NULL ends each list. */
static const char *const kMergeStatements[] = {kBegin, kMergeUpdate, kMergeInsert, kCommit, NULL};
static const char *const kTypedReadStatements[] = {kReadProgress, NULL};
static const char *const kChangeTimeStatements[] = {kChangeTimes, NULL};
static const char *const kDownloadStatements[] = {kBegin, kReadState, kReadOneProgress, kMergeUpdate,
                                                  kMergeInsert, kWriteState, kCommit, NULL};

/* The arrays are static, so the caller must not free them. A value outside the four cases gives
   NULL instead of a list. */
const char *const *floor_statements(enum floor_case which)
{
    switch (which) {
    case FLOOR_MERGE:
        return kMergeStatements;
    case FLOOR_TYPED_READ:
        return kTypedReadStatements;
    case FLOOR_CHANGE_TIMES:
        return kChangeTimeStatements;
    case FLOOR_DOWNLOAD_ROWS:
        return kDownloadStatements;
    }
    return NULL;
}

/* ---- connection and kept statements --------------------------------------- */

enum { ST_BEGIN, ST_COMMIT, ST_UPDATE, ST_INSERT, ST_READ, ST_READ_ONE, ST_TIMES, ST_READ_STATE, ST_WRITE_STATE, ST_COUNT };

/* One connection with its prepared statements, which live until floor_close and are shared by all
   calls on this handle. */
struct floor_db {
    sqlite3 *handle;
    /* Indexed by the ST_ values; an entry stays NULL until statement() first needs it. */
    sqlite3_stmt *statements[ST_COUNT];
    /* Nonzero when the last row merged was written by the update. It outlives a single merge, so
       the next call starts with the same guess; a new connection starts at 0, with the insert
       first. */
    int updated_last;
};

/* The default stands for ST_WRITE_STATE, so a newly added enumerator needs its own case or it
   would be prepared with that text. */
static const char *statement_text(int which)
{
    switch (which) {
    case ST_BEGIN: return kBegin;
    case ST_COMMIT: return kCommit;
    case ST_UPDATE: return kMergeUpdate;
    case ST_INSERT: return kMergeInsert;
    case ST_READ: return kReadProgress;
    case ST_READ_ONE: return kReadOneProgress;
    case ST_TIMES: return kChangeTimes;
    case ST_READ_STATE: return kReadState;
    default: return kWriteState;
    }
}

/* The kept statement, prepared on its first use; NULL on failure. */
static sqlite3_stmt *statement(floor_db *db, int which)
{
    /* A failed prepare leaves the entry NULL, so a later call tries again. */
    if (!db->statements[which]
        && sqlite3_prepare_v2(db->handle, statement_text(which), -1, &db->statements[which], NULL) != SQLITE_OK)
        return NULL;
    return db->statements[which];
}

/* Ranks run from 1 to 3 by position in the names array, and 0 means no match. Lengths are compared
   first because the text comes with a byte count and a prefix must not match: "HARD" gives 3,
   "harder" gives 0. */
static int level_rank(const unsigned char *text, int bytes)
{
    static const char *const names[] = {"easy", "medium", "hard"};
    for (int rank = 1; rank <= 3; ++rank)
        if (bytes == (int)strlen(names[rank - 1]) && sqlite3_strnicmp((const char *)text, names[rank - 1], bytes) == 0)
            return rank;
    return 0;
}

/* The SQL face of level_rank, so that stored levels and incoming ones are ranked by the same rule. */
static void level_rank_sql(sqlite3_context *context, int argc, sqlite3_value **argv)
{
    (void)argc;
    const unsigned char *text = sqlite3_value_type(argv[0]) == SQLITE_NULL ? NULL : sqlite3_value_text(argv[0]);
    /* The byte count is asked for after sqlite3_value_text, since that call may convert the value
       and change its length. */
    sqlite3_result_int(context, text ? level_rank(text, sqlite3_value_bytes(argv[0])) : 0);
}

floor_db *floor_open(const char *path)
{
    /* Zeroed memory matters here: the statement entries must start as NULL both for statement()
       and for floor_close(). */
    floor_db *db = calloc(1, sizeof *db);
    if (!db)
        return NULL;
    /* The application's settings of a connection: without them the floor
       flushed the disk at every commit and kept 2 MiB of pages. */
    if (sqlite3_open_v2(path, &db->handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, NULL)
            != SQLITE_OK
        || sqlite3_exec(db->handle, FLOOR_CONNECTION_PRAGMAS, NULL, NULL, NULL) != SQLITE_OK
        || sqlite3_create_function(db->handle, "question_level_rank", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, NULL,
                                   level_rank_sql, NULL, NULL)
               != SQLITE_OK) {
        /* sqlite3_open_v2 usually hands out a handle even when it fails, and that handle still has
           to be closed. */
        floor_close(db);
        return NULL;
    }
    return db;
}

/* Writes the settings as SQLite reports them, as "name=value" pairs separated by single spaces.
   The buffer needs at least one byte; a text that does not fit gives -1. */
int floor_settings(sqlite3 *handle, char *out, size_t size)
{
    static const char *const names[] = {"journal_mode", "synchronous", "cache_size"};
    size_t used = 0;
    out[0] = '\0';
    for (size_t i = 0; i < sizeof names / sizeof *names; ++i) {
        char sql[64];
        sqlite3_stmt *st = NULL;
        snprintf(sql, sizeof sql, "PRAGMA %s", names[i]);
        /* Finalizing is harmless when the prepare failed, because st is then NULL. */
        if (sqlite3_prepare_v2(handle, sql, -1, &st, NULL) != SQLITE_OK || sqlite3_step(st) != SQLITE_ROW) {
            sqlite3_finalize(st);
            return -1;
        }
        /* The value is formatted before the finalize, as the column text belongs to the statement
           and dies with it. */
        const int n = snprintf(out + used, size - used, "%s%s=%s", used ? " " : "", names[i],
                               (const char *)sqlite3_column_text(st, 0));
        sqlite3_finalize(st);
        /* snprintf returns the length it wanted to write, so a result that reaches the remaining
           space means the text was cut. */
        if (n < 0 || (size_t)n >= size - used)
            return -1;
        used += (size_t)n;
    }
    return 0;
}

sqlite3 *floor_handle(floor_db *db) { return db->handle; }

/* Accepts NULL and a half-opened connection. Statements go first because sqlite3_close refuses to
   close a connection that still has some; finalizing a NULL entry does nothing. */
void floor_close(floor_db *db)
{
    if (!db)
        return;
    for (int i = 0; i < ST_COUNT; ++i)
        sqlite3_finalize(db->statements[i]);
    sqlite3_close(db->handle);
    free(db);
}

/* For statements that take no parameters and return no rows. The reset follows the step whatever
   its result, so the kept statement can be run again. */
static int run(floor_db *db, int which)
{
    sqlite3_stmt *st = statement(db, which);
    if (!st)
        return -1;
    const int rc = sqlite3_step(st);
    sqlite3_reset(st);
    return rc == SQLITE_DONE ? 0 : -1;
}

/* SQLITE_STATIC makes SQLite keep the pointer without copying, so the text must stay valid and
   unchanged until the statement has been stepped. */
static void bind_text_or_null(sqlite3_stmt *st, int index, const char *text)
{
    if (text)
        sqlite3_bind_text(st, index, text, -1, SQLITE_STATIC);
    else
        sqlite3_bind_null(st, index);
}

/* ---- the merge -------------------------------------------------------------- */

static int level_rank_of(const char *level)
{
    return level ? level_rank((const unsigned char *)level, (int)strlen(level)) : 0;
}

/* One row: the statement that wrote last goes first, as the application does. */
static int merge_row(floor_db *db, int64_t student, int64_t course, const floor_merge_row *row)
{
    const int rank = level_rank_of(row->question_level);
    /* At most two tries. In a run of new rows, or of existing ones, the first try hits and each
       row costs one statement; when the kind changes, the first try changes nothing and the second
       writes. */
    for (int pass = 0; pass < 2; ++pass) {
        const int update = pass == 0 ? db->updated_last : !db->updated_last;
        sqlite3_stmt *st = statement(db, update ? ST_UPDATE : ST_INSERT);
        if (!st)
            return -1;
        sqlite3_bind_int64(st, 1, student);
        sqlite3_bind_int64(st, 2, course);
        sqlite3_bind_text(st, 3, row->kp_key, -1, SQLITE_STATIC);
        sqlite3_bind_int64(st, 4, row->lit ? 1 : 0);
        sqlite3_bind_int64(st, 5, row->lit_percent);
        bind_text_or_null(st, 6, row->question_level);
        bind_text_or_null(st, 7, row->summary_text);
        bind_text_or_null(st, 8, row->summary_raw_response);
        if (row->summary_valid < 0)
            sqlite3_bind_null(st, 9);
        else
            sqlite3_bind_int64(st, 9, row->summary_valid);
        /* Stored times are whole seconds: 5500 ms becomes 5. The update also receives the full
           milliseconds as parameter 11 to settle ties. */
        sqlite3_bind_int64(st, 10, row->updated_ms / 1000);
        /* Only the update has parameters 11 to 13. */
        if (update) {
            sqlite3_bind_int64(st, 11, row->updated_ms);
            /* Same scale as STORED_STRENGTH: 80 percent at medium gives 80 * 10 + 2 = 802. */
            sqlite3_bind_int64(st, 12, row->lit_percent * 10 + rank);
            /* With a minimum of 1, a stored level of rank 0 is replaced by whatever comes in, even
               NULL or an unknown word, while a stored "easy" (1) gives way only to medium or hard. */
            sqlite3_bind_int64(st, 13, rank > 1 ? rank : 1);
        }
        const int rc = sqlite3_step(st);
        sqlite3_reset(st);
        if (rc != SQLITE_DONE)
            return -1;
        /* A step can finish without error and still write nothing, so the count of changed rows
           decides whether the other statement gets its turn. */
        if (sqlite3_changes(db->handle) > 0) {
            db->updated_last = update;
            return 0;
        }
    }
    /* Neither statement wrote: for example, the row exists, which blocks the insert, but its
       column types fail the tests in the update's WHERE clause. */
    return -1;
}

/* The whole batch runs in one transaction, so the cost of a commit is paid once and not for every
   row. */
int floor_merge(floor_db *db, int64_t student, int64_t course, const floor_merge_row *rows, size_t count)
{
    if (run(db, ST_BEGIN) != 0)
        return -1;
    for (size_t i = 0; i < count; ++i)
        if (merge_row(db, student, course, &rows[i]) != 0)
            return -1;
    return run(db, ST_COMMIT);
}

/* ---- typed rows --------------------------------------------------------------- */

typedef struct progress_row {
    int64_t id, student_id, course_version_id;
    /* This and the other texts are heap copies owned by the row and released by free_progress_row. */
    char *kp_key;
    int lit;
    int64_t lit_percent;
    char *question_level, *summary_text, *summary_raw_response; /* NULL for SQL NULL */
    int summary_valid;                                          /* -1 for SQL NULL */
    /* Whole seconds, as merge_row stores them. */
    int64_t updated_at;
} progress_row;

/* Returns a terminated heap copy that the caller frees. A copy is needed because SQLite's buffer
   lasts only until the next step, reset or conversion. NULL comes back for SQL NULL and also when
   memory runs out. */
static char *text_copy(sqlite3_stmt *st, int column)
{
    if (sqlite3_column_type(st, column) == SQLITE_NULL)
        return NULL;
    const unsigned char *text = sqlite3_column_text(st, column);
    /* Asked after sqlite3_column_text, so it counts the bytes of the UTF-8 form that is copied. */
    const int bytes = sqlite3_column_bytes(st, column);
    char *copy = malloc((size_t)bytes + 1);
    if (copy) {
        memcpy(copy, text, (size_t)bytes);
        copy[bytes] = 0;
    }
    return copy;
}

static void read_progress_row(sqlite3_stmt *st, progress_row *r)
{
    r->id = sqlite3_column_int64(st, 0);
    r->student_id = sqlite3_column_int64(st, 1);
    r->course_version_id = sqlite3_column_int64(st, 2);
    r->kp_key = text_copy(st, 3);
    r->lit = sqlite3_column_int64(st, 4) != 0;
    r->lit_percent = sqlite3_column_int64(st, 5);
    r->question_level = text_copy(st, 6);
    r->summary_text = text_copy(st, 7);
    r->summary_raw_response = text_copy(st, 8);
    r->summary_valid = sqlite3_column_type(st, 9) == SQLITE_NULL ? -1 : sqlite3_column_int64(st, 9) != 0;
    r->updated_at = sqlite3_column_int64(st, 10);
}

static void free_progress_row(progress_row *r)
{
    free(r->kp_key);
    free(r->question_level);
    free(r->summary_text);
    free(r->summary_raw_response);
}

/* Builds the full list of typed rows and then frees it; only the count leaves the function, or
   (size_t)-1 on failure. The hint is the expected number of rows: a good one avoids regrowing, and
   0 starts with no array. */
size_t floor_read_progress(floor_db *db, int64_t student, int64_t course, size_t hint)
{
    sqlite3_stmt *st = statement(db, ST_READ);
    if (!st)
        return (size_t)-1;
    sqlite3_bind_int64(st, 1, student);
    sqlite3_bind_int64(st, 2, course);
    size_t capacity = hint, count = 0;
    progress_row *rows = capacity ? malloc(capacity * sizeof *rows) : NULL;
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        if (count == capacity) {
            /* Doubling keeps the copying low for large results; from a hint of 0 the capacity goes
               1, 2, 4, 8. */
            capacity = capacity ? capacity * 2 : 1;
            progress_row *grown = realloc(rows, capacity * sizeof *rows);
            /* Leaving here keeps rc at SQLITE_ROW, so the rows read so far are freed below and the
               result is still (size_t)-1. The old array remains valid because rows was not
               overwritten. */
            if (!grown)
                break;
            rows = grown;
        }
        read_progress_row(st, &rows[count++]);
    }
    sqlite3_reset(st);
    for (size_t i = 0; i < count; ++i)
        free_progress_row(&rows[i]);
    free(rows);
    return rc == SQLITE_DONE ? count : (size_t)-1;
}

/* ---- generic rows: tagged values by position, names once per result --------- */

typedef struct value {
    /* SQLite's type code, which tells which of the other fields holds the value; for SQL NULL
       neither number is set. */
    int type;
    int64_t integer;
    double real;
    char *bytes; /* text or blob */
    int size;
} value;

/* Runs the same query as floor_read_progress, but each row becomes its own array of tagged values,
   with the column names copied once for the whole result. Again only the count is returned. */
size_t floor_read_progress_generic(floor_db *db, int64_t student, int64_t course, size_t hint)
{
    sqlite3_stmt *st = statement(db, ST_READ);
    if (!st)
        return (size_t)-1;
    sqlite3_bind_int64(st, 1, student);
    sqlite3_bind_int64(st, 2, course);
    const int columns = sqlite3_column_count(st);
    char **names = malloc((size_t)columns * sizeof *names);
    for (int c = 0; c < columns; ++c) {
        const char *name = sqlite3_column_name(st, c);
        names[c] = malloc(strlen(name) + 1);
        strcpy(names[c], name);
    }
    size_t capacity = hint, count = 0;
    value **rows = capacity ? malloc(capacity * sizeof *rows) : NULL;
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        if (count == capacity) {
            capacity = capacity ? capacity * 2 : 1;
            value **grown = realloc(rows, capacity * sizeof *rows);
            if (!grown)
                break;
            rows = grown;
        }
        value *row = malloc((size_t)columns * sizeof *row);
        for (int c = 0; c < columns; ++c) {
            value *v = &row[c];
            v->type = sqlite3_column_type(st, c);
            /* Set for each type, so the cleanup can free every cell without looking at its tag. */
            v->bytes = NULL;
            v->size = 0;
            if (v->type == SQLITE_INTEGER)
                v->integer = sqlite3_column_int64(st, c);
            else if (v->type == SQLITE_FLOAT)
                v->real = sqlite3_column_double(st, c);
            else if (v->type == SQLITE_TEXT || v->type == SQLITE_BLOB) {
                const void *data = v->type == SQLITE_TEXT ? (const void *)sqlite3_column_text(st, c)
                                                          : sqlite3_column_blob(st, c);
                v->size = sqlite3_column_bytes(st, c);
                /* One byte more than the data leaves room for the terminator; size does not count
                   it. */
                v->bytes = malloc((size_t)v->size + 1);
                memcpy(v->bytes, data, (size_t)v->size);
                v->bytes[v->size] = 0;
            }
        }
        rows[count++] = row;
    }
    sqlite3_reset(st);
    for (size_t i = 0; i < count; ++i) {
        for (int c = 0; c < columns; ++c)
            free(rows[i][c].bytes);
        free(rows[i]);
    }
    free(rows);
    for (int c = 0; c < columns; ++c)
        free(names[c]);
    free(names);
    return rc == SQLITE_DONE ? count : (size_t)-1;
}

/* ---- change times: a hash table of "<remote course>:<key>" -> newest ms ------- */

typedef struct slot {
    /* NULL marks an empty slot. The bytes are not terminated, so size has to go with them. */
    char *key;
    size_t size;
    int64_t ms;
} slot;

typedef struct table {
    slot *slots;
    size_t capacity, count; /* capacity a power of two */
} table;

/* Each byte is mixed in by XOR and a multiplication that wraps modulo 2^64, so the order of the
   bytes affects the result. */
static uint64_t hash_bytes(const char *bytes, size_t size)
{
    uint64_t h = 1469598103934665603ULL;
    for (size_t i = 0; i < size; ++i)
        h = (h ^ (unsigned char)bytes[i]) * 1099511628211ULL;
    return h;
}

/* Linear probing: returns the slot holding the key, or the empty slot where it belongs, and the
   caller tells them apart by the key pointer. The mask replaces a modulo only because capacity is
   a power of two, and the loop relies on at least one slot being empty. */
static slot *find_slot(slot *slots, size_t capacity, const char *key, size_t size)
{
    size_t i = (size_t)hash_bytes(key, size) & (capacity - 1);
    while (slots[i].key && !(slots[i].size == size && memcmp(slots[i].key, key, size) == 0))
        i = (i + 1) & (capacity - 1);
    return &slots[i];
}

/* Starts at 64 slots and doubles. Every key is placed anew because its position depends on the
   capacity. Key pointers move to the new array, so only the old array is freed; if the allocation
   fails, the table is left as it was. */
static int table_grow(table *t)
{
    const size_t capacity = t->capacity ? t->capacity * 2 : 64;
    slot *slots = calloc(capacity, sizeof *slots);
    if (!slots)
        return -1;
    for (size_t i = 0; i < t->capacity; ++i)
        if (t->slots[i].key)
            *find_slot(slots, capacity, t->slots[i].key, t->slots[i].size) = t->slots[i];
    free(t->slots);
    t->slots = slots;
    t->capacity = capacity;
    return 0;
}

/* Keeps the later time of a key; takes the key's bytes when it is new. */
static int table_put_latest(table *t, const char *key, size_t size, int64_t ms)
{
    /* Keeps the table at most half full: with 64 slots the 32nd key still fits, and the next call
       grows it to 128. An empty table grows here too, so find_slot is not called with a capacity
       of 0. */
    if (2 * (t->count + 1) > t->capacity && table_grow(t) != 0)
        return -1;
    slot *s = find_slot(t->slots, t->capacity, key, size);
    if (s->key) {
        if (ms > s->ms)
            s->ms = ms;
        return 0;
    }
    s->key = malloc(size);
    if (!s->key)
        return -1;
    memcpy(s->key, key, size);
    s->size = size;
    s->ms = ms;
    ++t->count;
    return 0;
}

/* Space and the ASCII range from tab to carriage return, whatever the locale. */
static int is_blank(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

/* Returns the number of distinct pairs of remote course and trimmed key, not the number of rows
   read, or (size_t)-1 on failure. The table keeps the newest time of each pair and is freed before
   returning. */
size_t floor_change_times(floor_db *db, int64_t student)
{
    sqlite3_stmt *st = statement(db, ST_TIMES);
    if (!st)
        return (size_t)-1;
    sqlite3_bind_int64(st, 1, student);
    sqlite3_bind_text(st, 2, "__view_state__", -1, SQLITE_STATIC);
    table t = {NULL, 0, 0};
    char key[512];
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        const int remote_type = sqlite3_column_type(st, 0);
        /* A real number is cut to its whole part, and other types become 0, which the test below
           drops together with ids under 1. */
        int64_t remote = remote_type == SQLITE_INTEGER ? sqlite3_column_int64(st, 0)
                         : remote_type == SQLITE_FLOAT ? (int64_t)sqlite3_column_double(st, 0)
                                                       : 0;
        if (remote < 1 || sqlite3_column_type(st, 1) != SQLITE_TEXT)
            continue;
        const unsigned char *text = sqlite3_column_text(st, 1);
        int begin = 0, end = sqlite3_column_bytes(st, 1);
        while (begin < end && is_blank(text[begin]))
            ++begin;
        while (end > begin && is_blank(text[end - 1]))
            --end;
        /* Keys made only of blanks are left out. */
        if (begin == end)
            continue;
        int64_t ms;
        if (sqlite3_column_type(st, 2) == SQLITE_INTEGER) {
            const int64_t n = sqlite3_column_int64(st, 2);
            /* Values up to 1000000000000 are taken as seconds and scaled, larger ones as
               milliseconds already: 1700000000 becomes 1700000000000. */
            ms = n <= 1000000000000LL ? n * 1000 : n;
        } else {
            continue; /* this floor reads the integers this system stores */
        }
        /* "<remote>:<key>" */
        char digits[24];
        /* The digits come out lowest first and are then copied backwards: 42 is collected as "24"
           and written as "42". A 64-bit value has at most 19 digits, so the buffer is large
           enough. */
        int d = 0;
        for (int64_t n = remote; n > 0; n /= 10)
            digits[d++] = (char)('0' + n % 10);
        size_t size = 0;
        while (d > 0)
            key[size++] = digits[--d];
        key[size++] = ':';
        const size_t length = (size_t)(end - begin);
        /* Checked before the copy; a row whose combined key exceeds the buffer is not counted. */
        if (size + length > sizeof key)
            continue;
        memcpy(key + size, text + begin, length);
        size += length;
        /* Out of memory: rc is still SQLITE_ROW, so the function returns (size_t)-1 after the
           cleanup. */
        if (table_put_latest(&t, key, size, ms) != 0)
            break;
    }
    sqlite3_reset(st);
    const size_t count = t.count;
    for (size_t i = 0; i < t.capacity; ++i)
        free(t.slots[i].key);
    free(t.slots);
    return rc == SQLITE_DONE ? count : (size_t)-1;
}

/* ---- downloaded rows ------------------------------------------------------------ */

/* Days from 1970-01-01 to a civil date (proleptic Gregorian). */
static int64_t days_from_civil(int64_t y, int m, int d)
{
    /* Years are counted from March, which puts the leap day at the end; January and February
       belong to the year before. */
    y -= m <= 2;
    /* Rounds down for negative years too, where plain division would round towards zero: -1 gives
       era -1. */
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    /* Days since 1 March: 1 March gives 0 and 1 April gives 31. */
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    /* 146097 is the number of days in 400 years, and 719468 moves day 0 to the epoch. For
       1970-01-01, y is 1969, era 4 and doe 135080, so 584388 + 135080 - 719468 = 0. */
    return era * 146097 + doe - 719468;
}

/* Returns 0 when all count characters are digits. It stops at the first other character, the
   terminator included, so a short string is not read past its end. */
static int digits_at(const char *s, int count, int *out)
{
    int v = 0;
    for (int i = 0; i < count; ++i) {
        if (s[i] < '0' || s[i] > '9')
            return -1;
        v = v * 10 + (s[i] - '0');
    }
    *out = v;
    return 0;
}

/* "yyyy-MM-ddTHH:mm:ss[.fff]" and "Z" or "+hh:mm": milliseconds since the epoch. */
static int parse_time(const char *s, int64_t *ms)
{
    int y, mo, d, h, mi, se, frac = 0;
    /* The order from left to right matters: each test runs only if all earlier characters were
       present, which keeps a short string from being read beyond its terminator. */
    if (digits_at(s, 4, &y) || s[4] != '-' || digits_at(s + 5, 2, &mo) || s[7] != '-' || digits_at(s + 8, 2, &d)
        || s[10] != 'T' || digits_at(s + 11, 2, &h) || s[13] != ':' || digits_at(s + 14, 2, &mi) || s[16] != ':'
        || digits_at(s + 17, 2, &se))
        return -1;
    const char *p = s + 19;
    if (*p == '.') {
        /* The scale falls 100, 10, 1, 0, so ".5" gives 500 and digits after the third add nothing:
           ".1239" gives 123. */
        int scale = 100;
        for (++p; *p >= '0' && *p <= '9'; ++p, scale /= 10)
            frac += scale * (*p - '0');
    }
    int offset = 0;
    if (*p == '+' || *p == '-') {
        int oh, om;
        if (digits_at(p + 1, 2, &oh) || p[3] != ':' || digits_at(p + 4, 2, &om))
            return -1;
        /* Seconds ahead of UTC, subtracted below: "+02:00" gives 7200, so 12:00 there becomes
           10:00 UTC. */
        offset = (*p == '-' ? -1 : 1) * (oh * 60 + om) * 60;
    } else if (*p != 'Z') {
        return -1;
    }
    *ms = ((days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + se - offset) * 1000) + frac;
    return 0;
}

typedef struct state_row {
    int64_t remote_user_id;
    char *domain, *scope_key, *content_hash;
    int64_t last_changed_at, last_synced_at;
} state_row;

static const char kDownloadDomain[] = "progress_download";

/* Handles the rows in blocks, each in its own transaction. For each row it parses the time, reads
   the sync state and the stored entry, merges unless the stored entry is newer, and writes the
   state. per_transaction must be above 0, or the loop would not advance. */
int floor_download_rows(floor_db *db, int64_t remote_user, int64_t student, int64_t course,
                        const floor_download_row *rows, size_t count, size_t per_transaction)
{
    /* Prepared before the first BEGIN, so a failure here returns with no transaction opened. */
    sqlite3_stmt *read_state = statement(db, ST_READ_STATE);
    sqlite3_stmt *read_one = statement(db, ST_READ_ONE);
    sqlite3_stmt *write_state = statement(db, ST_WRITE_STATE);
    if (!read_state || !read_one || !write_state)
        return -1;
    for (size_t first = 0; first < count; first += per_transaction) {
        if (run(db, ST_BEGIN) != 0)
            return -1;
        /* The last block may be shorter: 10 rows in blocks of 4 run as 0-3, 4-7 and 8-9. */
        const size_t last = first + per_transaction < count ? first + per_transaction : count;
        for (size_t i = first; i < last; ++i) {
            const floor_download_row *row = &rows[i];
            /* A shallow copy, so the parsed time can be set without touching the caller's row; the
               texts are still the caller's. */
            floor_merge_row merge = row->merge;
            if (parse_time(row->time_text, &merge.updated_ms) != 0)
                return -1;

            /* Its download state. */
            sqlite3_bind_int64(read_state, 1, remote_user);
            sqlite3_bind_text(read_state, 2, kDownloadDomain, -1, SQLITE_STATIC);
            sqlite3_bind_text(read_state, 3, row->scope_key, -1, SQLITE_STATIC);
            state_row state = {0};
            int found = 0;
            while (sqlite3_step(read_state) == SQLITE_ROW) {
                state.remote_user_id = sqlite3_column_int64(read_state, 0);
                state.domain = text_copy(read_state, 1);
                state.scope_key = text_copy(read_state, 2);
                state.content_hash = text_copy(read_state, 3);
                state.last_changed_at = sqlite3_column_int64(read_state, 4);
                state.last_synced_at = sqlite3_column_int64(read_state, 5);
                found = 1;
            }
            sqlite3_reset(read_state);

            /* The stored row. */
            sqlite3_bind_int64(read_one, 1, student);
            sqlite3_bind_int64(read_one, 2, course);
            sqlite3_bind_text(read_one, 3, merge.kp_key, -1, SQLITE_STATIC);
            progress_row stored;
            /* stored has no defined content until a row has been read, so have_row guards every
               use of it. */
            int have_row = 0;
            while (sqlite3_step(read_one) == SQLITE_ROW) {
                read_progress_row(read_one, &stored);
                have_row = 1;
            }
            sqlite3_reset(read_one);

            const int64_t seconds = merge.updated_ms / 1000;
            /* Compared in whole seconds, and a tie still merges: stored 100 against incoming 100
               goes to merge_row, stored 101 is left alone. */
            const int apply = !have_row || !(stored.updated_at > seconds);
            if (apply && merge_row(db, student, course, &merge) != 0)
                return -1;

            /* Runs even when the merge was skipped, so an older download is still recorded with
               its hash. */
            sqlite3_bind_int64(write_state, 1, remote_user);
            sqlite3_bind_text(write_state, 2, kDownloadDomain, -1, SQLITE_STATIC);
            sqlite3_bind_text(write_state, 3, row->scope_key, -1, SQLITE_STATIC);
            sqlite3_bind_text(write_state, 4, row->content_hash, -1, SQLITE_STATIC);
            /* Both the change time and the sync time receive the downloaded row's own time, not
               the clock. */
            sqlite3_bind_int64(write_state, 5, seconds);
            sqlite3_bind_int64(write_state, 6, seconds);
            const int rc = sqlite3_step(write_state);
            sqlite3_reset(write_state);
            if (have_row)
                free_progress_row(&stored);
            if (found) {
                free(state.domain);
                free(state.scope_key);
                free(state.content_hash);
            }
            /* Tested only after the copies are freed, so a failed write does not leak them. */
            if (rc != SQLITE_DONE)
                return -1;
        }
        if (run(db, ST_COMMIT) != 0)
            return -1;
    }
    return 0;
}
