#pragma once

#include <QObject>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

class AppLocalizations;

// The speech log entries the signed-in user may read, newest first.
class TtsLogsPage : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(TtsLogsPageController)
    Q_PROPERTY(AppLocalizations *l10n READ l10n CONSTANT)
    Q_PROPERTY(QVariantList entries READ entries NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
public:
    explicit TtsLogsPage(QObject *parent = nullptr);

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
