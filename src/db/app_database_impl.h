/*
 * Reads query results into typed rows, runs work inside transaction levels and pushes fresh query
 * results to listeners. Reads build a cached SELECT from the row type's table and columns, and
 * each row fills itself from the statement. A Watch shares one State with its subscriptions:
 * listen parks a listener in fresh and queues a deliver, which runs the query once for those due a
 * result. A listener moves from fresh to listeners at its first delivery, and close ends both
 * groups.
 */
#pragma once
// Template parts of AppDatabase and Watch; included by app_database.h only.

#include <QMetaObject>

// The WHERE of a statement on one row by its id.
inline const QString kIdIs = QStringLiteral("\"id\" = ?");

template <typename Row>
std::vector<Row> AppDatabase::selectRows(const QString &where, const QVariantList &args, const QString &tail)
{
    const QString sql = cachedSelectSql(Row::table(), Row::selectColumns(), where, tail);
    return queryRows<Row>(sql, args);
}

template <typename Row>
std::vector<Row> AppDatabase::queryRows(const QString &sql, const QVariantList &args)
{
    std::vector<Row> out;
    // Sized by the rows expected. Without any count known, rows go into
    // blocks of growing size and are moved once into an array of the exact
    // size: a growing array would move each row about twice and fault in
    // every new copy.
    std::vector<std::vector<Row>> blocks;
    // Set once a row count was given; the block path is then off, and a count that proves too low
    // only makes the vector grow as usual.
    bool sized = false;
    forEachRow(
        sql, args, Row::columnCount,
        [&](sqlite3_stmt *st) {
            if (!sized && out.size() == out.capacity()) {
                // Read before the move, which takes the buffer away. Without a count, 100 rows
                // fill blocks of 16 and 32, and the last 52 stay in a block of 64.
                const std::size_t next = out.capacity() * 2;
                blocks.push_back(std::move(out));
                out = std::vector<Row>();
                out.reserve(next);
            }
            // Read in place: no row built elsewhere and moved in.
            out.emplace_back().readStatement(st);
        },
        [&](std::optional<std::size_t> rows) {
            sized = rows.has_value();
            out.reserve(rows.value_or(16));
        });
    if (!blocks.empty()) {
        std::size_t total = out.size();
        for (const auto &block : blocks)
            total += block.size();
        std::vector<Row> all;
        all.reserve(total);
        for (auto &block : blocks)
            std::move(block.begin(), block.end(), std::back_inserter(all));
        // The current block holds the latest rows, so it goes last to keep the statement's order.
        std::move(out.begin(), out.end(), std::back_inserter(all));
        return all;
    }
    // Far fewer rows than last time: the result may be kept (a watcher's).
    if (out.capacity() > 2 * out.size() + 16)
        out.shrink_to_fit();
    return out;
}

template <typename Row>
std::optional<Row> AppDatabase::selectSingleRow(const QString &where, const QVariantList &args)
{
    const auto rows = selectRows<Row>(where, args);
    if (rows.size() > 1)
        throw StateError(QStringLiteral("Too many elements"));
    if (rows.empty())
        return std::nullopt;
    return rows.front();
}

// Keeps the contract of selectSingleRow, nullopt for no row and a throw for two or more, without
// building a vector.
template <typename Row>
std::optional<Row> AppDatabase::selectSingleRowBound(const QString &where, std::initializer_list<SqlArg> args)
{
    const QString &sql = cachedSelectSql(Row::table(), Row::selectColumns(), where, QString());
    struct Result {
        std::optional<Row> row;
        bool more = false;
    } result;
    // The first row is read in place; any other only counts.
    readRowsBound(sql, args, Row::columnCount, [](void *context, sqlite3_stmt *st) {
        // The lambda captures nothing, so its state has to come in through the context pointer.
        auto &out = *static_cast<Result *>(context);
        if (out.row)
            out.more = true;
        else
            out.row.emplace().readStatement(st);
    }, &result);
    if (result.more)
        throw StateError(QStringLiteral("Too many elements"));
    // A member of a local is not moved on return by itself; without std::move the row would be
    // copied.
    return std::move(result.row);
}

template <typename Companion>
qint64 AppDatabase::insert(const Companion &row, InsertMode mode)
{
    return insertColumns(Companion::table(), [&row] { return row.toString(); }, row.toColumns(), mode);
}

