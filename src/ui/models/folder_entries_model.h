#pragma once

#include <QAbstractListModel>
#include <QFileInfoList>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

// The entries of one folder for the app's file and folder chooser: folders
// first, then (unless only folders are asked for) files, each group by name
// as the user's language sorts it. Hidden entries are left out. The listing
// is read when the folder is set and on refresh().
class FolderEntriesModel : public QAbstractListModel {
    Q_OBJECT
    QML_NAMED_ELEMENT(FolderEntries)
    Q_PROPERTY(QUrl folder READ folder WRITE setFolder NOTIFY folderChanged)
    Q_PROPERTY(QString folderPath READ folderPath NOTIFY folderChanged)
    Q_PROPERTY(QUrl parentFolder READ parentFolder NOTIFY folderChanged)
    Q_PROPERTY(bool foldersOnly READ foldersOnly WRITE setFoldersOnly NOTIFY foldersOnlyChanged)
    Q_PROPERTY(bool readable READ readable NOTIFY listingChanged)
    Q_PROPERTY(int count READ count NOTIFY listingChanged)

public:
    enum Role { NameRole = Qt::UserRole + 1, UrlRole, IsFolderRole, SizeRole, ModifiedRole };

    explicit FolderEntriesModel(QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    QUrl folder() const { return m_folder; }
    // A folder that does not exist (or a file) is not taken: the chooser
    // stays where it was. An empty URL goes to the documents folder.
    void setFolder(const QUrl &folder);
    QString folderPath() const;
    QUrl parentFolder() const;
    bool foldersOnly() const { return m_foldersOnly; }
    void setFoldersOnly(bool only);
    bool readable() const { return m_readable; }
    int count() const { return int(m_entries.size()); }

    Q_INVOKABLE QUrl urlAt(int row) const;
    Q_INVOKABLE bool isFolderAt(int row) const;
    // The row of the entry called `name`, or -1.
    Q_INVOKABLE int indexOfName(const QString &name) const;
    // What a typed name or path means: relative to the folder shown.
    Q_INVOKABLE QUrl typedUrl(const QString &text) const;
    Q_INVOKABLE static bool isFolder(const QUrl &url);
    // The last part of a file's path, and the folder holding it.
    Q_INVOKABLE static QString fileName(const QUrl &url);
    Q_INVOKABLE static QUrl folderOf(const QUrl &url);
    Q_INVOKABLE static bool isFile(const QUrl &url);
    // The user's documents folder, where every chooser opens.
    Q_INVOKABLE static QUrl documentsFolder();
    Q_INVOKABLE void refresh();

signals:
    void folderChanged();
    void foldersOnlyChanged();
    void listingChanged();

private:
    QUrl m_folder;
    bool m_foldersOnly = false;
    bool m_readable = true;
    QFileInfoList m_entries;
};
