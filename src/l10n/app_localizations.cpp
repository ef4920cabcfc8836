/*
 * Holds the interface texts of the active language and translates whole English messages that were
 * raised elsewhere. setLocale() picks one column of the merged tables, stores it in m_strings for
 * C++ lookups and mirrors it into m_table for QML bindings, then signals the change. message()
 * works separately from those keyed lookups: it matches a finished English sentence against
 * patterns built once from messageTexts() and refills the Chinese form with the captured pieces.
 * The constructor loads English, so lookups work before a locale has been chosen.
 */
#include "l10n/app_localizations.h"

#include "core/errors.h"

#include <QHash>
#include <QRegularExpression>

namespace {
// One message form: the English form as a whole-text pattern whose groups
// are the %1, %2, ... places, and the Chinese form.
struct MessageForm {
    QRegularExpression pattern;
    QList<int> places; // the place number of each group, in order
    // Keeps its %1, %2 marks unfilled; message() replaces them for each matched text.
    QString zh;
};

// Compiled on first use and kept in the order of messageTexts(), because message() takes the first
// form that matches.
const std::vector<MessageForm> &messageForms()
{
    static const std::vector<MessageForm> forms = [] {
        std::vector<MessageForm> list;
        // A place is a single digit from 1 to 9, so "%10" would be read as place 1 followed by a
        // literal 0.
        static const QRegularExpression place(QStringLiteral("%([1-9])"));
        for (const TextEntry &e : messageTexts()) {
            const QString en = QString::fromUtf8(e.en);
            QString pattern = QStringLiteral("^");
            QList<int> places;
            qsizetype last = 0;
            for (auto it = place.globalMatch(en); it.hasNext();) {
                const auto m = it.next();
                // Escaping keeps literal punctuation out of the pattern syntax: unescaped, the
                // "(s)" in "course(s)" would become a group of its own and shift the numbers of
                // the groups after it.
                pattern += QRegularExpression::escape(en.mid(last, m.capturedStart() - last));
                pattern += QStringLiteral("(.*)");
                places << m.captured(1).toInt();
                last = m.capturedEnd();
            }
            pattern += QRegularExpression::escape(en.mid(last)) + QStringLiteral("$");
            // The dot has to match line breaks too, or a cause spanning several lines would keep
            // the whole message from matching.
            list.push_back({QRegularExpression(pattern, QRegularExpression::DotMatchesEverythingOption), places,
                            QString::fromUtf8(e.zh)});
        }
        return list;
    }();
    return forms;
}
} // namespace

const std::vector<TextEntry> &AppLocalizations::allEntries()
{
    // Merged once, on first use. A key found in two tables ends up with the wording of the later
    // table, since setLocale() inserts in this order. A table left out of this list has its keys
    // shown in place of its texts.
    static const std::vector<TextEntry> all = [] {
        std::vector<TextEntry> entries;
        for (const auto *table : {&shellTexts(), &settingsTexts(), &studyHomeTexts(), &marketplaceTexts(), &messageTexts(),
                                  &promptTexts(), &logTexts(), &teacherTexts(), &teacherCourseTexts(), &skillTreeTexts(), &sessionTexts()})
            entries.insert(entries.end(), table->begin(), table->end());
        return entries;
    }();
    return all;
}

AppLocalizations::AppLocalizations(QObject *parent) : QObject(parent)
{
    setLocale(QLocale(QLocale::English));
}

QString AppLocalizations::text(const QString &key) const
{
    const auto it = m_strings.constFind(key);
    return it == m_strings.constEnd() ? key : it->toString();
}

