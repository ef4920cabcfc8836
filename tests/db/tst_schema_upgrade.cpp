#include "db/app_database.h"
#include "support/test_helpers.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <QtTest>

namespace {

// The schema as it stood at an older version, derived from the current
// declarations minus what the upgrade steps for that version add.
struct OldSchema {
    std::vector<TableInfo> tables;
    bool hasRemoteUserIndex = false;
};

OldSchema schemaAt(int version)
{
    OldSchema old;
    for (const TableInfo *current : allSchemaEntities()) {
        bool created = false;
        QStringList added;
        for (const auto &step : schemaUpgradeSteps()) {
            if (!step.appliesTo(version) || step.table != current->name)
                continue;
            if (step.action == SchemaUpgradeStep::Action::CreateTable)
                created = true;
            else if (step.action == SchemaUpgradeStep::Action::AddColumns)
                added += step.columns;
        }
        if (created)
            continue;
        TableInfo t = *current;
        std::erase_if(t.columns, [&](const ColumnInfo &c) { return added.contains(c.name); });
        std::erase_if(t.uniqueKeys, [&](const QStringList &key) {
            for (const auto &c : key)
                if (added.contains(c))
                    return true;
            return false;
        });
        old.tables.push_back(t);
    }
    old.hasRemoteUserIndex = version >= 25;
    return old;
}

QVariant sampleValue(const ColumnInfo &c, int row)
{
    switch (c.kind) {
    case ColumnKind::Text:
        return QStringLiteral("%1_%2").arg(c.name).arg(row);
    case ColumnKind::Boolean:
        return 1;
    case ColumnKind::Time:
        return 1700000000 + row;
    default:
        return 10 + row;
    }
}

// Writes a file at `version` with two rows in every table it had then.
void writeOldFile(const QString &path, int version)
{
    SQLite::Database raw(path.toStdString(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    const OldSchema old = schemaAt(version);
    for (const TableInfo &t : old.tables) {
        raw.exec(t.createStatement().toStdString());
        for (int row = 1; row <= 2; ++row) {
            QStringList names, marks;
            QVariantList values;
            for (const ColumnInfo &c : t.columns) {
                if (c.kind == ColumnKind::Id)
                    continue;
                if (t.name == QLatin1String("users") && c.name == QLatin1String("remote_user_id"))
                    continue; // NULL: no backend account
                names << u'"' + c.name + u'"';
                marks << QStringLiteral("?");
                values << sampleValue(c, row);
            }
            SQLite::Statement st(raw, QStringLiteral("INSERT INTO \"%1\" (%2) VALUES (%3)")
                                          .arg(t.name, names.join(", "), marks.join(", ")).toStdString());
            int i = 1;
            for (const QVariant &v : values) {
                if (v.typeId() == QMetaType::QString)
                    st.bind(i++, v.toString().toStdString());
                else
                    st.bind(i++, static_cast<int64_t>(v.toLongLong()));
            }
            st.exec();
        }
    }
    if (old.hasRemoteUserIndex)
        raw.exec(remoteUserIndexStatement().toStdString());
    raw.exec(QStringLiteral("PRAGMA user_version = %1").arg(version).toStdString());
}

// Column descriptions per table, order aside, plus the index names.
QMap<QString, QSet<QString>> describe(const QString &path)
{
    SQLite::Database raw(path.toStdString());
    QMap<QString, QSet<QString>> out;
    SQLite::Statement tables(raw, "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%'");
    while (tables.executeStep()) {
        const QString name = QString::fromStdString(tables.getColumn(0).getString());
        SQLite::Statement info(raw, QStringLiteral("PRAGMA table_info(\"%1\")").arg(name).toStdString());
        QSet<QString> cols;
        while (info.executeStep())
            cols << QStringLiteral("%1 %2 notnull=%3 default=%4 pk=%5")
                        .arg(QString::fromStdString(info.getColumn(1).getString()),
                             QString::fromStdString(info.getColumn(2).getString()))
                        .arg(info.getColumn(3).getInt())
                        .arg(QString::fromStdString(info.getColumn(4).getString()))
                        .arg(info.getColumn(5).getInt());
        out.insert(name, cols);
    }
    SQLite::Statement idx(raw, "SELECT name FROM sqlite_master WHERE type='index' AND sql IS NOT NULL");
    QSet<QString> indexes;
    while (idx.executeStep())
        indexes << QString::fromStdString(idx.getColumn(0).getString());
    out.insert(QStringLiteral("<indexes>"), indexes);
    return out;
}

int userVersion(const QString &path)
{
    SQLite::Database raw(path.toStdString());
    return raw.execAndGet("PRAGMA user_version").getInt();
}

qint64 scalar(const QString &path, const QString &sql)
{
    SQLite::Database raw(path.toStdString());
    return raw.execAndGet(sql.toStdString()).getInt64();
}
} // namespace

class TestSchemaUpgrade : public QObject {
    Q_OBJECT
private slots:
    void upgradesEveryVersionToCurrentSchema_data();
    void upgradesEveryVersionToCurrentSchema();
    void addedColumnsTakeTheirDefaults();
    void lowerBoundStepsRunOnlyWhereTheyApply();
    void failedUpgradeLeavesFileUnchangedAndCanBeRetried();
    void usersSharingRemoteIdAreJoined_data();
    void usersSharingRemoteIdAreJoined();
};

void TestSchemaUpgrade::upgradesEveryVersionToCurrentSchema_data()
{
    QTest::addColumn<int>("version");
    for (int v = 1; v <= 25; ++v)
        QTest::newRow(qPrintable(QStringLiteral("from %1").arg(v))) << v;
}

void TestSchemaUpgrade::upgradesEveryVersionToCurrentSchema()
{
    QFETCH(int, version);
    QTemporaryDir dir;
    const QString fresh = dir.filePath(QStringLiteral("fresh.db"));
    AppDatabase::openFile(fresh)->select(QStringLiteral("SELECT 1"));

    const QString path = dir.filePath(QStringLiteral("old.db"));
    writeOldFile(path, version);
    QMap<QString, qint64> before;
    for (const TableInfo &t : schemaAt(version).tables)
        before.insert(t.name, scalar(path, QStringLiteral("SELECT count(*) FROM \"%1\"").arg(t.name)));

    {
        auto db = AppDatabase::openFile(path);
        db->select(QStringLiteral("SELECT 1"));
    }
    QCOMPARE(userVersion(path), 26);
    QCOMPARE(describe(path), describe(fresh));
    for (auto it = before.cbegin(); it != before.cend(); ++it)
        QCOMPARE(scalar(path, QStringLiteral("SELECT count(*) FROM \"%1\"").arg(it.key())), it.value());
    // Existing rows keep their values.
    QCOMPARE(scalar(path, QStringLiteral("SELECT count(*) FROM users WHERE username = 'username_1'")), 1);
}

void TestSchemaUpgrade::addedColumnsTakeTheirDefaults()
{
    QTemporaryDir dir;
    const QString from11 = dir.filePath(QStringLiteral("v11.db"));
    writeOldFile(from11, 11);
    AppDatabase::openFile(from11)->select(QStringLiteral("SELECT 1"));
    QCOMPARE(scalar(from11, QStringLiteral("SELECT min(tts_initial_delay_ms) FROM app_settings")), 60000);
    QCOMPARE(scalar(from11, QStringLiteral("SELECT min(tts_text_lead_ms) FROM app_settings")), 1000);

    const QString from20 = dir.filePath(QStringLiteral("v20.db"));
    writeOldFile(from20, 20);
    AppDatabase::openFile(from20)->select(QStringLiteral("SELECT 1"));
    QCOMPARE(scalar(from20, QStringLiteral("SELECT min(enter_to_send) FROM app_settings")), 1);
    QCOMPARE(scalar(from20, QStringLiteral("SELECT count(*) FROM chat_sessions WHERE control_state_json IS NULL")), 2);
}

void TestSchemaUpgrade::lowerBoundStepsRunOnlyWhereTheyApply()
{
    const auto ran = [](int from, const QString &table, const QString &column) {
        for (const auto &step : schemaUpgradeSteps())
            if (step.appliesTo(from) && step.table == table && step.columns.contains(column))
                return true;
        return false;
    };
    QVERIFY(ran(7, "prompt_templates", "course_key"));
    QVERIFY(ran(15, "prompt_templates", "student_id"));
    QVERIFY(!ran(16, "prompt_templates", "course_key"));
    QVERIFY(!ran(1, "prompt_templates", "course_key")); // created whole instead
    QVERIFY(ran(16, "api_configs", "tts_model"));
    QVERIFY(!ran(4, "api_configs", "tts_model"));         // created whole instead
    QVERIFY(!ran(17, "api_configs", "stt_model"));
}

void TestSchemaUpgrade::failedUpgradeLeavesFileUnchangedAndCanBeRetried()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("brightlore.db"));
    writeOldFile(path, 18);
    {
        // A column the upgrade will add already exists: its ADD COLUMN fails
        // after earlier steps (lit_percent) have run.
        SQLite::Database raw(path.toStdString(), SQLite::OPEN_READWRITE);
        raw.exec("ALTER TABLE chat_messages ADD COLUMN raw_content TEXT NULL");
    }
    const auto before = describe(path);
    {
        auto db = AppDatabase::openFile(path);
        QVERIFY_THROWS_EXCEPTION(std::exception, db->select(QStringLiteral("SELECT 1")));
    }
    QCOMPARE(userVersion(path), 18);
    QCOMPARE(describe(path), before);

