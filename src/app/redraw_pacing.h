#pragma once

#include "platform/timer_source.h"

#include <QObject>

#include <chrono>
#include <memory>

// New frames are drawn no more often than the display shows them. While an
// animation runs, Qt asks for the next frame 5 ms after the last one by
// default: 200 redraws of the window a second, each costing milliseconds with
// software rendering. Call once the application object exists and before a
// window is shown; a pace the user sets (QT_QPA_UPDATE_IDLE_TIME) stays.
void paceRedrawsToDisplay();

class QQuickWindow;
// The same for frames the render thread draws on its own (an animator such
// as a busy indicator's): where the buffer swap does not wait for the
// display (software rendering, a virtual screen), each frame is followed by
// a pause to the display's next one. Where the swap waits, nothing changes.
void paceAnimatorFramesToDisplay(QQuickWindow *window);

// The text caret blinks for a while after the user types, clicks or moves
// the keyboard to another field, then stays lit: a blinking caret redraws
// the window twice a second for as long as a field has the keyboard.
// Installed on the application; the toolkit's carets follow the blink time.
class CaretBlink : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::seconds kBlinkFor{10};

    explicit CaretBlink(TimerSource &timers = TimerSource::system(), QObject *parent = nullptr);
    ~CaretBlink() override;
    // One for the application, on its event stream.
    static CaretBlink *install();

    bool blinking() const { return !m_still; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void wake();

    TimerSource &m_timers;
    int m_flashTime = 0;
    bool m_still = false;
    std::unique_ptr<TimerHandle> m_stillness;
};
