#pragma once

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTask>
#include <QFuture>
#include <QPromise>
#include <QThread>

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

// Long pure file work of course bundles (build, hash, import) on a thread of
// its own while the event loop goes on; the caller awaits the result, or the
// exception, on its own thread. The work must touch no database and no object
// of another thread; progress it reports arrives on the worker thread.
namespace BundleWorker {

template <typename Work>
auto run(Work work) -> QCoro::Task<std::invoke_result_t<Work &>>
{
    using Result = std::invoke_result_t<Work &>;
    auto promise = std::make_shared<QPromise<Result>>();
    QFuture<Result> future = promise->future();
    promise->start();
    std::unique_ptr<QThread> thread(QThread::create([promise, work = std::move(work)]() mutable {
        try {
            if constexpr (std::is_void_v<Result>)
                work();
            else
                promise->addResult(work());
        } catch (...) {
            promise->setException(std::current_exception());
        }
        promise->finish();
    }));
    thread->start();
    // The thread is joined before anything leaves, the work's exception too.
    std::exception_ptr failure;
    if constexpr (std::is_void_v<Result>) {
        try {
            co_await future;
            future.waitForFinished();  // rethrows the work's exception
        } catch (...) {
            failure = std::current_exception();
        }
        thread->wait();
        if (failure)
            std::rethrow_exception(failure);
    } else {
        std::optional<Result> result;
        try {
            result.emplace(co_await future);  // the result rethrows the work's exception
        } catch (...) {
            failure = std::current_exception();
        }
        thread->wait();
        if (failure)
            std::rethrow_exception(failure);
        co_return std::move(*result);
    }
}

} // namespace BundleWorker
