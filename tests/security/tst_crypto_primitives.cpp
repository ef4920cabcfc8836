/*
 * Compares the X25519, AES-GCM and PBKDF2 functions with known answers, some read from vector
 * files and some written in the code. A small parser turns a vector file into a list of name-value
 * maps; the _data slots pick fields from them, decode the hex and add rows, which Qt Test feeds to
 * the slot of the same name. Slots without a _data partner compute their cases directly. Reading
 * too few vectors ends the whole run, so a changed file format cannot pass as an empty test.
 */
#include "security/crypto_primitives.h"

#include <QFile>
#include <QtTest>

namespace {
// Vector files of the Debian package python3-cryptography-vectors, a test
// dependency: a missing file fails the test.
QString vectorFile(const QString &relative)
{
    return QStringLiteral("/usr/lib/python3/dist-packages/cryptography_vectors/") + relative;
}

using Record = QMap<QString, QString>;

// "[Name = value]" section headers apply to the records that follow; each
// record is "Name = value" lines, a blank line ending it; a bare "FAIL" line
// is kept as FAIL = 1.
QList<Record> readVectors(const QString &relative)
{
    QFile file(vectorFile(relative));
    // qFatal ends the process, so the remaining slots do not run either.
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        qFatal("missing test vectors %s", qPrintable(file.fileName()));
    QList<Record> out;
    // Never cleared while reading: a header replaces an earlier one of the same name and leaves
    // the others in force. After [IVlen = 96], [PTlen = 0] and [PTlen = 104], the map holds IVlen
    // 96 and PTlen 104.
    Record section;
    Record current;
    // Closes the current record. The record's own values are inserted last and win over a header
    // of the same name. With nothing collected it adds nothing, so repeated blank lines make no
    // empty records.
    const auto flush = [&] {
        if (!current.isEmpty()) {
            Record merged = section;
            for (auto it = current.cbegin(); it != current.cend(); ++it)
                merged.insert(it.key(), it.value());
            out.append(merged);
        }
        current.clear();
    };
    while (!file.atEnd()) {
        const QString line = QString::fromLatin1(file.readLine()).trimmed();
        if (line.startsWith(u'#'))
            continue;
        if (line.isEmpty()) {
            flush();
            continue;
        }
        if (line.startsWith(u'[')) {
            // The record must be closed before the header is stored, since flush merges the
            // headers as they stand at that moment; otherwise the last record of a section would
            // get the next section's values.
            flush();
            // Drops the brackets, so "[IVlen = 96]" is stored as IVlen with the value 96. A header
            // without an equals sign gets an empty value.
            const QString inner = line.mid(1, line.size() - 2);
            section.insert(inner.section(u'=', 0, 0).trimmed(), inner.section(u'=', 1).trimmed());
            continue;
        }
        if (line == QLatin1String("FAIL")) {
            current.insert(QStringLiteral("FAIL"), QStringLiteral("1"));
            continue;
        }
        // Splits at the first equals sign only. "PT =" gives an empty value, which is how an empty
        // plaintext arrives.
        current.insert(line.section(u'=', 0, 0).trimmed(), line.section(u'=', 1).trimmed());
    }
    // The last record may end with the file instead of a blank line.
    flush();
    return out;
}

// A field missing from a record reads as an empty string and so becomes an empty array, just like
// a field present with no value.
QByteArray hex(const QString &text) { return QByteArray::fromHex(text.toLatin1()); }

QByteArray littleEndian(const char *decimalOrHex)
{
    // 32-byte little-endian form of a hex number given big-endian.
    QByteArray big = QByteArray::fromHex(decimalOrHex).rightJustified(32, '\0');
    // X25519 takes its coordinates with the lowest byte first: "01" is padded to 31 zero bytes and
    // 01, then reversed to 01 and 31 zero bytes. The padding does not shorten a longer number.
    std::reverse(big.begin(), big.end());
    return big;
}
} // namespace

