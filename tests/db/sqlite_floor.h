/* The floor the database benchmarks are measured against: the application's
   statements, word for word, issued straight through SQLite's C interface
   by plain C, with the values read into plain C structures. Built from C by
   the project and linked into bench_database, which runs both in one
   process on the same files. */
#ifndef BRIGHTLORE_SQLITE_FLOOR_H
#define BRIGHTLORE_SQLITE_FLOOR_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct floor_db floor_db;
typedef struct sqlite3 sqlite3;

/* What the application sets on each connection it opens (AppDatabase). */
#define FLOOR_CONNECTION_PRAGMAS "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA cache_size=-16384;"

/* Opens the file with the application's open flags, its connection settings
   and its SQL function. Statements are prepared on first use and kept. NULL
   on failure. */
floor_db *floor_open(const char *path);
void floor_close(floor_db *db);
sqlite3 *floor_handle(floor_db *db);

/* A connection's journal mode, synchronisation and cache size as
   "journal_mode=wal synchronous=1 cache_size=-16384"; 0 on success. */
int floor_settings(sqlite3 *handle, char *out, size_t size);

/* The texts of the statements a case runs, NULL-terminated. */
enum floor_case {
    FLOOR_MERGE,          /* the synchronisation merge of progress rows */
    FLOOR_TYPED_READ,     /* the progress rows of a student's course */
    FLOOR_CHANGE_TIMES,   /* the change time of each progress row, by remote course */
    FLOOR_DOWNLOAD_ROWS   /* the database work of downloaded progress rows */
};
const char *const *floor_statements(enum floor_case which);

/* One downloaded row of the merge (texts in UTF-8, NULL for none). */
typedef struct floor_merge_row {
    const char *kp_key;
    int lit;
    int64_t lit_percent; /* already bounded to 0..100 */
    const char *question_level;
    const char *summary_text;
    const char *summary_raw_response;
    int summary_valid; /* -1 for none */
    int64_t updated_ms;
} floor_merge_row;

/* The merge of `count` rows into (student, course) in one transaction.
   0 on success. */
int floor_merge(floor_db *db, int64_t student, int64_t course, const floor_merge_row *rows, size_t count);

/* Reads the student's progress rows of the course into structures, then
   frees them; returns the number of rows (or (size_t)-1). The result array
   starts at `hint` rows and doubles as it fills. */
size_t floor_read_progress(floor_db *db, int64_t student, int64_t course, size_t hint);

/* The same statement, each row read as an array of tagged values. */
size_t floor_read_progress_generic(floor_db *db, int64_t student, int64_t course, size_t hint);

/* The newest change time per "<remote course id>:<trimmed key>" of the
   student's rows, in a hash table; returns the number of keys. */
size_t floor_change_times(floor_db *db, int64_t student);

/* One downloaded progress row as the download applies it: its time text,
   the scope and hash of its download state, and the merged values. */
typedef struct floor_download_row {
    floor_merge_row merge; /* updated_ms is read from time_text */
    const char *time_text; /* ISO-8601, as the server sends it */
    const char *scope_key;
    const char *content_hash;
} floor_download_row;

/* Applies `count` rows in transactions of `per_transaction` rows: per row
   the time parsed, its download state read, the stored row read, the merge
   and the state written. 0 on success. */
int floor_download_rows(floor_db *db, int64_t remote_user, int64_t student, int64_t course,
                        const floor_download_row *rows, size_t count, size_t per_transaction);

#ifdef __cplusplus
}
#endif

#endif
