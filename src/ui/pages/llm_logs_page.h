#pragma once

#include <QObject>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

class AppLocalizations;

// The model-call log of the signed-in user: a teacher's calls by teacher id,
// a student's by student id, nobody else's. Calls whose texts do not decrypt
// under the user's log key are left out.
class LlmLogsPage : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(LlmLogsPageController)
    Q_PROPERTY(AppLocalizations *l10n READ l10n CONSTANT)
    Q_PROPERTY(QVariantList entries READ entries NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
public:
    explicit LlmLogsPage(QObject *parent = nullptr);

    AppLocalizations *l10n() const;
    QVariantList entries() const { return m_entries; }
    QString errorText() const { return m_error; }

    Q_INVOKABLE void refresh();

signals:
    void changed();

private:
    QVariantList m_entries;
    QString m_error;
};