class TestCryptoPrimitives : public QObject {
    Q_OBJECT
private slots:
    void x25519Rfc7748_data();
    void x25519Rfc7748();
    void x25519Iterated1000();
    void x25519RefusesLowOrderPoints_data();
    void x25519RefusesLowOrderPoints();
    void x25519KeyAgreementOfRfc7748();
    void aesGcmEncryptVectors_data();
    void aesGcmEncryptVectors();
    void aesGcmDecryptVectors_data();
    void aesGcmDecryptVectors();
    void pbkdf2Rfc7914_data();
    void pbkdf2Rfc7914();
};

void TestCryptoPrimitives::x25519Rfc7748_data()
{
    QTest::addColumn<QByteArray>("scalar");
    QTest::addColumn<QByteArray>("u");
    QTest::addColumn<QByteArray>("expected");
    for (const Record &r : readVectors(QStringLiteral("asymmetric/X25519/rfc7748.txt")))
        QTest::newRow(qPrintable(QStringLiteral("COUNT=") + r.value(QStringLiteral("COUNT"))))
            << hex(r.value(QStringLiteral("INPUT_SCALAR"))) << hex(r.value(QStringLiteral("INPUT_U")))
            << hex(r.value(QStringLiteral("OUTPUT_U")));
    // Reads the file again only to count its records.
    if (readVectors(QStringLiteral("asymmetric/X25519/rfc7748.txt")).size() < 3)
        qFatal("too few X25519 vectors read");
}

void TestCryptoPrimitives::x25519Rfc7748()
{
    QFETCH(QByteArray, scalar);
    QFETCH(QByteArray, u);
    QFETCH(QByteArray, expected);
    const auto out = CryptoPrimitives::x25519(scalar, u);
    // QVERIFY leaves the slot on failure, so the empty result is not dereferenced below.
    QVERIFY(out);
    QCOMPARE(out->toHex(), expected.toHex());
}

void TestCryptoPrimitives::x25519Iterated1000()
{
    // RFC 7748 section 5.2: k = u = 9; repeat (k, u) = (X25519(k, u), k).
    QByteArray k(32, '\0');
    k[0] = 9;
    QByteArray u = k;
    // Each round feeds the next, so one wrong result spoils the final value. The old k has to move
    // to u before it is overwritten. The starting k of 9 is not clamped here, so the expected
    // value also depends on x25519 clamping the scalar itself.
    for (int i = 0; i < 1000; ++i) {
        const QByteArray next = *CryptoPrimitives::x25519(k, u);
        u = k;
        k = next;
    }
    QCOMPARE(k.toHex(), QByteArray("684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51"));
}

void TestCryptoPrimitives::x25519RefusesLowOrderPoints_data()
{
    QTest::addColumn<QByteArray>("u");
    // p = 2^255 - 19
    QTest::newRow("0") << littleEndian("00");
    QTest::newRow("1") << littleEndian("01");
    QTest::newRow("order 8 (a)") << littleEndian("00b8495f16056286fdb1329ceb8d09da6ac49ff1fae35616aeb8413b7c7aebe0");
    QTest::newRow("order 8 (b)") << littleEndian("57119fd0dd4e22d8868e1c58c45c44045bef839c55b1d0b1248c50a3bc959c5f");
    QTest::newRow("p - 1") << littleEndian("7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffec");
    // p and p + 1 still fit in 32 bytes and reduce to 0 and 1, so a check that compares only the
    // reduced forms byte by byte would miss them.
    QTest::newRow("p") << littleEndian("7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffed");
    QTest::newRow("p + 1") << littleEndian("7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffee");
}

void TestCryptoPrimitives::x25519RefusesLowOrderPoints()
{
    QFETCH(QByteArray, u);
    // A literal of the wrong length could be refused for its size, which would prove nothing about
    // the point.
    QCOMPARE(u.size(), 32);
    // A clamped scalar is a multiple of 8, so it takes a point whose order divides 8 to the
    // neutral element and the shared secret would be all zeros. This holds for every such scalar,
    // which is why a random one will do.
    const QByteArray scalar = CryptoPrimitives::clampX25519(CryptoPrimitives::randomBytes(32));
    QVERIFY(!CryptoPrimitives::x25519(scalar, u));
}

