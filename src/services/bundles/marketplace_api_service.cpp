/*
 * Turns each marketplace operation into one HTTP call on a shared transport and its JSON answer
 * into typed records. An operation builds a path, a query or a body and hands them to the thin
 * _get, _post or _getResponse wrappers. Long lists are decoded object by object in
 * _decodeListAnswer, and lists that carry an etag go through _conditionalList, which also
 * understands "not modified". Failures are raised as MarketplaceApiException, with the HTTP status
 * where there is one, so callers can tell a 404 from other errors.
 */
#include "services/bundles/marketplace_api_service.h"

namespace {
// Handed to the transport as its way to raise errors, which is why callers below can catch
// MarketplaceApiException and ask for its status. It must not return.
[[noreturn]] void raiseMarketplace(const QString &message, std::optional<int> status)
{
    throw MarketplaceApiException(message, status);
}

// Passes an object through unchanged; an array, a plain value or null fails here, before any code
// looks up a field in it.
nlohmann::json requireObject(nlohmann::json decoded)
{
    if (!decoded.is_object())
        throw MarketplaceApiException(QStringLiteral("Unexpected response format."));
    return decoded;
}

QString id(qint64 value) { return QString::number(value); }

nlohmann::ordered_json idArray(const QList<qint64> &ids)
{
    // Made as an array explicitly, so an empty id list is sent as [] and not as null, the value of
    // a default-constructed json.
    auto array = nlohmann::ordered_json::array();
    for (qint64 value : ids)
        array.push_back(value);
    return array;
}

// An explicit {} for calls without fields; a default-constructed json would be null.
nlohmann::ordered_json emptyBody() { return nlohmann::ordered_json::object(); }
} // namespace

MarketplaceApiService::MarketplaceApiService(SecureStorageService &secureStorage, const QString &baseUrl,
                                             std::chrono::milliseconds stallTimeout,
                                             std::chrono::milliseconds deadline)
    : m_transport(secureStorage, baseUrl, &raiseMarketplace)
{
    // The limits are set once on the one transport, so they hold for every operation of this
    // object.
    m_transport.setStallTimeout(stallTimeout);
    m_transport.setDeadline(deadline);
    m_transport.setAnswerLimit(kAnswerLimit);
    m_transport.setDownloadLimit(kDownloadLimit);
}

// Gives the whole answer with status and etag, which _conditionalList needs; _get gives only the
// decoded JSON. The parameters are by value so that they live in the coroutine's frame, and are
// moved on from there.
QCoro::Task<BackendAnswer> MarketplaceApiService::_getResponse(QString path, BackendQuery params,
                                                               std::optional<QString> ifNoneMatch)
{
    co_return co_await m_transport.getResponse(std::move(path), std::move(params), std::move(ifNoneMatch));
}

QCoro::Task<nlohmann::json> MarketplaceApiService::_get(QString path, BackendQuery params)
{
    co_return co_await m_transport.get(std::move(path), std::move(params));
}

QCoro::Task<nlohmann::json> MarketplaceApiService::_getPublic(QString path)
{
    co_return co_await m_transport.getPublic(std::move(path));
}

QCoro::Task<nlohmann::json> MarketplaceApiService::_post(QString path, nlohmann::ordered_json body, BackendQuery params)
{
    co_return co_await m_transport.post(std::move(path), std::move(body), std::move(params));
}

// Builds the records while the answer is being decoded, so a long list never has to exist as a
// full JSON tree beside its records. For a root list of two objects the sink is called twice with
// an empty key and two records are appended; what is left must then still be an array.
template <typename T>
QCoro::Task<QList<T>> MarketplaceApiService::_decodeListAnswer(BackendAnswer answer)
{
    QList<T> out;
    JsonDepth::ListedSink sink;
    // Captures the result list by reference, which holds because the list lives in this
    // coroutine's frame until the decoding has been awaited. Returning true says the object has
    // been taken; false leaves it in the remaining JSON.
    sink.take = [&out](std::string_view key, nlohmann::json &object) {
        if (!key.empty())
            return false; // not a list at the root: refused below
        out.append(T::fromJson(object));
        return true;
    };
    nlohmann::json rest;
    try {
        QCoro::Task<nlohmann::json> decoding = m_transport.decodeListed(std::move(answer), std::move(sink));
        rest = co_await std::move(decoding);
    } catch (const JsonTypeError &) {
        // A field of the wrong type in a record is reported just like an answer of the wrong
        // shape, and the records already built are dropped with it.
        throw MarketplaceApiException(QStringLiteral("Unexpected response format."));
    }
    // An empty list passes as an array and gives an empty result; an object such as an error
    // record at the root is refused.
    if (!rest.is_array())
        throw MarketplaceApiException(QStringLiteral("Unexpected response format."));
    co_return out;
}