    {
        SQLite::Database raw(path.toStdString(), SQLite::OPEN_READWRITE);
        raw.exec("ALTER TABLE chat_messages DROP COLUMN raw_content");
    }
    auto db = AppDatabase::openFile(path);
    QCOMPARE(db->select(QStringLiteral("SELECT lit_percent FROM progress_entries")).size(), size_t(2));
    db.reset();
    QCOMPARE(userVersion(path), 26);
}

void TestSchemaUpgrade::usersSharingRemoteIdAreJoined_data()
{
    // Each user: id, placeholder?, remote id. Expect: ids left, remote ids they hold.
    QTest::addColumn<QList<qint64>>("ids");
    QTest::addColumn<QList<bool>>("placeholder");
    QTest::addColumn<QList<qint64>>("remote");
    QTest::addColumn<QList<qint64>>("keptIds");
    QTest::addColumn<QList<qint64>>("keptRemote"); // -1: NULL
    QTest::newRow("placeholder 3 joins real 9") << QList<qint64>{3, 9} << QList<bool>{true, false}
                                                << QList<qint64>{5, 5} << QList<qint64>{9} << QList<qint64>{5};
    QTest::newRow("real 4 and 9: 4 kept") << QList<qint64>{4, 9} << QList<bool>{false, false}
                                          << QList<qint64>{5, 5} << QList<qint64>{4} << QList<qint64>{5};
    QTest::newRow("three sharing, two groups") << QList<qint64>{2, 6, 8, 10} << QList<bool>{true, true, false, false}
                                               << QList<qint64>{5, 5, 5, 6} << QList<qint64>{8, 10}
                                               << QList<qint64>{5, 6};
    QTest::newRow("shared id below 1 is cleared") << QList<qint64>{1, 2} << QList<bool>{false, false}
                                                  << QList<qint64>{0, 0} << QList<qint64>{1, 2}
                                                  << QList<qint64>{-1, -1};
    QTest::newRow("single id below 1 stays") << QList<qint64>{1, 2} << QList<bool>{false, false}
                                             << QList<qint64>{-3, 4} << QList<qint64>{1, 2} << QList<qint64>{-3, 4};
}

