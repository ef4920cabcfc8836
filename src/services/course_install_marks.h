#pragma once

#include <QObject>
#include <QtGlobal>

#include <QCoro/QCoroTask>

#include <exception>

// One mark per remote course id while this process installs that course (the
// marketplace download, the enrolment synchronisation): a second install of
// the same course waits for the first, so one remote course never yields two
// course versions.
class CourseInstallMarks : public QObject {
    Q_OBJECT
public:
    // Held while installing; dropping it lets the next waiter in.
    class Mark {
    public:
        Mark() = default;
        explicit Mark(qint64 remoteCourseId) : m_id(remoteCourseId) {}
        Mark(Mark &&other) noexcept : m_id(other.m_id) { other.m_id = 0; }
        Mark &operator=(Mark &&other) noexcept;
        Mark(const Mark &) = delete;
        Mark &operator=(const Mark &) = delete;
        ~Mark() { release(); }
        void release();

    private:
        qint64 m_id = 0;
    };

    // Waits while another install holds the course, then takes the mark.
    static QCoro::Task<Mark> acquire(qint64 remoteCourseId);
    static bool isHeld(qint64 remoteCourseId);

    // The bundle version of a course that could not be installed (refused
    // bundle, refused course), with its failure: the background
    // synchronisation does not fetch that version again, and reports the
    // failure instead, until the server offers another version.
    static void rememberRefused(qint64 remoteCourseId, qint64 bundleVersionId, std::exception_ptr failure);
    // The failure remembered for exactly this version, else none.
    static std::exception_ptr refused(qint64 remoteCourseId, qint64 bundleVersionId);
    static void forgetRefused(qint64 remoteCourseId);

signals:
    void released(qint64 remoteCourseId);

private:
    static CourseInstallMarks &instance();
};