template <typename T>
QCoro::Task<QList<T>> MarketplaceApiService::_getList(QString path, BackendQuery params)
{
    BackendAnswer answer = co_await _getResponse(std::move(path), std::move(params));
    QCoro::Task<QList<T>> decoding = _decodeListAnswer<T>(std::move(answer));
    co_return co_await std::move(decoding);
}

// Fetches a list unless the server says that the caller's copy, named by its etag, is still
// current. On "not modified" the items stay empty, so a caller must check notModified before
// taking an empty list to mean that nothing is there.
template <typename T>
QCoro::Task<MarketplaceListResult<T>> MarketplaceApiService::_conditionalList(QString path,
                                                                             std::optional<QString> ifNoneMatch)
{
    BackendAnswer answer = co_await _getResponse(std::move(path), {}, std::move(ifNoneMatch));
    MarketplaceListResult<T> result;
    // Copied before the answer is moved into the decoder below.
    result.etag = answer.etag;
    // A 304 answer has no body by the HTTP standard, so decoding it as a list would fail.
    if (answer.status == 304) {
        result.notModified = true;
        co_return result;
    }
    QCoro::Task<QList<T>> decoding = _decodeListAnswer<T>(std::move(answer));
    result.items = co_await std::move(decoding);
    co_return result;
}

// ---- catalogue and the student's enrolments ------------------------------------

QCoro::Task<QList<SubjectLabelSummary>> MarketplaceApiService::listSubjectLabels()
{
    co_return _decodeList<SubjectLabelSummary>(co_await _getPublic(QStringLiteral("/api/subject-labels")));
}

QCoro::Task<QList<CatalogCourse>> MarketplaceApiService::listCourses()
{
    co_return co_await _getList<CatalogCourse>(QStringLiteral("/api/catalog/courses"));
}

QCoro::Task<MarketplaceListResult<EnrollmentSummary>>
MarketplaceApiService::listEnrollmentsDelta(std::optional<QString> ifNoneMatch)
{
    co_return co_await _conditionalList<EnrollmentSummary>(QStringLiteral("/api/enrollments"), std::move(ifNoneMatch));
}

QCoro::Task<QList<EnrollmentSummary>> MarketplaceApiService::listEnrollments()
{
    // Sends no etag, so the server has nothing to compare with and the items are the full list.
    co_return (co_await listEnrollmentsDelta()).items;
}

QCoro::Task<QList<EnrollmentRequestSummary>> MarketplaceApiService::listStudentRequests()
{
    co_return co_await _getList<EnrollmentRequestSummary>(QStringLiteral("/api/enrollment-requests"));
}

QCoro::Task<void> MarketplaceApiService::createEnrollmentRequest(qint64 courseId, QString message)
{
    nlohmann::ordered_json body;
    body["course_id"] = courseId;
    // Sent as typed, neither trimmed nor checked for being blank.
    body["message"] = message.toStdString();
    co_await _post(QStringLiteral("/api/enrollment-requests"), std::move(body));
}

QCoro::Task<void> MarketplaceApiService::createQuitRequest(qint64 enrollmentId, QString reason)
{
    nlohmann::ordered_json body;
    body["reason"] = reason.toStdString();
    co_await _post(QStringLiteral("/api/enrollments/") + id(enrollmentId) + QStringLiteral("/quit-request"),
                   std::move(body));
}

QCoro::Task<QList<StudentQuitRequestSummary>> MarketplaceApiService::listStudentQuitRequests()
{
    nlohmann::json decoded;
    try {
        decoded = co_await _get(QStringLiteral("/api/enrollments/quit-requests"));
    } catch (const MarketplaceApiException &e) {
        // A 404 counts as "no quit requests" and gives an empty list. Any other failure goes on to
        // the caller, so that a server error is not mistaken for an empty list.
        if (e.statusCode() != 404)
            throw;
        co_return QList<StudentQuitRequestSummary>();
    }
    co_return _decodeList<StudentQuitRequestSummary>(decoded);
}

QCoro::Task<QList<EnrollmentDeletionEvent>> MarketplaceApiService::listEnrollmentDeletionEvents(std::optional<qint64> cursor)
{
    BackendQuery query;
    // A missing, zero or negative cursor sends no since_id and asks for the events without a lower
    // bound; a cursor of 42 sends since_id=42.
    if (cursor && *cursor > 0)
        query.append({QStringLiteral("since_id"), id(*cursor)});
    co_return co_await _getList<EnrollmentDeletionEvent>(QStringLiteral("/api/enrollments/deletion-events"),
                                                         std::move(query));
}

