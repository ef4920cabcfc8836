#pragma once

#include <QObject>
#include <QPointer>

#include <vector>

class QWindow;

// Receives the window events study mode reacts to.
class StudyWindowListener {
public:
    virtual ~StudyWindowListener() = default;
    virtual void onWindowFocus() = 0;
    virtual void onWindowBlur() = 0;
    virtual void onWindowClose() = 0;
};

// The window operations study mode needs. Any operation may throw when the
// window system refuses it.
class StudyWindow {
public:
    virtual ~StudyWindow() = default;
    // While on, a close request does not close the window; it only raises
    // the close event.
    virtual void setPreventClose(bool on) = 0;
    virtual void setAlwaysOnTop(bool on) = 0;
    virtual bool isFocused() const = 0;
    virtual bool isAlwaysOnTop() const = 0;
    virtual void show() = 0;
    virtual void focus() = 0;
    virtual void close() = 0;
    virtual void addListener(StudyWindowListener *listener) = 0;
    virtual void removeListener(StudyWindowListener *listener) = 0;
};

// StudyWindow over a Qt window.
class QtStudyWindow : public QObject, public StudyWindow {
    Q_OBJECT
public:
    explicit QtStudyWindow(QWindow *window, QObject *parent = nullptr);

    void setPreventClose(bool on) override;
    void setAlwaysOnTop(bool on) override;
    bool isFocused() const override;
    // Qt cannot ask the window system for the stacking order; this reports
    // whether the stay-on-top flag is set.
    bool isAlwaysOnTop() const override;
    void show() override;
    void focus() override;
    void close() override;
    void addListener(StudyWindowListener *listener) override;
    void removeListener(StudyWindowListener *listener) override;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void onActiveChanged();

    QPointer<QWindow> m_window;
    bool m_preventClose = false;
    std::vector<StudyWindowListener *> m_listeners;
};
