/*
 * Creates, finds and changes user rows, and makes sure that an admin exists. Lookups go by id,
 * username or remote id, and each setter fills a companion with just the fields it changes.
 * Placeholder users are recognised by their PIN hash, which is compared with the hashes of three
 * fixed markers.
 */
#include "db/app_database.h"
#include "models/user_roles.h"

#include "security/pin_hasher.h"
#include "security/placeholder_markers.h"

namespace {
const QString kAdminRole = QStringLiteral("admin");
} // namespace

const QString &AppDatabase::_remoteTeacherPlaceholderPinHash()
{
    // Hashed on the first call and kept for the life of the process, so later comparisons cost no
    // hashing.
    static const QString hash = PinHasher::hash(QString::fromLatin1(PlaceholderMarkers::kRemoteTeacher));
    return hash;
}

const QString &AppDatabase::_remoteStudentPlaceholderPinHash()
{
    static const QString hash = PinHasher::hash(QString::fromLatin1(PlaceholderMarkers::kRemoteStudent));
    return hash;
}

const QString &AppDatabase::_remoteUserPlaceholderPinHash()
{
    static const QString hash = PinHasher::hash(QString::fromLatin1(PlaceholderMarkers::kRemoteUser));
    return hash;
}

// Compares hash texts directly, so it relies on PinHasher::hash giving the same text for the same
// marker each time, also for rows stored in an earlier run.
bool AppDatabase::_isPlaceholderUser(const User &user)
{
    return user.pinHash == _remoteTeacherPlaceholderPinHash() || user.pinHash == _remoteStudentPlaceholderPinHash() ||
           user.pinHash == _remoteUserPlaceholderPinHash();
}

void AppDatabase::ensureAdminUser(const QString &pinHash)
{
    ensureAdminUser([&pinHash] { return pinHash; });
}

// makePinHash runs only when no user has the admin role, so a caller pays for hashing only when
// the result is used.
void AppDatabase::ensureAdminUser(const std::function<QString()> &makePinHash)
{
    const auto admins = selectSingle(QStringLiteral("SELECT COUNT(*) AS n FROM \"users\" WHERE \"role\" = ?"),
                                     {kAdminRole});
    if (admins && admins->readInt(QStringLiteral("n")) > 0)
        return;
    const QString pinHash = makePinHash();
    // The role name doubles as the username. A user already called that but holding another role
    // is promoted in place and keeps its id, instead of a second row being inserted under the same
    // name.
    const auto existing = findUserByUsername(kAdminRole);
    if (!existing) {
        createUser(kAdminRole, pinHash, kAdminRole);
        return;
    }
    UsersCompanion changes;
    changes.pinHash = pinHash;
    changes.role = kAdminRole;
    changes.teacherId = OptInt();
    update(changes, QStringLiteral("\"id\" = ?"), {existing->id});
}

std::optional<User> AppDatabase::getUserById(qint64 id)
{
    return selectSingleRow<User>(QStringLiteral("\"id\" = ?"), {id});
}

qint64 AppDatabase::createUser(const QString &username, const QString &pinHash, const QString &role,
                               std::optional<qint64> teacherId, std::optional<qint64> remoteUserId)
{
    return insert(UsersCompanion::insert(username, pinHash, role, teacherId, remoteUserId));
}

std::optional<User> AppDatabase::findUserByUsername(const QString &username)
{
    return selectSingleRow<User>(QStringLiteral("\"username\" = ?"), {username});
}

std::optional<User> AppDatabase::findUserByRemoteId(qint64 remoteUserId)
{
    return selectSingleRow<User>(QStringLiteral("\"remote_user_id\" = ?"), {remoteUserId});
}

void AppDatabase::updateUsername(qint64 userId, const QString &username)
{
    UsersCompanion changes;
    changes.username = username;
    update(changes, QStringLiteral("\"id\" = ?"), {userId});
}

void AppDatabase::updateUserPin(qint64 userId, const QString &pinHash)
{
    UsersCompanion changes;
    changes.pinHash = pinHash;
    update(changes, QStringLiteral("\"id\" = ?"), {userId});
}

void AppDatabase::updateStudentTeacherId(qint64 studentId, qint64 teacherId)
{
    UsersCompanion changes;
    changes.teacherId = OptInt(teacherId);
    // The role condition leaves teachers and admins untouched when their id is passed by mistake.
    update(changes, QStringLiteral("\"id\" = ? AND \"role\" = ?"), {studentId, kStudentRole});
}

Watch<std::vector<User>> AppDatabase::watchStudents(qint64 teacherId)
{
    // The query captures this, so the database has to outlive any later run of it. It sets no
    // order, so callers cannot count on one.
    return watch<std::vector<User>>({User::table().name}, [this, teacherId] {
        return selectRows<User>(QStringLiteral("\"role\" = ? AND \"teacher_id\" = ?"), {kStudentRole, teacherId});
    });
}
