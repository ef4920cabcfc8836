#pragma once

#include <QPointer>
#include <QSet>
#include <QString>

#include <exception>
#include <functional>
#include <memory>
#include <vector>

class AppDatabase;

// Keeps a listener attached while it is held; dropping it detaches.
using Subscription = std::shared_ptr<void>;

// The part of a watched query the database talks to: the tables it reads,
// a re-read after an announcement, and the end when the database closes.
class WatchCore {
public:
    virtual ~WatchCore() = default;
    virtual const QSet<QString> &tables() const = 0;
    virtual void tablesChanged() = 0;
    virtual void close() = 0;
};

// A watched query: delivers its full result when first listened to and again
// after each announced write to a table it reads. A failed read reaches the
// listeners as an error and the watch stays alive. Deliveries are queued on
// the event loop and coalesced, so a burst of writes gives one re-read.
template <typename T>
class Watch {
public:
    using Query = std::function<T()>;
    using OnData = std::function<void(const T &)>;
    using OnError = std::function<void(const QString &)>;
    using OnDone = std::function<void()>;

    Watch(AppDatabase *db, QSet<QString> tables, Query query);

    // Attaches a listener; it receives the current result soon after.
    [[nodiscard]] Subscription listen(OnData onData, OnError onError = {}, OnDone onDone = {});

private:
    struct Listener {
        OnData onData;
        OnError onError;
        OnDone onDone;
        bool active = true;
    };
    struct State : WatchCore, std::enable_shared_from_this<State> {
        QPointer<AppDatabase> db;
        QSet<QString> watched;
        Query query;
        std::vector<std::shared_ptr<Listener>> listeners;
        std::vector<std::shared_ptr<Listener>> fresh; // waiting for their first result
        bool scheduled = false;
        bool dirty = false;
        bool closed = false;

        const QSet<QString> &tables() const override { return watched; }
        void tablesChanged() override
        {
            dirty = true;
            schedule();
        }
        void close() override;
        void schedule();
        void deliver();
    };
    std::shared_ptr<State> m_state;
};
