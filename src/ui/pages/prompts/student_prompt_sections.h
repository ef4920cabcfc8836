#pragma once

#include <QDateTime>
#include <QObject>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <optional>

class AppDatabase;

// One prompt scope of a teacher: teacher-wide (no course key), course, or
// student in a course.
struct PromptScopeKey {
    qint64 teacherId = 0;
    std::optional<QString> courseKey;
    std::optional<qint64> studentId;

    bool operator==(const PromptScopeKey &) const = default;
};

// The student prompt profile stored for exactly one scope: eight editable
// texts, Save and Clear, and when it was last saved. The prompt settings page
// owns it and hands it the selected scope.
class StudentPromptProfileSection : public QObject {
    Q_OBJECT
    QML_ANONYMOUS
    Q_PROPERTY(QStringList values READ values NOTIFY valuesChanged)
    Q_PROPERTY(bool loading READ loading NOTIFY changed)
    Q_PROPERTY(QString statusText READ statusText NOTIFY changed)
public:
    // The eight columns in display order; the view labels them by key.
    static const QStringList &fieldKeys();

    // `allowed` is asked before every read and write.
    StudentPromptProfileSection(AppDatabase *db, std::function<bool()> allowed, QObject *parent = nullptr);

    QStringList values() const { return m_values; }
    bool loading() const { return m_loading; }
    std::optional<QDateTime> lastSaved() const { return m_lastSaved; }
    QString statusText() const;

    // Reloads when the scope differs from the one shown.
    void setScope(const PromptScopeKey &scope);
    // The text as typed; no redraw, the field already shows it.
    Q_INVOKABLE void setValue(int index, const QString &text);
    Q_INVOKABLE void save() { _save(); }
    Q_INVOKABLE void clear() { _clear(); }

    void _load();
    void _save();
    void _clear();
    bool _hasAnyValue() const;

signals:
    void valuesChanged();
    void changed();
    // After a profile was stored or deleted.
    void saved();

private:
    void readStored();
    void fail(const std::exception &e);

    AppDatabase *m_db;
    std::function<bool()> m_allowed;
    std::optional<PromptScopeKey> m_scope;
    QStringList m_values;
    bool m_loading = true;
    std::optional<QDateTime> m_lastSaved;
};

// The profile and preference texts that result for a scope after the
// fallbacks from student to course to teacher-wide.
class StudentPromptPreviewSection : public QObject {
    Q_OBJECT
    QML_ANONYMOUS
    Q_PROPERTY(bool loading READ loading NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
    Q_PROPERTY(QString profileText READ profileText NOTIFY changed)
    Q_PROPERTY(QString preferencesText READ preferencesText NOTIFY changed)
public:
    StudentPromptPreviewSection(AppDatabase *db, std::function<bool()> allowed, QObject *parent = nullptr);

    bool loading() const { return m_loading; }
    // "Failed to load preview: " and the error, or empty.
    QString errorText() const;
    // The resolved texts trimmed, or "No profile data." for an empty one.
    QString profileText() const;
    QString preferencesText() const;

    void resolve(const PromptScopeKey &scope);

signals:
    void changed();

private:
    AppDatabase *m_db;
    std::function<bool()> m_allowed;
    bool m_loading = true;
    std::optional<QString> m_error;
    QString m_profile;
    QString m_preferences;
};
