#pragma once

#include "services/speech/tts_log_repository.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <vector>

class AppLocalizations;

// One row of the speech log page: consecutive events of one text snippet in
// one session within two minutes of the group's first entry.
struct TtsLogGroup {
    QDateTime time;
    QString timeText; // the first entry's "created_at" as stored
    std::vector<TtsLogEntry> entries;
    std::optional<qint64> sessionId;
    std::optional<QString> snippet;
    std::optional<QString> model;
    std::optional<QString> voice;
    std::optional<QString> baseUrl;

    std::vector<TtsLogEntry> orderedEntries() const;
    QString eventSummary() const;
    std::optional<qint64> statusCode() const;
};

// The speech log entries the signed-in user may read, newest group first.
class TtsLogsPage : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(TtsLogsPageController)
    Q_PROPERTY(AppLocalizations *l10n READ l10n CONSTANT)
    Q_PROPERTY(bool loading READ loading NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
    // [{index, title, subtitle}]
    Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)
public:
    static constexpr qint64 kGroupWindowSeconds = 120;

    explicit TtsLogsPage(QObject *parent = nullptr);

    AppLocalizations *l10n() const;
    bool loading() const { return m_loading; }
    QString errorText() const { return m_error; }
    QVariantList rows() const;
    const std::vector<TtsLogGroup> &groups() const { return m_groups; }

    Q_INVOKABLE void refresh() { _load(); }
    // [{text, kind: "line" | "heading" | "body"}]
    Q_INVOKABLE QVariantList detailLines(int index) const;

    static std::vector<TtsLogGroup> _groupEntries(const std::vector<TtsLogEntry> &entries);

signals:
    void changed();

private:
    QCoro::Task<> _load();
    QString text(const char *key) const;
    QString statusText(std::optional<qint64> status) const;

    bool m_loading = true;
    QString m_error;
    std::vector<TtsLogGroup> m_groups;
    quint64 m_generation = 0;
};
