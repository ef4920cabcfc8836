#pragma once

#include "services/bundles/marketplace_records.h"
#include "ui/models/record_list_model.h"

#include <QHash>
#include <QList>
#include <QQmlEngine>
#include <QSet>
#include <QStringList>
#include <QVariantList>

#include <optional>

// The wording of a marketplace text key in the shown language (English while
// no language object is set).
QString marketplaceText(const char *key);

// The marketplace's catalogue as the page shows it: the de-duplicated
// courses, the search text, grade and label filters, the shown page and, for
// a student, the enrolment state of every course. The rows are the tiles of
// the shown page, with their texts and the state of their buttons.
class MarketplaceCatalog : public RecordListModel {
    Q_OBJECT
    QML_ANONYMOUS
    Q_PROPERTY(QString searchText READ searchText NOTIFY filtersChanged)
    Q_PROPERTY(QString gradeFilter READ gradeFilter NOTIFY filtersChanged)
    Q_PROPERTY(QStringList gradeOptions READ gradeOptions NOTIFY filtersChanged)
    Q_PROPERTY(int gradeIndex READ gradeIndex NOTIFY filtersChanged)
    Q_PROPERTY(QVariantList labels READ labels NOTIFY filtersChanged)
    Q_PROPERTY(bool canClear READ canClear NOTIFY filtersChanged)
    Q_PROPERTY(int resultCount READ resultCount NOTIFY filtersChanged)
    Q_PROPERTY(QString emptyText READ emptyText NOTIFY filtersChanged)
    Q_PROPERTY(int page READ shownPage NOTIFY filtersChanged)
    Q_PROPERTY(int pageCount READ pageCount NOTIFY filtersChanged)
    Q_PROPERTY(QString showingText READ showingText NOTIFY filtersChanged)
    Q_PROPERTY(QString pageText READ pageText NOTIFY filtersChanged)
    Q_PROPERTY(bool hasPreviousPage READ hasPreviousPage NOTIFY filtersChanged)
    Q_PROPERTY(bool hasNextPage READ hasNextPage NOTIFY filtersChanged)
public:
    static constexpr int kPageSize = 10;

    explicit MarketplaceCatalog(QObject *parent = nullptr);

    // "<teacher id>:<subject trimmed, lower-cased, blank runs as one blank>".
    static QString _courseUniqKey(const CatalogCourse &course);
    // One course per key in order of first appearance; a later course takes
    // the place of a kept one only when it alone is preferred.
    static QList<CatalogCourse> _dedupeCoursesByTeacherAndName(const QList<CatalogCourse> &courses,
                                                               const QSet<qint64> &preferredCourseIds = {});
    // Trimmed non-empty grades, distinct, in code-unit order.
    static QStringList _gradeFilterOptions(const QList<CatalogCourse> &courses);
    static QList<CatalogCourse> _applySearchAndFilters(const QList<CatalogCourse> &courses, const QString &searchText,
                                                       const QString &gradeFilter, const QSet<qint64> &labelIds);

    // A successful load: everything replaced, page 1.
    void setLoaded(QList<CatalogCourse> courses, QList<SubjectLabelSummary> labels, bool isStudent,
                   QHash<qint64, EnrollmentRequestSummary> requests, QHash<qint64, EnrollmentSummary> enrollments,
                   QSet<qint64> enrolled);
    // A student's newer request and enrolment state; courses, filters and
    // the shown page stay.
    void setEnrollmentState(QHash<qint64, EnrollmentRequestSummary> requests,
                            QHash<qint64, EnrollmentSummary> enrollments, QSet<qint64> enrolled);
    void setDownloading(qint64 courseId, bool downloading);
    bool isDownloading(qint64 courseId) const { return m_downloading.contains(courseId); }
    QList<qint64> downloadingIds() const { return m_downloading.values(); }

    const QList<CatalogCourse> &courses() const { return m_courses; }
    const QHash<qint64, EnrollmentSummary> &enrollmentsByCourseId() const { return m_enrollments; }
    void setEnrollments(QHash<qint64, EnrollmentSummary> enrollments);
    bool isStudent() const { return m_isStudent; }
    std::optional<CatalogCourse> course(qint64 courseId) const;
    // The filtered and sorted courses, all pages.
    QList<CatalogCourse> filteredCourses() const { return m_filtered; }

    QString searchText() const { return m_searchText; }
    QString gradeFilter() const { return m_gradeFilter; }
    QStringList gradeOptions() const { return m_gradeOptions; }
    int gradeIndex() const;
    QVariantList labels() const;
    bool canClear() const;
    int resultCount() const { return int(m_filtered.size()); }
    QString emptyText() const;
    int storedPage() const { return m_page; }
    int shownPage() const;
    int pageCount() const;
    QString showingText() const;
    QString pageText() const;
    bool hasPreviousPage() const { return shownPage() >= 2; }
    bool hasNextPage() const { return shownPage() < pageCount(); }

    Q_INVOKABLE void _updateSearchQuery(const QString &text);
    Q_INVOKABLE void _updateGradeFilter(const QString &value);
    // The drop-down's item: 0 is "All grades", then the grade options.
    Q_INVOKABLE void chooseGrade(int index);
    Q_INVOKABLE void toggleLabel(qint64 labelId);
    Q_INVOKABLE void _clearSearchAndFilters();
    Q_INVOKABLE void previousPage();
    Q_INVOKABLE void nextPage();

    // Texts follow the language; the page calls this when it changes.
    void rebuild();

signals:
    void filtersChanged();

private:
    void refilter();
    void goToPage(int page);
    QVariantMap tile(const CatalogCourse &course) const;

    QList<CatalogCourse> m_courses;
    QList<SubjectLabelSummary> m_labels;
    bool m_isStudent = false;
    QHash<qint64, EnrollmentRequestSummary> m_requests;
    QHash<qint64, EnrollmentSummary> m_enrollments;
    QSet<qint64> m_enrolled;
    QSet<qint64> m_downloading;

    QString m_searchText;
    QString m_gradeFilter;
    QSet<qint64> m_selectedLabels;
    int m_page = 1;

    QStringList m_gradeOptions;
    QList<CatalogCourse> m_filtered;
};