// Captured pieces go through message() again, so a known cause inside a known message is
// translated as well. The recursion ends because each form has literal text besides its places,
// which makes a captured piece shorter than its message; a form of just "%1" would capture the
// same text forever.
QString AppLocalizations::message(const QString &english) const
{
    if (!isChinese())
        return english;
    for (const MessageForm &form : messageForms()) {
        const auto m = form.pattern.match(english);
        if (!m.hasMatch())
            continue;
        // One pass over the Chinese form, so a filled-in text is never read
        // again for places.
        static const QRegularExpression place(QStringLiteral("%([1-9])"));
        QString out;
        qsizetype last = 0;
        for (auto it = place.globalMatch(form.zh); it.hasNext();) {
            const auto p = it.next();
            out += form.zh.mid(last, p.capturedStart() - last);
            // Looks up the group by place number, as the Chinese may reorder them: with places {1,
            // 2}, "%2" gives index 1 and so capture 2, capture 0 being the whole match. A place
            // the English form lacks gives -1 and stays as written.
            const int group = form.places.indexOf(p.captured(1).toInt());
            out += group < 0 ? p.captured(0) : message(m.captured(group + 1));
            last = p.capturedEnd();
        }
        return out + form.zh.mid(last);
    }
    return english;
}

bool AppLocalizations::isSupported(const QLocale &locale)
{
    // QLocale maps deprecated language codes to their current ones.
    const QString code = QLocale::languageToCode(locale.language());
    return code == QLatin1String("en") || code == QLatin1String("zh");
}

QString AppLocalizations::lookupAppLocalizations(const QLocale &locale)
{
    // Country and script play no part: zh_TW and zh_CN both give "zh".
    const QString code = QLocale::languageToCode(locale.language());
    if (code == QLatin1String("en") || code == QLatin1String("zh"))
        return code;
    throw StateError(QStringLiteral("AppLocalizations.delegate failed to load unsupported locale \"%1\".")
                         .arg(locale.name()));
}

QLocale AppLocalizations::resolveLocale(const QString &storedLocale, const QLocale &system)
{
    const QString stored = storedLocale.trimmed();
    // A stored language is the choice even when we lack it: then English.
    if (!stored.isEmpty()) {
        // The system locale is not consulted once something is stored: "fr" stored on a Chinese
        // system gives English, while a blank value falls through to the system's Chinese.
        const QLocale locale(stored);
        return isSupported(locale) ? locale : QLocale(QLocale::English);
    }
    if (isSupported(system))
        return system;
    return QLocale(QLocale::English);
}

void AppLocalizations::setLocale(const QLocale &locale)
{
    // Checking support first keeps the lookup from throwing here.
    const QString language = isSupported(locale) ? lookupAppLocalizations(locale) : QStringLiteral("en");
    const bool chinese = language == QLatin1String("zh");
    QVariantMap strings;
    for (const TextEntry &e : allEntries())
        strings.insert(QString::fromUtf8(e.key), QString::fromUtf8(chinese ? e.zh : e.en));
    // Compared before the members are overwritten. Choosing the same language again then neither
    // touches the table nor signals, so bindings are not re-evaluated for nothing.
    const bool changed = language != m_language || strings != m_strings;
    m_language = language;
    m_strings = std::move(strings);
    if (!changed && !m_table.isEmpty())
        return;
    QVariantHash table;
    table.reserve(m_strings.size());
    for (auto it = m_strings.cbegin(); it != m_strings.cend(); ++it)
        table.insert(it.key(), it.value());
    // m_language and m_strings are already new at this point, so a binding woken by the table or
    // by the signal below reads the new language from them too.
    m_table.insert(table);
    if (changed)
        emit languageChanged();
}

QString AppLocalizations::salvageNote(qint64 rowsUnreadable, const QStringList &tablesUnreadable, bool cutShort) const
{
    // Each loss adds its own sentence, in a fixed order; with no loss the list stays empty and so
    // does the joined result.
    QStringList parts;
    if (rowsUnreadable > 0)
        parts << text(QStringLiteral("salvageRowsMissing")).arg(rowsUnreadable);
    if (!tablesUnreadable.isEmpty())
        parts << text(QStringLiteral("salvageTablesMissing")).arg(tablesUnreadable.join(QStringLiteral(", ")));
    if (cutShort)
        parts << text(QStringLiteral("salvageCutShort"));
    return parts.join(u' ');
}