template <typename Companion>
int AppDatabase::update(const Companion &row, const QString &where, const QVariantList &args)
{
    return updateColumns(Companion::table(), [&row] { return row.toString(); }, row.toColumns(), where, args);
}

template <typename Row>
int AppDatabase::deleteWhere(const QString &where, const QVariantList &args)
{
    return deleteRows(Row::table(), where, args);
}

// A body that returns early still commits; only an exception rolls back. It is rethrown so that an
// enclosing transaction rolls back too.
template <typename F>
auto AppDatabase::transaction(F &&body) -> decltype(body())
{
    beginLevel();
    try {
        // A void result cannot be held in a variable across the commit, hence the two branches.
        if constexpr (std::is_void_v<decltype(body())>) {
            body();
            commitLevel();
        } else {
            auto result = body();
            commitLevel();
            return result;
        }
    } catch (...) {
        rollbackLevel();
        throw;
    }
}

template <typename T>
Watch<T>::Watch(AppDatabase *db, QSet<QString> tables, Query query)
    : m_state(std::make_shared<State>())
{
    m_state->db = db;
    m_state->watched = std::move(tables);
    m_state->query = std::move(query);
    if (db)
        db->registerWatch(m_state);
}

template <typename T>
Subscription Watch<T>::listen(OnData onData, OnError onError, OnDone onDone)
{
    auto listener = std::make_shared<Listener>(Listener{std::move(onData), std::move(onError), std::move(onDone)});
    auto state = m_state;
    if (state->closed) {
        if (listener->onDone)
            QMetaObject::invokeMethod(state->db ? static_cast<QObject *>(state->db.data()) : nullptr,
                                      [listener] { listener->onDone(); }, Qt::QueuedConnection);
        return {};
    }
    state->fresh.push_back(listener);
    state->schedule();
    // The subscription keeps the query alive; dropping it detaches the listener.
    return Subscription(static_cast<void *>(listener.get()), [state, listener](void *) {
        // deliver and close walk copies of the lists, so erasing alone would not stop a listener
        // dropped by an earlier callback of the same round; the flag does.
        listener->active = false;
        std::erase(state->listeners, listener);
        std::erase(state->fresh, listener);
    });
}

// Several calls before the event loop turns end in one deliver, since scheduled stays set until it
// runs.
template <typename T>
void Watch<T>::State::schedule()
{
    if (scheduled || closed || !db)
        return;
    scheduled = true;
    // A queued call must not keep an abandoned watch alive; if the state is gone by then, nothing
    // happens.
    std::weak_ptr<State> weak = this->shared_from_this();
    QMetaObject::invokeMethod(db.data(), [weak] {
        if (auto self = weak.lock())
            self->deliver();
    }, Qt::QueuedConnection);
}

template <typename T>
void Watch<T>::State::deliver()
{
    // Reset before the query and callbacks, so that a change or a listen made inside them can
    // queue the next round.
    scheduled = false;
    if (closed || !db)
        return;
    std::vector<std::shared_ptr<Listener>> targets;
    // Without a change only newcomers are served: with two old listeners and one fresh, one gets
    // the result and the list grows to three.
    if (dirty)
        targets = listeners;
    for (auto &f : fresh)
        targets.push_back(f);
    for (auto &f : fresh)
        listeners.push_back(f);
    fresh.clear();
    dirty = false;
    if (targets.empty())
        return;
    // A callback may drop the last subscription; this share keeps the state and its query alive
    // until the round ends.
    auto keepAlive = this->shared_from_this();
    try {
        const T result = query();
        for (auto &l : targets)
            if (l->active && l->onData)
                l->onData(result);
    } catch (const std::exception &e) {
        const QString message = describeError(e);
        for (auto &l : targets)
            if (l->active && l->onError)
                l->onError(message);
    }
}

template <typename T>
void Watch<T>::State::close()
{
    if (closed)
        return;
    // Set before any callback, so an onDone that calls close again returns at once and one that
    // calls listen takes the closed branch.
    closed = true;
    // Copied because an onDone may drop its subscription, which erases from the lists being
    // walked.
    auto all = listeners;
    for (auto &f : fresh)
        all.push_back(f);
    listeners.clear();
    fresh.clear();
    for (auto &l : all)
        if (l->active && l->onDone)
            l->onDone();
}