void TestSchemaUpgrade::usersSharingRemoteIdAreJoined()
{
    QFETCH(QList<qint64>, ids);
    QFETCH(QList<bool>, placeholder);
    QFETCH(QList<qint64>, remote);
    QFETCH(QList<qint64>, keptIds);
    QFETCH(QList<qint64>, keptRemote);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("brightlore.db"));
    writeOldFile(path, 24);
    {
        SQLite::Database raw(path.toStdString(), SQLite::OPEN_READWRITE);
        raw.exec("DELETE FROM users; DELETE FROM chat_sessions; DELETE FROM progress_entries;");
        for (int i = 0; i < ids.size(); ++i) {
            const QString hash = placeholder[i] ? AppDatabase::_remoteStudentPlaceholderPinHash() : QStringLiteral("pw");
            SQLite::Statement st(raw, "INSERT INTO users (id, username, pin_hash, role, remote_user_id) VALUES (?, ?, ?, 'student', ?)");
            st.bind(1, static_cast<int64_t>(ids[i]));
            st.bind(2, QStringLiteral("user%1").arg(ids[i]).toStdString());
            st.bind(3, hash.toStdString());
            st.bind(4, static_cast<int64_t>(remote[i]));
            st.exec();
            SQLite::Statement session(raw, "INSERT INTO chat_sessions (student_id, course_version_id, kp_key) VALUES (?, 1, '1')");
            session.bind(1, static_cast<int64_t>(ids[i]));
            session.exec();
        }
    }
    auto db = AppDatabase::openFile(path);
    const auto users = db->selectRows<User>({}, {}, QStringLiteral("ORDER BY id"));
    QList<qint64> gotIds, gotRemote;
    for (const User &u : users) {
        gotIds << u.id;
        gotRemote << u.remoteUserId.value_or(-1);
    }
    QCOMPARE(gotIds, keptIds);
    QCOMPARE(gotRemote, keptRemote);
    // Every session now belongs to a user that is still there.
    QCOMPARE(db->select(QStringLiteral("SELECT id FROM chat_sessions WHERE student_id NOT IN (SELECT id FROM users)")).size(),
             size_t(0));
    QCOMPARE(db->select(QStringLiteral("SELECT id FROM chat_sessions")).size(), size_t(ids.size()));
    db.reset();
    QCOMPARE(userVersion(path), 26);
    QVERIFY(describe(path).value(QStringLiteral("<indexes>")).contains(QStringLiteral("uq_users_remote_user_id")));
}

QTEST_GUILESS_MAIN(TestSchemaUpgrade)
#include "tst_schema_upgrade.moc"
