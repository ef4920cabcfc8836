#pragma once

#include "db/query_results.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <vector>

class AppLocalizations;

// The model-call log of the signed-in user: a teacher's calls by teacher id,
// a student's by student id, nobody else's; grouped by teacher, student and
// day. Calls whose texts do not decrypt under the user's log key are left out.
class LlmLogsPage : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(LlmLogsPageController)
    Q_PROPERTY(AppLocalizations *l10n READ l10n CONSTANT)
    Q_PROPERTY(bool loading READ loading NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
    Q_PROPERTY(bool empty READ empty NOTIFY changed)
    // [{label, students: [{label, dates: [{label, entries: [{index, title, subtitle}]}]}]}]
    Q_PROPERTY(QVariantList groups READ groups NOTIFY changed)
public:
    explicit LlmLogsPage(QObject *parent = nullptr);

    AppLocalizations *l10n() const;
    bool loading() const { return m_loading; }
    QString errorText() const { return m_error; }
    bool empty() const { return m_entries.empty(); }
    QVariantList groups() const;
    const std::vector<LlmLogEntry> &entries() const { return m_entries; }

    Q_INVOKABLE void refresh() { _load(); }
    // The lines of the details dialog of entry `index`:
    // [{text, kind: "line" | "heading" | "body"}].
    Q_INVOKABLE QVariantList detailLines(int index) const;

    QString _teacherLabel(const LlmLogEntry &entry) const;
    QString _studentLabel(const LlmLogEntry &entry) const;
    QString _statusLabel(std::optional<bool> parseValid) const;
    static QString _formatDate(const QDateTime &time);
    static QString _formatTime(const QDateTime &time);

signals:
    void changed();

private:
    QCoro::Task<> _load();
    std::vector<LlmLogEntry> _loadEntries() const;
    QString text(const char *key) const;

    bool m_loading = true;
    QString m_error;
    std::vector<LlmLogEntry> m_entries;
    quint64 m_generation = 0;
};
