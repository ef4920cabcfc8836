/*
 * Holds a course catalogue in memory and turns it into the rows and texts of one page of tiles.
 * Data runs one way: setLoaded stores the lists, refilter derives m_filtered from the courses and
 * the filters, and rebuild makes tiles from the shown slice, hands them to the base model and
 * emits filtersChanged. A change to the courses or filters must go through refilter; a change to
 * enrolment, downloads, page or language needs only rebuild. Tile texts are fixed when the rows
 * are built, so a state change without a rebuild does not show.
 */
#include "ui/pages/marketplace_catalog.h"

#include "app/app_context.h"
#include "l10n/app_localizations.h"

#include <QRegularExpression>

#include <algorithm>

QString marketplaceText(const char *key)
{
    // Looked up afresh on each call, so a text follows the language current at that moment;
    // strings already stored in rows do not.
    if (AppLocalizations *l10n = AppContext::l10n())
        return l10n->text(QLatin1String(key));
    for (const TextEntry &e : marketplaceTexts())
        if (qstrcmp(e.key, key) == 0)
            return QString::fromUtf8(e.en);
    // A key missing from the table comes back as its own name, so the caller still gets something
    // to show.
    return QString::fromLatin1(key);
}

namespace {
// These names must match the keys that tile() fills in.
const QList<QByteArray> kRoles{"courseId",       "subject",        "teacherLine",  "labelsLine",    "gradeLine",
                               "description",    "showControls",   "enrolled",     "statusLine",    "bundleLine",
                               "downloadText",   "downloadEnabled", "quitEnabled", "requestText",   "requestEnabled"};

QString normalizedName(const QString &name)
{
    // Every Unicode space counts, as in the enrolment synchronisation.
    return name.toLower().simplified();
}
} // namespace

MarketplaceCatalog::MarketplaceCatalog(QObject *parent) : RecordListModel(kRoles, "courseId", parent) {}

QString MarketplaceCatalog::_courseUniqKey(const CatalogCourse &course)
{
    // The id is all digits, so the first colon always ends it and no subject text can make two
    // teachers' keys equal. Teacher 7 with " Linear  Algebra " gives "7:linear algebra".
    return QString::number(course.teacherId) + QLatin1Char(':') + normalizedName(course.subject);
}

QList<CatalogCourse> MarketplaceCatalog::_dedupeCoursesByTeacherAndName(const QList<CatalogCourse> &courses,
                                                                       const QSet<qint64> &preferredCourseIds)
{
    QList<CatalogCourse> kept;
    // Maps each key to the position of its course in kept. Positions stay valid because kept only
    // grows or has an element overwritten in place.
    QHash<QString, qsizetype> at;
    for (const CatalogCourse &course : courses) {
        const QString key = _courseUniqKey(course);
        const auto it = at.constFind(key);
        if (it == at.constEnd()) {
            at.insert(key, kept.size());
            kept.append(course);
            continue;
        }
        CatalogCourse &held = kept[*it];
        // The replacement takes the earlier course's position. With courses 5 and 9 under one key
        // and only 9 preferred, 9 lands where 5 stood; if both or neither are preferred, 5 stays.
        if (preferredCourseIds.contains(course.courseId) && !preferredCourseIds.contains(held.courseId))
            held = course;
    }
    return kept;
}

QStringList MarketplaceCatalog::_gradeFilterOptions(const QList<CatalogCourse> &courses)
{
    QStringList grades;
    for (const CatalogCourse &course : courses) {
        const QString grade = course.grade.trimmed();
        // Distinct by exact spelling: "Year 5" and "year 5" both become options, though the filter
        // itself ignores case.
        if (!grade.isEmpty() && !grades.contains(grade))
            grades.append(grade);
    }
    std::sort(grades.begin(), grades.end());
    return grades;
}

