#pragma once

#include <QHash>
#include <QObject>

// The local course versions whose bundle a background run is building,
// hashing, downloading or installing, so a page can show the work under way.
class CourseBundleWork : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    bool contains(qint64 courseVersionId) const { return m_counts.contains(courseVersionId); }

    // Marks a course version busy for the holder's lifetime; marks nest.
    class Mark {
    public:
        Mark(CourseBundleWork &work, qint64 courseVersionId);
        ~Mark();
        Mark(const Mark &) = delete;
        Mark &operator=(const Mark &) = delete;

    private:
        CourseBundleWork &m_work;
        qint64 m_courseVersionId;
    };

signals:
    void changed();

private:
    QHash<qint64, int> m_counts;
};
