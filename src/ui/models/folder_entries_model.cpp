/*
 * Lists one folder as a flat model and turns rows, typed text and URLs into local paths. Setting
 * another folder or switching the folders-only flag stores the new value, signals it and then
 * calls refresh, which reads the disk again and replaces all rows at once. Disk changes in between
 * do not show until the next refresh.
 */
#include "ui/models/folder_entries_model.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QLocale>
#include <QStandardPaths>

FolderEntriesModel::FolderEntriesModel(QObject *parent) : QAbstractListModel(parent)
{
    // The empty URL leads to the documents folder, or to the home folder if that is missing, so
    // the model has a folder from the start.
    setFolder(QUrl());
}

int FolderEntriesModel::rowCount(const QModelIndex &parent) const
{
    // A valid parent is an entry of this list, and entries have no children here.
    return parent.isValid() ? 0 : int(m_entries.size());
}

QVariant FolderEntriesModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= m_entries.size())
        return {};
    const QFileInfo &entry = m_entries.at(index.row());
    switch (role) {
    case NameRole:
    case Qt::DisplayRole:
        return entry.fileName();
    case UrlRole:
        return QUrl::fromLocalFile(entry.absoluteFilePath());
    case IsFolderRole:
        return entry.isDir();
    case SizeRole:
        // Sizes and dates in the language of the screens (the default locale).
        return entry.isDir() ? QString() : QLocale().formattedDataSize(entry.size());
    case ModifiedRole:
        return QLocale().toString(entry.lastModified(), QLocale::ShortFormat);
    default:
        return {};
    }
}

QHash<int, QByteArray> FolderEntriesModel::roleNames() const
{
    return {{NameRole, "name"}, {UrlRole, "url"}, {IsFolderRole, "isFolder"}, {SizeRole, "size"},
            {ModifiedRole, "modified"}};
}

void FolderEntriesModel::setFolder(const QUrl &folder)
{
    QUrl target = folder.isEmpty() ? documentsFolder() : folder;
    if (!isFolder(target)) {
        if (!m_folder.isEmpty())
            return;
        // Nowhere yet and the folder asked for is missing: the home folder.
        target = QUrl::fromLocalFile(QDir::homePath());
    }
    // Brought to one form before comparing: "/home/a/../b" and "/home/b" are the same folder, and
    // choosing it twice does not reload.
    target = QUrl::fromLocalFile(QDir::cleanPath(QFileInfo(target.toLocalFile()).absoluteFilePath()));
    if (target == m_folder)
        return;
    m_folder = target;
    // Sent before the listing is read: handlers still see the old rows and should wait for
    // listingChanged if they need the new ones.
    emit folderChanged();
    refresh();
}

QString FolderEntriesModel::folderPath() const
{
    return QDir::toNativeSeparators(m_folder.toLocalFile());
}

QUrl FolderEntriesModel::parentFolder() const
{
    QDir dir(m_folder.toLocalFile());
    // An empty URL means there is no way up: this is the root, or the parent cannot be entered.
    if (dir.isRoot() || !dir.cdUp())
        return {};
    return QUrl::fromLocalFile(dir.absolutePath());
}

void FolderEntriesModel::setFoldersOnly(bool only)
{
    if (only == m_foldersOnly)
        return;
    m_foldersOnly = only;
    emit foldersOnlyChanged();
    refresh();
}

QUrl FolderEntriesModel::urlAt(int row) const
{
    return row >= 0 && row < m_entries.size() ? QUrl::fromLocalFile(m_entries.at(row).absoluteFilePath()) : QUrl();
}

bool FolderEntriesModel::isFolderAt(int row) const
{
    return row >= 0 && row < m_entries.size() && m_entries.at(row).isDir();
}

int FolderEntriesModel::indexOfName(const QString &name) const
{
    for (int i = 0; i < m_entries.size(); ++i)
        if (m_entries.at(i).fileName() == name)
            return i;
    return -1;
}

// Only works out the path; the target need not exist, so callers check it with isFolder or isFile.
// Blank text gives an empty URL.
QUrl FolderEntriesModel::typedUrl(const QString &text) const
{
    QString path = text.trimmed();
    if (path.startsWith(QLatin1String("file:")))
        path = QUrl(path).toLocalFile();
    if (path.isEmpty())
        return {};
    path = QDir::fromNativeSeparators(path);
    // Only the user's own home is expanded: "~/a" becomes the home path plus "/a", while "~bob"
    // stays an ordinary name.
    if (path == QLatin1String("~") || path.startsWith(QLatin1String("~/")))
        path = QDir::homePath() + path.mid(1);
    // An absolute path ignores the folder shown; a relative one starts there, so "../x" typed in
    // "/home/a" gives "/home/x".
    return QUrl::fromLocalFile(QDir::cleanPath(QDir(m_folder.toLocalFile()).absoluteFilePath(path)));
}

bool FolderEntriesModel::isFolder(const QUrl &url)
{
    return url.isLocalFile() && QFileInfo(url.toLocalFile()).isDir();
}

bool FolderEntriesModel::isFile(const QUrl &url)
{
    return url.isLocalFile() && QFileInfo(url.toLocalFile()).isFile();
}

QString FolderEntriesModel::fileName(const QUrl &url)
{
    // Purely textual: "/a/b.txt" gives "b.txt", but "/a/b/" with its trailing slash gives an empty
    // name.
    return QFileInfo(url.toLocalFile()).fileName();
}

QUrl FolderEntriesModel::folderOf(const QUrl &url)
{
    return QUrl::fromLocalFile(QFileInfo(url.toLocalFile()).absolutePath());
}

QUrl FolderEntriesModel::documentsFolder()
{
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    // Qt returns an empty string when it cannot determine the location; home stands in then.
    return QUrl::fromLocalFile(documents.isEmpty() ? QDir::homePath() : documents);
}

void FolderEntriesModel::refresh()
{
    const QDir dir(m_folder.toLocalFile());
    const QDir::Filters filter = QDir::AllDirs | QDir::NoDotAndDotDot | (m_foldersOnly ? QDir::Filters() : QDir::Files);
    // The entries may change only between the begin and end calls, or attached views would keep
    // rows that no longer exist. A folder that cannot be read gives an empty list, and the
    // readable flag tells it from one that is merely empty.
    beginResetModel();
    m_readable = dir.isReadable();
    m_entries = dir.entryInfoList(filter, QDir::DirsFirst | QDir::Name | QDir::IgnoreCase | QDir::LocaleAware);
    endResetModel();
    emit listingChanged();
}