QList<CatalogCourse> MarketplaceCatalog::_applySearchAndFilters(const QList<CatalogCourse> &courses,
                                                               const QString &searchText, const QString &gradeFilter,
                                                               const QSet<qint64> &labelIds)
{
    // Blank input counts as no filter, since both texts are trimmed before the emptiness checks
    // below.
    const QString q = searchText.trimmed().toLower();
    const QString g = gradeFilter.trimmed().toLower();
    QList<CatalogCourse> out;
    for (const CatalogCourse &course : courses) {
        if (!labelIds.isEmpty()) {
            // One shared label is enough; the selected labels widen the result rather than narrow
            // it. Label, grade and search conditions must all hold together.
            const bool any = std::any_of(course.subjectLabels.begin(), course.subjectLabels.end(),
                                         [&](const SubjectLabelSummary &l) { return labelIds.contains(l.subjectLabelId); });
            if (!any)
                continue;
        }
        // The grade must match as a whole, so "1" does not bring up "10".
        if (!g.isEmpty() && course.grade.trimmed().toLower() != g)
            continue;
        if (!q.isEmpty()) {
            // The line breaks keep a one-line search from matching across two fields: subject
            // "Art" and teacher "Ann" are not found by "artann".
            const QString haystack = (course.subject + QLatin1Char('\n') + course.teacherName + QLatin1Char('\n')
                                      + course.description + QLatin1Char('\n') + course.grade)
                                         .toLower();
            if (!haystack.contains(q))
                continue;
        }
        out.append(course);
    }
    // Stable, so equal keys keep catalogue order.
    std::stable_sort(out.begin(), out.end(), [](const CatalogCourse &a, const CatalogCourse &b) {
        const QString as = a.subject.toLower();
        const QString bs = b.subject.toLower();
        if (as != bs)
            return as < bs;
        return a.teacherName.toLower() < b.teacherName.toLower();
    });
    return out;
}

void MarketplaceCatalog::setLoaded(QList<CatalogCourse> courses, QList<SubjectLabelSummary> labels, bool isStudent,
                                   QHash<qint64, EnrollmentRequestSummary> requests,
                                   QHash<qint64, EnrollmentSummary> enrollments, QSet<qint64> enrolled)
{
    m_courses = std::move(courses);
    m_labels = std::move(labels);
    m_isStudent = isStudent;
    m_requests = std::move(requests);
    m_enrollments = std::move(enrollments);
    m_enrolled = std::move(enrolled);
    // Must come after the move into m_courses, as the parameter no longer holds the list. The
    // search text, chosen grade, selected labels and download marks are kept and apply to the new
    // courses.
    m_gradeOptions = _gradeFilterOptions(m_courses);
    m_page = 1;
    refilter();
}

void MarketplaceCatalog::setEnrollments(QHash<qint64, EnrollmentSummary> enrollments)
{
    m_enrollments = std::move(enrollments);
    // The filters do not look at enrolment, so m_filtered stays valid and only the tiles are made
    // again.
    rebuild();
}

void MarketplaceCatalog::setEnrollmentState(QHash<qint64, EnrollmentRequestSummary> requests,
                                            QHash<qint64, EnrollmentSummary> enrollments, QSet<qint64> enrolled)
{
    m_requests = std::move(requests);
    m_enrollments = std::move(enrollments);
    m_enrolled = std::move(enrolled);
    rebuild();
}

void MarketplaceCatalog::setDownloading(qint64 courseId, bool downloading)
{
    // The marks are kept apart from the loaded lists, so a reload during a download leaves the
    // tile busy. Each insert needs its matching removal, or the buttons stay disabled.
    if (downloading)
        m_downloading.insert(courseId);
    else
        m_downloading.remove(courseId);
    rebuild();
}

std::optional<CatalogCourse> MarketplaceCatalog::course(qint64 courseId) const
{
    // Searches the kept courses whatever the filters are; the id of a dropped duplicate is not
    // found. The result is a copy that stays usable after the next load.
    for (const CatalogCourse &c : m_courses)
        if (c.courseId == courseId)
            return c;
    return std::nullopt;
}

int MarketplaceCatalog::gradeIndex() const
{
    // The first option equal to the stored filter regardless of case.
    const QString g = m_gradeFilter.trimmed();
    // Shifted by one because item 0 stands for no grade filter. With options "A" and "B", the
    // filter "b" gives 2; an empty filter, or one no longer among the options, gives 0.
    for (qsizetype i = 0; i < m_gradeOptions.size(); ++i)
        if (m_gradeOptions[i].trimmed().compare(g, Qt::CaseInsensitive) == 0)
            return int(i) + 1;
    return 0;
}