void TestCryptoPrimitives::x25519KeyAgreementOfRfc7748()
{
    // Section 6.1: Alice's and Bob's keys agree on one secret.
    const QByteArray alice = hex(QStringLiteral("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
    const QByteArray bob = hex(QStringLiteral("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"));
    QCOMPARE(CryptoPrimitives::x25519PublicKey(alice)->toHex(),
             QByteArray("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));
    QCOMPARE(CryptoPrimitives::x25519PublicKey(bob)->toHex(),
             QByteArray("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"));
    const QByteArray shared("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
    // Each side combines its own private key with the other's public key, and both must reach the
    // same bytes.
    QCOMPARE(CryptoPrimitives::x25519(alice, *CryptoPrimitives::x25519PublicKey(bob))->toHex(), shared);
    QCOMPARE(CryptoPrimitives::x25519(bob, *CryptoPrimitives::x25519PublicKey(alice))->toHex(), shared);
    // Both at once: the own public key and the same secret; a peer key of
    // small order is refused the same way.
    const auto both = CryptoPrimitives::x25519WithPublicKey(alice, *CryptoPrimitives::x25519PublicKey(bob));
    QVERIFY(both);
    QCOMPARE(both->publicKey.toHex(), QByteArray("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));
    QCOMPARE(both->secret.toHex(), shared);
    QVERIFY(!CryptoPrimitives::x25519WithPublicKey(alice, QByteArray(32, '\0')));
    // A private key one byte short must give no result, even with a good peer key.
    QVERIFY(!CryptoPrimitives::x25519WithPublicKey(alice.left(31), *CryptoPrimitives::x25519PublicKey(bob)));
    // Clamping: low three bits of the first byte and the top bit cleared, bit 254 set.
    const QByteArray clamped = CryptoPrimitives::clampX25519(QByteArray(32, char(0xff)));
    QCOMPARE(uchar(clamped[0]), uchar(0xf8));
    // Bytes are little-endian, so bits 254 and 255 sit in the last one: 0xff loses its top bit and
    // becomes 0x7f, while 0x00 gains bit 254 and becomes 0x40.
    QCOMPARE(uchar(clamped[31]), uchar(0x7f));
    QCOMPARE(uchar(CryptoPrimitives::clampX25519(QByteArray(32, '\0'))[31]), uchar(0x40));
}

namespace {
// The envelope's form: 96-bit nonces, 128-bit tags, no associated data.
bool envelopeShaped(const Record &r)
{
    // The lengths are in bits and come from the section headers that readVectors merged into the
    // record. The values are compared as text.
    return r.value(QStringLiteral("IVlen")) == QLatin1String("96") && r.value(QStringLiteral("AADlen")) == QLatin1String("0")
        && r.value(QStringLiteral("Taglen")) == QLatin1String("128") && r.contains(QStringLiteral("Key"));
}
} // namespace

void TestCryptoPrimitives::aesGcmEncryptVectors_data()
{
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<QByteArray>("iv");
    QTest::addColumn<QByteArray>("pt");
    QTest::addColumn<QByteArray>("ct");
    QTest::addColumn<QByteArray>("tag");
    int rows = 0;
    for (const Record &r : readVectors(QStringLiteral("ciphers/AES/GCM/gcmEncryptExtIV256.rsp"))) {
        if (!envelopeShaped(r))
            continue;
        QTest::newRow(qPrintable(QStringLiteral("PTlen=%1 Count=%2").arg(r.value(QStringLiteral("PTlen")), r.value(QStringLiteral("Count")))))
            << hex(r.value(QStringLiteral("Key"))) << hex(r.value(QStringLiteral("IV"))) << hex(r.value(QStringLiteral("PT")))
            << hex(r.value(QStringLiteral("CT"))) << hex(r.value(QStringLiteral("Tag")));
        ++rows;
    }
    // Counted after the filter, so this also catches headers that envelopeShaped no longer
    // recognises.
    if (rows < 50)
        qFatal("too few AES-GCM vectors read: %d", rows);
}

void TestCryptoPrimitives::aesGcmEncryptVectors()
{
    QFETCH(QByteArray, key);
    QFETCH(QByteArray, iv);
    QFETCH(QByteArray, pt);
    QFETCH(QByteArray, tag);
    const auto sealed = CryptoPrimitives::aesGcmEncrypt(key, iv, pt);
    // QTEST compares with the "ct" column of the current row, so that column needs no QFETCH.
    QTEST(sealed.ciphertext, "ct");
    QCOMPARE(sealed.tag.toHex(), tag.toHex());
}

void TestCryptoPrimitives::aesGcmDecryptVectors_data()
{
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<QByteArray>("iv");
    QTest::addColumn<QByteArray>("ct");
    QTest::addColumn<QByteArray>("tag");
    QTest::addColumn<bool>("fails");
    QTest::addColumn<QByteArray>("pt");
    int failing = 0;
    for (const Record &r : readVectors(QStringLiteral("ciphers/AES/GCM/gcmDecrypt256.rsp"))) {
        if (!envelopeShaped(r))
            continue;
        // A record marked FAIL must be refused on decryption; its pt column is not compared.
        const bool fails = r.contains(QStringLiteral("FAIL"));
        failing += fails;
        QTest::newRow(qPrintable(QStringLiteral("PTlen=%1 Count=%2").arg(r.value(QStringLiteral("PTlen")), r.value(QStringLiteral("Count")))))
            << hex(r.value(QStringLiteral("Key"))) << hex(r.value(QStringLiteral("IV"))) << hex(r.value(QStringLiteral("CT")))
            << hex(r.value(QStringLiteral("Tag"))) << fails << hex(r.value(QStringLiteral("PT")));
    }
    // Without enough failing rows, the refusal of a wrong tag would go almost untested.
    if (failing < 10)
        qFatal("too few failing AES-GCM vectors read: %d", failing);
}

void TestCryptoPrimitives::aesGcmDecryptVectors()
{
    QFETCH(QByteArray, key);
    QFETCH(QByteArray, iv);
    QFETCH(QByteArray, ct);
    QFETCH(QByteArray, tag);
    QFETCH(bool, fails);
    const auto plain = CryptoPrimitives::aesGcmDecrypt(key, iv, ct, tag);
    // Checks both directions: a bad record must give no plaintext and a good one must give some. A
    // mismatch leaves the slot here, so the dereference below is reached only with a value.
    QCOMPARE(!plain.has_value(), fails);
    if (!fails)
        QTEST(*plain, "pt");
}

void TestCryptoPrimitives::pbkdf2Rfc7914_data()
{
    QTest::addColumn<QByteArray>("password");
    QTest::addColumn<QByteArray>("salt");
    QTest::addColumn<int>("iterations");
    QTest::addColumn<QByteArray>("expected");
    // RFC 7914 section 11.
    QTest::newRow("passwd/salt, c=1") << QByteArray("passwd") << QByteArray("salt") << 1
                                      << QByteArray("55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
                                                    "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783");
    QTest::newRow("Password/NaCl, c=80000") << QByteArray("Password") << QByteArray("NaCl") << 80000
                                            << QByteArray("4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
                                                          "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d");
}

void TestCryptoPrimitives::pbkdf2Rfc7914()
{
    QFETCH(QByteArray, password);
    QFETCH(QByteArray, salt);
    QFETCH(int, iterations);
    QFETCH(QByteArray, expected);
    // 64 bytes are two SHA-256 outputs, so the joining of derived blocks is tested as well. The
    // expected column holds 128 hex digits as text and is compared without decoding.
    QCOMPARE(CryptoPrimitives::pbkdf2Sha256(password, salt, iterations, 64).toHex(), expected);
}

// Needs no display, as only a core application object is created.
QTEST_GUILESS_MAIN(TestCryptoPrimitives)
#include "tst_crypto_primitives.moc"
