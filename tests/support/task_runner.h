#pragma once

#include "hang_limit.h"

#include <QCoro/QCoroTask>

#include <QEventLoop>
#include <QTimer>
#include <QtGlobal>

#include <exception>
#include <optional>
#include <type_traits>

// Runs a task to its end in a nested event loop and gives its result or
// rethrows its failure. A task that is still running after `limitMs` (a hang,
// not a budget) aborts the test run: its frame would otherwise outlive this call.
namespace detail_task_runner {
template <typename T>
struct State {
    std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
    std::exception_ptr error;
    bool done = false;
    QEventLoop loop;
};

template <typename T>
QCoro::Task<> drive(QCoro::Task<T> task, State<T> *state)
{
    try {
        if constexpr (std::is_void_v<T>)
            co_await std::move(task);
        else
            state->value.emplace(co_await std::move(task));
    } catch (...) {
        state->error = std::current_exception();
    }
    state->done = true;
    state->loop.quit();
}
} // namespace detail_task_runner

template <typename T>
T runTask(QCoro::Task<T> task, int limitMs = kHangLimitMs)
{
    detail_task_runner::State<T> state;
    auto driver = detail_task_runner::drive(std::move(task), &state);
    if (!state.done) {
        QTimer limit;
        limit.setSingleShot(true);
        QObject::connect(&limit, &QTimer::timeout, &state.loop, &QEventLoop::quit);
        limit.start(limitMs);
        state.loop.exec();
        if (!state.done)
            qFatal("runTask: the task did not finish within %d ms", limitMs);
    }
    if (state.error)
        std::rethrow_exception(state.error);
    if constexpr (!std::is_void_v<T>)
        return std::move(*state.value);
}
