#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QThread>

#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

// Long pure work (course bundles: build, hash, import; long model answers:
// parse, check, encrypt) on a thread of its own while the event loop goes on;
// the caller awaits the result, or the exception, on its own thread. The work
// must touch no object of another thread (implicitly shared Qt values and
// copies are fine), a database only over a connection it opens itself (see
// db/worker_write.h); progress it reports arrives on the worker thread.
namespace WorkerThread {

namespace detail {
// Starts the thread once the awaiting coroutine is suspended, and resumes it
// exactly once, on its own thread, through an event the worker posts at its
// end. (A QFutureWatcher was seen to resume it twice when short work ended
// while the watcher was being set up.)
template <typename Work>
class Awaiter {
public:
    using Result = std::invoke_result_t<Work &>;

    // Copies share the state: GCC 12 copies awaiters it should not.
    explicit Awaiter(Work work) : m_state(std::make_shared<State>(std::move(work))) {}

    bool await_ready() const noexcept { return false; }

    void await_suspend(std::coroutine_handle<> waiter)
    {
        State *state = m_state.get();
        state->thread.reset(QThread::create([state, waiter] {
            try {
                if constexpr (std::is_void_v<Result>)
                    state->work();
                else
                    state->result.emplace(state->work());
            } catch (...) {
                state->failure = std::current_exception();
            }
            // The event is dropped if the waiter's frame, and this context
            // with it, is gone by then.
            QMetaObject::invokeMethod(&state->context, [waiter] { waiter.resume(); }, Qt::QueuedConnection);
        }));
        state->thread->start();
    }

    Result await_resume()
    {
        // The worker has posted its last step; joining it waits for nothing more.
        m_state->thread->wait();
        if (m_state->failure)
            std::rethrow_exception(m_state->failure);
        if constexpr (!std::is_void_v<Result>)
            return std::move(*m_state->result);
    }

private:
    struct State {
        explicit State(Work w) : work(std::move(w)) {}
        ~State()
        {
            if (thread)
                thread->wait();
        }
        Work work;
        QObject context; // lives on the awaiting thread
        std::unique_ptr<QThread> thread;
        std::conditional_t<std::is_void_v<Result>, bool, std::optional<Result>> result{};
        std::exception_ptr failure;
    };
    std::shared_ptr<State> m_state;
};
} // namespace detail

// GCC 12 may destroy a temporary of a co_await expression twice: callers
// keep the work and the task in named variables, as run() keeps its awaiter.
template <typename Work>
auto run(Work work) -> QCoro::Task<std::invoke_result_t<Work &>>
{
    detail::Awaiter<Work> awaiter(std::move(work));
    if constexpr (std::is_void_v<std::invoke_result_t<Work &>>)
        co_await awaiter;
    else
        co_return co_await awaiter;
}

} // namespace WorkerThread
