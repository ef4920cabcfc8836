/*
 * Checks PasswordHasher through make, verify and isLegacy, with PinHasher::hash supplying stored
 * values in the older hex form. Qt Test runs the private slots one by one, and a slot with a _data
 * partner runs once per row that the partner adds. The tests share no state: those that need a
 * stored string make it or assemble it by hand. The last test leaves the hasher aside and looks at
 * which allocator OpenSSL uses in this process.
 */
#include "security/password_hasher.h"
#include "security/pin_hasher.h"
#include "security/placeholder_markers.h"

#include <QtTest>

#include <openssl/crypto.h>

class TestPasswordHasher : public QObject {
    Q_OBJECT
private slots:
    void madeHashVerifiesOnlyItsPassword();
    void madeHashIsSaltedAndSelfDescribing();
    void verifiesKnownPbkdf2Vector();
    void legacyHashStillVerifies();
    void placeholderMarkersNeverVerify();
    void isLegacy_data();
    void isLegacy();
    void malformedStoredValuesFail_data();
    void malformedStoredValuesFail();
    void opensslHeapSkipsTheSanitizer();
};

void TestPasswordHasher::madeHashVerifiesOnlyItsPassword()
{
    const QString password = QStringLiteral("s3cret 密码");
    const QString stored = PasswordHasher::make(password);
    QVERIFY(PasswordHasher::verify(password, stored));
    // Only the last character differs. A conversion to Latin-1 would lose both characters and make
    // the two passwords equal.
    QVERIFY(!PasswordHasher::verify(QStringLiteral("s3cret 密碼"), stored));
    // Spaces count: verify must not trim its input.
    QVERIFY(!PasswordHasher::verify(password + u' ', stored));
    QVERIFY(!PasswordHasher::verify(QString(), stored));
    QVERIFY(!PasswordHasher::isLegacy(stored));
}

void TestPasswordHasher::madeHashIsSaltedAndSelfDescribing()
{
    const QString a = PasswordHasher::make(QStringLiteral("same"));
    const QString b = PasswordHasher::make(QStringLiteral("same"));
    // Equal strings for the same password would mean that the salt is not drawn afresh on each
    // call.
    QVERIFY(a != b);

    const QStringList parts = a.split(u'$');
    // QCOMPARE leaves the test on failure, so the indexing below is reached only with four parts.
    QCOMPARE(parts.size(), 4);
    QCOMPARE(parts[0], QStringLiteral("pbkdf2_sha256"));
    QCOMPARE(parts[1], QStringLiteral("600000"));
    // Sizes are checked after decoding: 16 bytes of salt and 32 of hash, the full length of a
    // SHA-256 output.
    QCOMPARE(QByteArray::fromBase64(parts[2].toLatin1()).size(), 16);
    QCOMPARE(QByteArray::fromBase64(parts[3].toLatin1()).size(), 32);
    QVERIFY(!a.contains(QStringLiteral("same")));
}

void TestPasswordHasher::verifiesKnownPbkdf2Vector()
{
    // PBKDF2-HMAC-SHA256("passwd", "salt", 1), first 32 bytes (RFC 7914, 11).
    const QByteArray expected = QByteArray::fromHex(
        "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc");
    // Put together without make, so the expected hash is independent of the code under test. With
    // a count of 1, it verifies only if the count is read from the string, not taken as the 600000
    // that make writes.
    const QString stored = QStringLiteral("pbkdf2_sha256$1$") + QString::fromLatin1(QByteArray("salt").toBase64()) +
                           u'$' + QString::fromLatin1(expected.toBase64());
    QVERIFY(PasswordHasher::verify(QStringLiteral("passwd"), stored));
    QVERIFY(!PasswordHasher::verify(QStringLiteral("passwe"), stored));
    // The iteration count is part of what is checked.
    QVERIFY(!PasswordHasher::verify(QStringLiteral("passwd"), QString(stored).replace(QStringLiteral("$1$"), QStringLiteral("$2$"))));
}

void TestPasswordHasher::legacyHashStillVerifies()
{
    const QString stored = PinHasher::hash(QStringLiteral("admin123"));
    QVERIFY(PasswordHasher::isLegacy(stored));
    QVERIFY(PasswordHasher::verify(QStringLiteral("admin123"), stored));
    QVERIFY(!PasswordHasher::verify(QStringLiteral("Admin123"), stored));
    QVERIFY(!PasswordHasher::verify(QStringLiteral(" admin123"), stored));
}

void TestPasswordHasher::placeholderMarkersNeverVerify()
{
    for (const char *marker : {PlaceholderMarkers::kRemoteTeacher, PlaceholderMarkers::kRemoteStudent,
                               PlaceholderMarkers::kRemoteUser}) {
        const QString text = QString::fromLatin1(marker);
        // The stored value is the true hash of the marker, so a plain comparison would succeed.
        // The refusal has to come from recognising the marker.
        QVERIFY2(!PasswordHasher::verify(text, PinHasher::hash(text)), marker);
    }
}

