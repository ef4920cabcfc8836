#pragma once

#include <QLocale>
#include <QObject>
#include <QQmlPropertyMap>
#include <QString>
#include <QVariantMap>

#include <memory>
#include <vector>

// One entry of the text table: a key and its English and Chinese wording.
struct TextEntry {
    const char *key;
    const char *en;
    const char *zh;
};

// The text table of one language ("en" or "zh"). Screens read it through the
// `l10n` context object: `l10n.s.someKey` in QML re-evaluates when the
// language changes; C++ uses text(key). `s` is one object whose properties
// are the texts: reading a text is a property lookup (a map handed to QML
// would be copied into a new script object of every text at each reading).
class AppLocalizations : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString languageCode READ languageCode NOTIFY languageChanged)
    Q_PROPERTY(QObject *s READ table CONSTANT)
public:
    explicit AppLocalizations(QObject *parent = nullptr);

    QString languageCode() const { return m_language; }
    bool isChinese() const { return m_language == QLatin1String("zh"); }
    QVariantMap strings() const { return m_strings; }
    QObject *table() { return &m_table; }

    // The wording of `key` in the active language; the key itself when the
    // table has no such entry (a missing text shows up instead of vanishing).
    Q_INVOKABLE QString text(const QString &key) const;

    // A service's English message in the active language when the message
    // table knows its form; otherwise the message as it is.
    Q_INVOKABLE QString message(const QString &english) const;

    // What a copy of a damaged database misses, in the active language:
    // empty when it misses nothing.
    QString salvageNote(qint64 rowsUnreadable, const QStringList &tablesUnreadable, bool cutShort) const;

    // Switches to the table of `locale` (an unsupported one falls back to English).
    void setLocale(const QLocale &locale);

    // True for the language codes "en" and "zh", whatever country or script.
    static bool isSupported(const QLocale &locale);
    // "en" or "zh" by language code only; throws for any other language.
    static QString lookupAppLocalizations(const QLocale &locale);
    // The locale to show: the stored one ("en" / "zh"), else the system's,
    // else English.
    static QLocale resolveLocale(const QString &storedLocale, const QLocale &system = QLocale::system());

    // Every entry of the table, for tests that check both languages are filled.
    static const std::vector<TextEntry> &allEntries();

signals:
    void languageChanged();

private:
    QString m_language = QStringLiteral("en");
    QVariantMap m_strings;
    // Changing a text notifies the bindings that read it.
    QQmlPropertyMap m_table{this};
};

// Text tables of the screens, one function per screen group (texts_*.cpp).
const std::vector<TextEntry> &shellTexts();
const std::vector<TextEntry> &settingsTexts();
const std::vector<TextEntry> &promptTexts();
const std::vector<TextEntry> &marketplaceTexts();
const std::vector<TextEntry> &logTexts();
const std::vector<TextEntry> &studyHomeTexts();
const std::vector<TextEntry> &teacherTexts();
const std::vector<TextEntry> &teacherCourseTexts();
const std::vector<TextEntry> &skillTreeTexts();
const std::vector<TextEntry> &sessionTexts();
// Forms of the English messages that services raise (texts_messages.cpp).
const std::vector<TextEntry> &messageTexts();