// ---- the teacher's courses -------------------------------------------------------

QCoro::Task<MarketplaceListResult<TeacherCourseSummary>>
MarketplaceApiService::listTeacherCoursesDelta(std::optional<QString> ifNoneMatch)
{
    co_return co_await _conditionalList<TeacherCourseSummary>(QStringLiteral("/api/teacher/courses"),
                                                              std::move(ifNoneMatch));
}

QCoro::Task<QList<TeacherCourseSummary>> MarketplaceApiService::listTeacherCourses()
{
    co_return (co_await listTeacherCoursesDelta()).items;
}

QCoro::Task<TeacherCourseSummary> MarketplaceApiService::createTeacherCourse(QString subject,
                                                                            QList<qint64> subjectLabelIds)
{
    nlohmann::ordered_json body;
    // Only the subject and the labels come from the caller; the grade and the description are
    // fixed for courses created here.
    body["subject"] = subject.trimmed().toStdString();
    body["grade"] = "";
    body["description"] = "Uploaded from Brightlore app.";
    body["subject_label_ids"] = idArray(subjectLabelIds);
    const nlohmann::json answer = requireObject(co_await _post(QStringLiteral("/api/teacher/courses"), std::move(body)));
    co_return decodeAnswerRecords<MarketplaceApiException>([&] { return TeacherCourseSummary::fromJson(answer); });
}

// Saves the labels, then lists the courses again to return the full record of this one. When that
// listing fails or lacks the course, the caller gets a reduced record made from the POST's own
// answer.
QCoro::Task<TeacherCourseSummary> MarketplaceApiService::updateCourseSubjectLabels(qint64 courseId,
                                                                                  QList<qint64> labelIds)
{
    nlohmann::ordered_json body;
    body["subject_label_ids"] = idArray(labelIds);
    const nlohmann::json answer = requireObject(co_await _post(
        QStringLiteral("/api/teacher/courses/") + id(courseId) + QStringLiteral("/subject-labels"), std::move(body)));

    // The labels are saved once the POST succeeded; a failed re-listing
    // must not report them as not saved.
    TeacherCourseSummary fromAnswer;
    // Besides the id and the labels this record keeps its default values, so a caller should not
    // overwrite a stored course with it wholesale. Without a "subject_labels" key the labels stay
    // empty too.
    fromAnswer.courseId = courseId;
    if (auto it = answer.find("subject_labels"); it != answer.end())
        fromAnswer.subjectLabels =
            decodeAnswerRecords<MarketplaceApiException>([&] { return _decodeSubjectLabelsList(*it); });
    QList<TeacherCourseSummary> courses;
    try {
        courses = co_await listTeacherCourses();
    } catch (const MarketplaceApiException &) {
        co_return fromAnswer;
    } catch (const AppException &) {
        // Failures outside the marketplace's own type end the same way; only an error of the POST
        // or of decoding its answer reaches the caller.
        co_return fromAnswer;
    }
    for (const TeacherCourseSummary &course : courses)
        if (course.courseId == courseId)
            co_return course;
    co_return fromAnswer;
}

QCoro::Task<EnsureBundleResult> MarketplaceApiService::ensureBundle(qint64 courseId, QString courseName)
{
    BackendQuery query;
    // A blank name is left out of the query altogether, unlike in uploadBundle, which sends it.
    if (!courseName.trimmed().isEmpty())
        query.append({QStringLiteral("course_name"), courseName.trimmed()});
    const nlohmann::json answer = co_await _post(
        QStringLiteral("/api/teacher/courses/") + id(courseId) + QStringLiteral("/bundles"), emptyBody(), std::move(query));
    const std::optional<EnsureBundleResult> result =
        decodeAnswerRecords<MarketplaceApiException>([&] { return EnsureBundleResult::fromJson(answer); });
    // The decoder may give no result without throwing; that is turned into the usual format error,
    // so the dereference below has a value.
    if (!result)
        throw MarketplaceApiException(QStringLiteral("Unexpected response format."));
    co_return *result;
}

QCoro::Task<QList<TeacherBundleVersionSummary>> MarketplaceApiService::listTeacherBundleVersions(qint64 courseId)
{
    co_return co_await _getList<TeacherBundleVersionSummary>(QStringLiteral("/api/teacher/courses/") + id(courseId)
                                                             + QStringLiteral("/bundle-versions"));
}

