#pragma once

#include "hang_limit.h"

#include <chrono>
#include <future>
#include <utility>

// Holds a stand-in's answer until the test has seen the state it sets up a
// race for, instead of a sleep that a slow machine outlasts. Going away
// releases it, so a failed check never leaves a server thread waiting.
class AnswerGate {
public:
    // What a handler keeps and waits on, on a server thread; it may outlive
    // the gate.
    class Hold {
    public:
        explicit Hold(std::shared_future<void> released) : m_released(std::move(released)) {}
        void wait() const { m_released.wait_for(std::chrono::milliseconds(kHangLimitMs)); }

    private:
        std::shared_future<void> m_released;
    };

    AnswerGate() : m_released(m_promise.get_future().share()) {}
    ~AnswerGate() { release(); }
    AnswerGate(const AnswerGate &) = delete;
    AnswerGate &operator=(const AnswerGate &) = delete;

    Hold hold() const { return Hold(m_released); }
    void release()
    {
        if (!std::exchange(m_releasedYet, true))
            m_promise.set_value();
    }

private:
    std::promise<void> m_promise;
    std::shared_future<void> m_released;
    bool m_releasedYet = false;
};