QVariantList MarketplaceCatalog::labels() const
{
    QVariantList out;
    for (const SubjectLabelSummary &l : m_labels)
        out << QVariantMap{{QStringLiteral("id"), l.subjectLabelId},
                           {QStringLiteral("name"), l.name},
                           {QStringLiteral("selected"), m_selectedLabels.contains(l.subjectLabelId)}};
    return out;
}

bool MarketplaceCatalog::canClear() const
{
    // Uses the same trimming as the filtering, so a search of blanks alone does not count as
    // something to clear.
    return !m_searchText.trimmed().isEmpty() || !m_gradeFilter.trimmed().isEmpty() || !m_selectedLabels.isEmpty();
}

QString MarketplaceCatalog::emptyText() const
{
    return m_courses.isEmpty() ? marketplaceText("marketplaceNoCourses") : marketplaceText("marketplaceNoMatches");
}

int MarketplaceCatalog::pageCount() const
{
    // Rounds up, with at least one page even for no results: 23 courses give (23 + 9) / 10 = 3,
    // and none gives 1.
    return std::max<int>(1, int((m_filtered.size() + kPageSize - 1) / kPageSize));
}

// m_page is stored as set and clamped on reading, so code that needs a page that exists must use
// this instead.
int MarketplaceCatalog::shownPage() const { return std::clamp(m_page, 1, pageCount()); }

QString MarketplaceCatalog::showingText() const
{
    const int n = int(m_filtered.size());
    const int p = shownPage();
    // Counts from 1: on page 3 of 23 courses, first is 21 and last is min(30, 23) = 23.
    const int first = (p - 1) * kPageSize + 1;
    const int last = std::min(p * kPageSize, n);
    return marketplaceText("marketplaceShowing") + QString::number(first) + QLatin1Char('-') + QString::number(last)
           + marketplaceText("marketplaceOf") + QString::number(n);
}

QString MarketplaceCatalog::pageText() const
{
    return marketplaceText("marketplacePage") + QString::number(shownPage()) + QStringLiteral(" / ")
           + QString::number(pageCount());
}

void MarketplaceCatalog::_updateSearchQuery(const QString &text)
{
    // Without this check, a repeated signal with the same text would throw the user back to page
    // 1.
    if (text == m_searchText)
        return;
    m_searchText = text;
    m_page = 1;
    refilter();
}

void MarketplaceCatalog::_updateGradeFilter(const QString &value)
{
    if (value == m_gradeFilter)
        return;
    m_gradeFilter = value;
    m_page = 1;
    refilter();
}

void MarketplaceCatalog::chooseGrade(int index)
{
    // Items are one ahead of m_gradeOptions, so item 1 is option 0. An index out of range clears
    // the filter instead of reading past the list.
    if (index <= 0 || index > m_gradeOptions.size())
        _updateGradeFilter(QString());
    else
        _updateGradeFilter(m_gradeOptions[index - 1].toLower());
}

void MarketplaceCatalog::toggleLabel(qint64 labelId)
{
    // remove() reports whether the id was there, so one call both tests and deselects; only an
    // unselected label is inserted.
    if (!m_selectedLabels.remove(labelId))
        m_selectedLabels.insert(labelId);
    m_page = 1;
    refilter();
}

void MarketplaceCatalog::_clearSearchAndFilters()
{
    m_searchText.clear();
    m_gradeFilter.clear();
    m_selectedLabels.clear();
    m_page = 1;
    // One refilter after all resets, so listeners never see a half-cleared state.
    refilter();
}

void MarketplaceCatalog::previousPage() { goToPage(shownPage() - 1); }

void MarketplaceCatalog::nextPage() { goToPage(shownPage() + 1); }

void MarketplaceCatalog::goToPage(int page)
{
    // Both page buttons rely on this range check: a step before the first or past the last page
    // does nothing.
    if (page < 1 || page > pageCount() || page == shownPage())
        return;
    m_page = page;
    rebuild();
}

void MarketplaceCatalog::refilter()
{
    m_filtered = _applySearchAndFilters(m_courses, m_searchText, m_gradeFilter, m_selectedLabels);
    rebuild();
}

