#pragma once

#include <QCoroTask>

#include <exception>
#include <optional>
#include <type_traits>

// Runs a task to its end on a nested event loop and gives its result; an
// exception of the task is thrown again here (QCoro::waitFor would hang on it).
namespace taskrunner_detail {
template <typename T>
QCoro::Task<void> capture(QCoro::Task<T> task, std::optional<T> *out, std::exception_ptr *error)
{
    try {
        out->emplace(co_await std::move(task));
    } catch (...) {
        *error = std::current_exception();
    }
}

inline QCoro::Task<void> captureVoid(QCoro::Task<void> task, std::exception_ptr *error)
{
    try {
        co_await std::move(task);
    } catch (...) {
        *error = std::current_exception();
    }
}
} // namespace taskrunner_detail

template <typename T>
T runTask(QCoro::Task<T> task)
{
    std::exception_ptr error;
    if constexpr (std::is_void_v<T>) {
        QCoro::waitFor(taskrunner_detail::captureVoid(std::move(task), &error));
        if (error)
            std::rethrow_exception(error);
    } else {
        std::optional<T> out;
        QCoro::waitFor(taskrunner_detail::capture<T>(std::move(task), &out, &error));
        if (error)
            std::rethrow_exception(error);
        return std::move(*out);
    }
}