// The bundle version comes first in the parameters but the course comes first in the path: version
// 9 of course 4 gives "/api/teacher/courses/4/bundle-versions/9/delete". Both are qint64, so the
// compiler does not notice swapped arguments.
QCoro::Task<void> MarketplaceApiService::deleteTeacherBundleVersion(qint64 bundleVersionId, qint64 courseId)
{
    co_await _post(QStringLiteral("/api/teacher/courses/") + id(courseId) + QStringLiteral("/bundle-versions/")
                       + id(bundleVersionId) + QStringLiteral("/delete"),
                   emptyBody());
}

QCoro::Task<void> MarketplaceApiService::updateCourseVisibility(qint64 courseId)
{
    nlohmann::ordered_json body;
    // The value is fixed, so despite its general name this call can only publish a course, not
    // hide it again.
    body["visibility"] = "public";
    co_await _post(QStringLiteral("/api/teacher/courses/") + id(courseId) + QStringLiteral("/publish"), std::move(body));
}

QCoro::Task<void> MarketplaceApiService::deleteTeacherCourse(qint64 courseId)
{
    co_await _post(QStringLiteral("/api/teacher/courses/") + id(courseId) + QStringLiteral("/delete"), emptyBody());
}

// ---- bundle transfer ---------------------------------------------------------------

QCoro::Task<nlohmann::json> MarketplaceApiService::uploadBundle(QString filePath, qint64 bundleId, QString courseName)
{
    // A blank course name is still sent, as the bare name.
    BackendQuery query;
    query.append({QStringLiteral("bundle_id"), id(bundleId)});
    query.append({QStringLiteral("course_name"), courseName.trimmed()});
    // The file goes out as the form part "bundle", and the answer must be a JSON object. The query
    // and the path are owned by this frame, so they outlive the awaited upload.
    co_return requireObject(co_await m_transport.uploadFile(QStringLiteral("/api/bundles/upload"), query, filePath,
                                                            QStringLiteral("bundle")));
}

// The caller's lengthStated pointer is passed on to the transport and may be used after a
// suspension, so its target must live until the task has finished.
QCoro::Task<QString> MarketplaceApiService::downloadBundleToFile(qint64 bundleVersionId, QString targetPath,
                                                                 bool *lengthStated)
{
    BackendQuery query;
    query.append({QStringLiteral("bundle_version_id"), id(bundleVersionId)});
    // Built before the request so the transport can name the bundle version when the body turns
    // out empty; for version 8 it ends in "bundle_version_id=8.".
    const QString empty =
        QStringLiteral("Download returned empty body for bundle_version_id=") + id(bundleVersionId) + QStringLiteral(".");
    co_return co_await m_transport.downloadToFile(QStringLiteral("/api/bundles/download"), std::move(query), targetPath,
                                                  empty, lengthStated);
}

// ---- requests for the teacher's courses --------------------------------------------

QCoro::Task<QList<TeacherRequestSummary>> MarketplaceApiService::listTeacherRequests()
{
    co_return co_await _getList<TeacherRequestSummary>(QStringLiteral("/api/teacher/enrollment-requests"));
}

QCoro::Task<void> MarketplaceApiService::approveRequest(qint64 requestId)
{
    // Takes an id from listTeacherRequests. Requests to leave a course have their own list and
    // path, so an id from there would address a different request here.
    co_await _post(QStringLiteral("/api/teacher/enrollment-requests/") + id(requestId) + QStringLiteral("/approve"),
                   emptyBody());
}

QCoro::Task<void> MarketplaceApiService::rejectRequest(qint64 requestId)
{
    co_await _post(QStringLiteral("/api/teacher/enrollment-requests/") + id(requestId) + QStringLiteral("/reject"),
                   emptyBody());
}

QCoro::Task<QList<TeacherQuitRequestSummary>> MarketplaceApiService::listTeacherQuitRequests()
{
    co_return co_await _getList<TeacherQuitRequestSummary>(QStringLiteral("/api/teacher/quit-requests"));
}

QCoro::Task<void> MarketplaceApiService::approveQuitRequest(qint64 requestId)
{
    // The counterpart for requests to leave a course; the id must come from
    // listTeacherQuitRequests.
    co_await _post(QStringLiteral("/api/teacher/quit-requests/") + id(requestId) + QStringLiteral("/approve"),
                   emptyBody());
}

QCoro::Task<void> MarketplaceApiService::rejectQuitRequest(qint64 requestId)
{
    co_await _post(QStringLiteral("/api/teacher/quit-requests/") + id(requestId) + QStringLiteral("/reject"),
                   emptyBody());
}
