#pragma once

#include <QCoro/QCoroTask>

#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

// A result that arrives later and that any number of holders may await, each
// getting the same value or the same failure. Everything runs on one thread
// (the event loop); awaiting coroutines are resumed directly, in the order
// they began to wait, when the result is set.
template <typename T>
class SharedFuture {
    using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

    struct State {
        std::optional<Stored> value;
        std::exception_ptr error;
        std::vector<std::coroutine_handle<>> waiters;
        std::vector<std::function<void()>> callbacks;
        bool done() const { return value.has_value() || error != nullptr; }
    };

public:
    SharedFuture() : m_state(std::make_shared<State>()) {}

    bool isFinished() const { return m_state->done(); }
    bool isFailed() const { return m_state->error != nullptr; }
    std::exception_ptr error() const { return m_state->error; }

    // The value; rethrows the failure. Only once finished.
    decltype(auto) result() const
    {
        if (m_state->error)
            std::rethrow_exception(m_state->error);
        if constexpr (!std::is_void_v<T>)
            return static_cast<const T &>(*m_state->value);
    }

    // Runs `callback` once the result is set (at once when it is).
    void onFinished(std::function<void()> callback) const
    {
        if (m_state->done())
            callback();
        else
            m_state->callbacks.push_back(std::move(callback));
    }

    // co_await future: a copy of the value, or the failure rethrown.
    bool await_ready() const noexcept { return m_state->done(); }
    void await_suspend(std::coroutine_handle<> waiter) const { m_state->waiters.push_back(waiter); }
    auto await_resume() const
    {
        if (m_state->error)
            std::rethrow_exception(m_state->error);
        if constexpr (!std::is_void_v<T>)
            return T(*m_state->value);
    }

    // The same as a task (for code that wants a QCoro::Task).
    QCoro::Task<T> toTask() const
    {
        const SharedFuture copy = *this;
        if constexpr (std::is_void_v<T>)
            co_await copy;
        else
            co_return co_await copy;
    }

private:
    template <typename>
    friend class SharedPromise;

    void finishValue(Stored value) const
    {
        if (m_state->done())
            return;
        m_state->value.emplace(std::move(value));
        wake();
    }
    void finishError(std::exception_ptr error) const
    {
        if (m_state->done() || !error)
            return;
        m_state->error = std::move(error);
        wake();
    }
    void wake() const
    {
        // Keep the state alive while waiters run; they may drop their copies.
        const std::shared_ptr<State> keep = m_state;
        const auto waiters = std::exchange(keep->waiters, {});
        const auto callbacks = std::exchange(keep->callbacks, {});
        for (const auto &waiter : waiters)
            waiter.resume();
        for (const auto &callback : callbacks)
            callback();
    }

    std::shared_ptr<State> m_state;
};

// The writing side of a SharedFuture; the first result set counts.
template <typename T>
class SharedPromise {
public:
    SharedFuture<T> future() const { return m_future; }
    bool isFinished() const { return m_future.isFinished(); }

    template <typename V = T>
        requires(!std::is_void_v<V>)
    void setValue(V value) const
    {
        m_future.finishValue(std::move(value));
    }
    void setValue() const
        requires std::is_void_v<T>
    {
        m_future.finishValue(std::monostate{});
    }
    void setException(std::exception_ptr error) const { m_future.finishError(std::move(error)); }

private:
    SharedFuture<T> m_future;
};

// A started request: a future of its result that several holders
// may await alike, and an operation that cancels it. The model client gives
// one per call; the engine builds its own from a task and a cancel operation.
template <typename T>
class RequestHandle {
public:
    RequestHandle(SharedFuture<T> future, std::function<void()> cancel)
        : m_future(std::move(future)), m_cancel(std::move(cancel))
    {
    }

    // Runs `task` (already started: QCoro tasks are eager) to its end and
    // hands its outcome to the future.
    static RequestHandle fromTask(QCoro::Task<T> task, std::function<void()> cancel)
    {
        SharedPromise<T> promise;
        drive(std::move(task), promise);
        return RequestHandle(promise.future(), std::move(cancel));
    }

    // A handle whose result is already there and whose cancel does nothing.
    template <typename V = T>
        requires(!std::is_void_v<V>)
    static RequestHandle completed(V value)
    {
        SharedPromise<T> promise;
        promise.setValue(std::move(value));
        return RequestHandle(promise.future(), {});
    }
    static RequestHandle failed(std::exception_ptr error)
    {
        SharedPromise<T> promise;
        promise.setException(std::move(error));
        return RequestHandle(promise.future(), {});
    }

    const SharedFuture<T> &future() const { return m_future; }
    void cancel() const
    {
        if (m_cancel)
            m_cancel();
    }
    // The cancel operation itself, to hand on.
    const std::function<void()> &cancelOperation() const { return m_cancel; }

private:
    static QCoro::Task<> drive(QCoro::Task<T> task, SharedPromise<T> promise)
    {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(task);
                promise.setValue();
            } else {
                promise.setValue(co_await std::move(task));
            }
        } catch (...) {
            promise.setException(std::current_exception());
        }
    }

    SharedFuture<T> m_future;
    std::function<void()> m_cancel;
};