void TestPasswordHasher::isLegacy_data()
{
    QTest::addColumn<QString>("stored");
    QTest::addColumn<bool>("legacy");
    const QString hex = PinHasher::hash(QStringLiteral("x"));
    QTest::newRow("sha-256 hex") << hex << true;
    // The same digest in capitals is refused, so the case of the letters is part of the format.
    QTest::newRow("upper-case hex") << hex.toUpper() << false;
    QTest::newRow("63 digits") << hex.left(63) << false;
    QTest::newRow("65 digits") << hex + u'0' << false;
    // Still 64 characters long, so only a check of the characters themselves can turn it down.
    QTest::newRow("non-hex letter") << QString(hex).replace(0, 1, u'g') << false;
    QTest::newRow("empty") << QString() << false;
    QTest::newRow("salted form") << QStringLiteral("pbkdf2_sha256$1$c2FsdA==$AAAA") << false;
}

void TestPasswordHasher::isLegacy()
{
    QFETCH(QString, stored);
    QFETCH(bool, legacy);
    QCOMPARE(PasswordHasher::isLegacy(stored), legacy);
}

void TestPasswordHasher::malformedStoredValuesFail_data()
{
    QTest::addColumn<QString>("stored");
    // Salt and hash are those of the known vector for "passwd", the password the test tries. Most
    // rows therefore spoil a single part of a string that would otherwise verify, and a parser
    // that overlooks the fault lets the row fail.
    const QString salt = QString::fromLatin1(QByteArray("salt").toBase64());
    const QString hash = QString::fromLatin1(QByteArray::fromHex(
        "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc").toBase64());
    QTest::newRow("empty") << QString();
    QTest::newRow("other scheme") << QStringLiteral("pbkdf2_sha1$1$") + salt + u'$' + hash;
    QTest::newRow("missing part") << QStringLiteral("pbkdf2_sha256$1$") + salt;
    QTest::newRow("extra part") << QStringLiteral("pbkdf2_sha256$1$") + salt + u'$' + hash + QStringLiteral("$x");
    QTest::newRow("zero iterations") << QStringLiteral("pbkdf2_sha256$0$") + salt + u'$' + hash;
    QTest::newRow("negative iterations") << QStringLiteral("pbkdf2_sha256$-1$") + salt + u'$' + hash;
    QTest::newRow("iterations not a number") << QStringLiteral("pbkdf2_sha256$one$") + salt + u'$' + hash;
    // Reads as 1, the right count, so only the strict spelling of the number can reject it.
    QTest::newRow("iterations padded") << QStringLiteral("pbkdf2_sha256$01$") + salt + u'$' + hash;
    // Fits in a signed 32-bit integer, so number parsing alone does not stop it; without an upper
    // limit verify would work through two billion rounds.
    QTest::newRow("absurd iterations") << QStringLiteral("pbkdf2_sha256$2000000000$") + salt + u'$' + hash;
    QTest::newRow("salt not base64") << QStringLiteral("pbkdf2_sha256$1$*salt*$") + hash;
    // Still splits into four parts, the third one empty, so counting the parts is not enough.
    QTest::newRow("empty salt") << QStringLiteral("pbkdf2_sha256$1$$") + hash;
    QTest::newRow("hash not base64") << QStringLiteral("pbkdf2_sha256$1$") + salt + QStringLiteral("$!!");
    QTest::newRow("short hash") << QStringLiteral("pbkdf2_sha256$1$") + salt + u'$' +
                                       QString::fromLatin1(QByteArray(16, 'a').toBase64());
    // Equals the password being tried, so falling back to comparing plain text would show here.
    QTest::newRow("plain password") << QStringLiteral("passwd");
}

void TestPasswordHasher::malformedStoredValuesFail()
{
    QFETCH(QString, stored);
    QVERIFY(!PasswordHasher::verify(QStringLiteral("passwd"), stored));
}

// Every sign-in in the test suite hashes 600,000 rounds; with OpenSSL's heap
// behind the sanitizer's allocator the suite takes about three times as long.
void TestPasswordHasher::opensslHeapSkipsTheSanitizer()
{
#if defined(__SANITIZE_ADDRESS__)
    CRYPTO_malloc_fn mallocFn = nullptr;
    // The null arguments leave out the realloc and free functions. CRYPTO_malloc is OpenSSL's
    // default, so any other pointer shows that a replacement was installed, which OpenSSL accepts
    // only before its first allocation.
    CRYPTO_get_mem_functions(&mallocFn, nullptr, nullptr);
    QVERIFY2(mallocFn != &CRYPTO_malloc, "the test programs' pre-init routing of OpenSSL's heap did not take");
#else
    QSKIP("only routed under the address sanitizer");
#endif
}

// Runs under a QCoreApplication, so no display is needed. The moc output is included below because
// the Q_OBJECT class is declared in a .cpp file.
QTEST_GUILESS_MAIN(TestPasswordHasher)
#include "tst_password_hasher.moc"