void MarketplaceCatalog::rebuild()
{
    const int p = shownPage();
    // Page 3 of 23 courses covers positions 20 to 22. With no results the page is 1 and both
    // bounds are 0, giving no rows.
    const qsizetype from = qsizetype(p - 1) * kPageSize;
    const qsizetype to = std::min<qsizetype>(qsizetype(p) * kPageSize, m_filtered.size());
    QList<QVariantMap> rows;
    for (qsizetype i = from; i < to; ++i)
        rows.append(tile(m_filtered[i]));
    setRecords(std::move(rows));
    // Comes after setRecords, so whoever reacts to the signal finds rows that fit the new page and
    // filters.
    emit filtersChanged();
}

QVariantMap MarketplaceCatalog::tile(const CatalogCourse &course) const
{
    const qint64 c = course.courseId;
    QStringList labelNames;
    for (const SubjectLabelSummary &l : course.subjectLabels)
        labelNames << l.name;
    // Every role gets a value here, so the branches below set only what differs and a viewer who
    // is not a student gets a tile with no active controls.
    QVariantMap t{
        {QStringLiteral("courseId"), c},
        {QStringLiteral("subject"), course.subject},
        {QStringLiteral("teacherLine"), marketplaceText("marketplaceTeacherPrefix") + course.teacherName},
        {QStringLiteral("labelsLine"), labelNames.isEmpty() ? QString()
                                                            : marketplaceText("marketplaceLabelsPrefix")
                                                                  + labelNames.join(QStringLiteral(", "))},
        {QStringLiteral("gradeLine"),
         course.grade.isEmpty() ? QString() : marketplaceText("marketplaceGradePrefix") + course.grade},
        {QStringLiteral("description"), course.description},
        {QStringLiteral("showControls"), m_isStudent},
        {QStringLiteral("enrolled"), false},
        {QStringLiteral("statusLine"), QString()},
        {QStringLiteral("bundleLine"), QString()},
        {QStringLiteral("downloadText"), QString()},
        {QStringLiteral("downloadEnabled"), false},
        {QStringLiteral("quitEnabled"), false},
        {QStringLiteral("requestText"), QString()},
        {QStringLiteral("requestEnabled"), false},
    };
    if (!m_isStudent)
        return t;
    const bool busy = m_downloading.contains(c);
    // Enrolment outranks any request: an enrolled course never shows a request status, even if an
    // old one is still stored.
    if (m_enrolled.contains(c)) {
        const bool hasBundle = course.latestBundleVersionId.has_value();
        t[QStringLiteral("enrolled")] = true;
        t[QStringLiteral("statusLine")] = marketplaceText("marketplaceEnrolled");
        if (!hasBundle)
            t[QStringLiteral("bundleLine")] = marketplaceText("marketplaceBundleNotUploaded");
        t[QStringLiteral("downloadText")] = busy        ? marketplaceText("marketplaceDownloading")
                                            : hasBundle ? marketplaceText("marketplaceDownloadCourse")
                                                        : marketplaceText("marketplaceNoBundle");
        t[QStringLiteral("downloadEnabled")] = !busy && hasBundle;
        // Quitting needs the stored enrolment record, which supplies the id to send, and is
        // blocked while the course is being installed.
        t[QStringLiteral("quitEnabled")] = m_enrollments.contains(c) && !busy;
        return t;
    }
    // Status words compare exactly, as the server sends them.
    const QString status = m_requests.value(c).status;
    // The default for a course not joined. Only a pending request disables the button; after a
    // rejected or approved one the student can ask again.
    t[QStringLiteral("requestText")] = marketplaceText("marketplaceRequestEnrollment");
    t[QStringLiteral("requestEnabled")] = true;
    if (status == QLatin1String("pending")) {
        t[QStringLiteral("statusLine")] = marketplaceText("marketplaceRequestPending");
        t[QStringLiteral("requestText")] = marketplaceText("marketplaceRequestPending");
        t[QStringLiteral("requestEnabled")] = false;
    } else if (status == QLatin1String("rejected")) {
        t[QStringLiteral("statusLine")] = marketplaceText("marketplaceRequestRejected");
    } else if (status == QLatin1String("approved")) {
        t[QStringLiteral("statusLine")] = marketplaceText("marketplaceRequestApproved");
    }
    return t;
}
