#pragma once

#include <QObject>
#include <QtGlobal>

#include <QCoro/QCoroTask>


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

signals:
    void released(qint64 remoteCourseId);

private:
    static CourseInstallMarks &instance();
};
