/*
 * Builds JSON answers by joining text, with no JSON library, until each body reaches the size
 * asked for. The varying fields all derive from the record's index, so the same size gives the
 * same bytes on every run. The size is checked before a record and the record then added whole, so
 * a body runs past its target rather than ending inside a record.
 */
#include "support/large_answers.h"

namespace LargeAnswers {
namespace {

QByteArray num(qint64 n) { return QByteArray::number(n); }

// A stable, distinct 64-digit hash and 36-character id per record.
QByteArray hashOf(qint64 n) { return QByteArray::number(n * 2654435761LL + 12345, 16).rightJustified(64, 'a'); }
// The fixed part has 24 characters and the padded hex 12, which makes 36; 255 ends in
// 0000000000ff.
QByteArray syncIdOf(qint64 n)
{
    const QByteArray hex = QByteArray::number(n, 16).rightJustified(12, '0');
    return "5f0c7e2a-41d3-4b8e-9a6f-" + hex;
}
// The offsets keep each field at two digits without padding: months 01 to 09, days 10 to 19,
// minutes 10 to 59. For n = 57 this gives 2025-04-17T08:17:00.000Z. Times do not rise with n, and
// repeat after 450 records.
QByteArray timeOf(qint64 n)
{
    return "2025-0" + num(1 + n % 9) + "-1" + num(n % 10) + "T08:" + num(10 + n % 50) + ":00.000Z";
}

} // namespace

Answer catalogue(qint64 bytes)
{
    Answer answer;
    answer.body.reserve(bytes + 4096);
    // A description as teachers write them: prose, math and Chinese.
    const QByteArray description =
        R"(Quadratic functions from the ground up: vertex form $y = a(x-h)^2 + k$, the discriminant )"
        R"($\\Delta = b^2 - 4ac$ and what it tells about roots, completing the square, and word problems )"
        "\xe4\xba\x8c\xe6\xac\xa1\xe5\x87\xbd\xe6\x95\xb0\xe7\x9a\x84\xe5\x9b\xbe\xe5\x83\x8f\xe4\xb8\x8e\xe6\x80\xa7"
        "\xe8\xb4\xa8. Weekly practice sets with worked solutions; suited to grade 9 and 10.";
    answer.body += '[';
    for (qint64 i = 0; answer.body.size() < bytes; ++i) {
        if (i > 0)
            answer.body += ',';
        // The description goes in unescaped, so it must already be valid JSON text: the doubled
        // backslash in its raw string reads back as one. Label ids run from 4 to 23 and so never
        // meet the fixed 3.
        answer.body += R"({"course_id":)" + num(1000 + i) + R"(,"subject":"Algebra II, section )" + num(i)
            + R"(","grade":"Grade 10","description":")" + description + R"(","teacher_id":)" + num(50 + i % 700)
            + R"(,"teacher_name":"Teacher )" + num(i % 700) + R"(","teacher_avatar_url":"https://cdn.example.org/a/)"
            + num(i % 700) + R"(.png","visibility":"public","published_at":")" + timeOf(i)
            + R"(","latest_bundle_version_id":)" + num(9000 + i)
            + R"(,"subject_labels":[{"subject_label_id":3,"slug":"math","name":"Mathematics","is_active":true},)"
            + R"({"subject_label_id":)" + num(4 + i % 20) + R"(,"slug":"algebra","name":"Algebra","is_active":true}]})";
        ++answer.sessions;
    }
    answer.body += ']';
    return answer;
}

Answer manifest(qint64 bytes)
{
    Answer answer;
    answer.body.reserve(bytes + 4096);
    // Sessions take about half, chapter chunks a tenth, progress rows the rest.
    answer.body += R"({"sessions":[)";
    for (qint64 i = 0; answer.body.size() < bytes / 2; ++i) {
        if (i > 0)
            answer.body += ',';
        answer.body += R"({"session_sync_id":")" + syncIdOf(i) + R"(","updated_at":")" + timeOf(i)
            + R"(","envelope_hash":")" + hashOf(i) + R"("})";
        ++answer.sessions;
    }
    answer.body += R"(],"progress_chunks":[)";
    // The limit counts the whole body so far, not this list: for 1000000 bytes, sessions stop at
    // 500000, chunks at 600000 and rows at 1000000.
    for (qint64 i = 0; answer.body.size() < bytes * 6 / 10; ++i) {
        if (i > 0)
            answer.body += ',';
        answer.body += R"({"student_user_id":)" + num(100 + i % 500) + R"(,"course_id":)" + num(40 + i % 7)
            + R"(,"chapter_key":"ch)" + num(i % 30) + R"(","updated_at":")" + timeOf(i) + R"(","envelope_hash":")"
            + hashOf(i + 7) + R"("})";
        ++answer.chunks;
    }
    answer.body += R"(],"progress_rows":[)";
    for (qint64 i = 0; answer.body.size() < bytes; ++i) {
        if (i > 0)
            answer.body += ',';
        // Student, course and kp_key together repeat only after 21000 rows. The shift by 11 gives
        // row i another hash than session i.
        answer.body += R"({"student_user_id":)" + num(100 + i % 500) + R"(,"course_id":)" + num(40 + i % 7)
            + R"(,"kp_key":"ch)" + num(i % 30) + ".kp" + num(i % 40) + R"(","updated_at":")" + timeOf(i)
            + R"(","envelope_hash":")" + hashOf(i + 11) + R"("})";
        ++answer.rows;
    }
    answer.body += "]}";
    return answer;
}

Answer fetch(qint64 bytes)
{
    Answer answer;
    answer.body.reserve(bytes + 4096);
    // An encrypted session of a few hundred messages, as base64.
    QByteArray envelope;
    // Made once and repeated in every session: at least 98304 characters, which base64 turns into
    // at least 131072.
    for (int i = 0; envelope.size() < 96 * 1024; ++i)
        envelope += QByteArray::number(i * 7919LL, 36);
    envelope = envelope.toBase64();
    answer.body += R"({"sessions":[)";
    // One record exceeds 128 KiB, so the overshoot can be large: 1 MiB takes 8 sessions, since 7
    // end near 920000 bytes.
    for (qint64 i = 0; answer.body.size() < bytes; ++i) {
        if (i > 0)
            answer.body += ',';
        answer.body += R"({"cursor_id":)" + num(i + 1) + R"(,"session_sync_id":")" + syncIdOf(i)
            + R"(","course_id":40,"student_user_id":)" + num(100 + i % 500)
            + R"(,"teacher_user_id":9,"sender_user_id":9,"chapter_key":"ch1","updated_at":")" + timeOf(i)
            + R"(","envelope":")" + envelope + R"(","envelope_hash":")" + hashOf(i) + R"("})";
        ++answer.sessions;
    }
    answer.body += R"(],"progress_chunks":[],"progress_rows":[]})";
    return answer;
}

} // namespace LargeAnswers
