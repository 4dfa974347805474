/*
 * Checks MessageDigest and PBKDF2_HMAC against fixed expected outputs. The static hash returns the
 * digest as lowercase hex text. A MessageDigest object collects data through addData and returns
 * raw bytes from result, which stays fixed once computed. PBKDF2_HMAC derives a key of the
 * requested byte length, or an empty array when an argument is invalid. Its output is compared
 * with known-answer vectors, with a pinned stored-password derivation and, when the openssl
 * command is installed, with openssl kdf run on the same inputs.
 */
#include "ovix/md.h"

#include <QtTest/QtTest>

using ovix::MessageDigest;
using ovix::PBKDF2_HMAC;

// Registers the enum with Qt's meta-type system so it can be used as a QTest data column.
Q_DECLARE_METATYPE(MessageDigest::Algorithm)

class tst_MessageDigest : public QObject
{
    Q_OBJECT
private slots:
    void knownDigests_data();
    void knownDigests();
    void hashIsLowerHexOfResult();
    void incrementalEqualsOneShot();
    void resultIsCachedAndLaterDataIgnored();
    void unknownAlgorithmValueSelectsWhirlpool();
    void pbkdf2KnownAnswers_data();
    void pbkdf2KnownAnswers();
    void pbkdf2RefusesBadArguments_data();
    void pbkdf2RefusesBadArguments();
    void storedPasswordFormIsPinned();
    void pbkdf2MatchesOpensslKdf_data();
    void pbkdf2MatchesOpensslKdf();
};

void tst_MessageDigest::knownDigests_data()
{
    QTest::addColumn<MessageDigest::Algorithm>("algorithm");
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QByteArray>("expected");

    // Each entry pairs an algorithm with the expected lowercase hex digests of an empty input and
    // of "abc".
    const struct
    {
        const char *name;
        MessageDigest::Algorithm algorithm;
        const char *empty;
        const char *abc;
    } vectors[] = {
        {"md4", MessageDigest::Md4, "31d6cfe0d16ae931b73c59d7e0c089c0", "a448017aaf21d8525fc10ae87aa6729d"},
        {"md5", MessageDigest::Md5, "d41d8cd98f00b204e9800998ecf8427e", "900150983cd24fb0d6963f7d28e17f72"},
        {"sha1", MessageDigest::Sha1, "da39a3ee5e6b4b0d3255bfef95601890afd80709",
         "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"sha224", MessageDigest::Sha224, "d14a028c2a3a2bc9476102bb288234c415a2b01f828ea62ac5b3e42f",
         "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
        {"sha256", MessageDigest::Sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"sha384", MessageDigest::Sha384,
         "38b060a751ac96384cd9327eb1b1e36a21fdb71114be07434c0cc7bf63f6e1da274edebfe76f65fbd51ad2f14898b95b",
         "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
        {"sha512", MessageDigest::Sha512,
         "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f"
         "63b931bd47417a81a538327af927da3e",
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd"
         "454d4423643ce80e2a9ac94fa54ca49f"},
        {"ripemd160", MessageDigest::Ripemd160, "9c1185a5c5e9fc54612808977ee8f548b2258d31",
         "8eb208f7e05d987a9b044a8e98c6b087f15a0bfc"},
        {"whirlpool", MessageDigest::Whirlpool,
         "19fa61d75522a4669b44e39c1d2e1726c530232130d407f89afee0964997f7a73e83be698b288febcf88e3e03c4f0757"
         "ea8964e59b63d93708b138cc42a66eb3",
         "4e2448a4c6f486bb16b6562c73b4020bf3043e3a731bce721ae1b303d97e6d4c7181eebdb6c57e277d0e34957114cbd6"
         "c797fc9d95d8b582d225292076d4eef5"},
    };
    for (const auto &v : vectors) {
        // addRow builds each row name from the algorithm name, such as "md5-empty" and "md5-abc".
        QTest::addRow("%s-empty", v.name) << v.algorithm << QByteArray() << QByteArray(v.empty);
        QTest::addRow("%s-abc", v.name) << v.algorithm << QByteArray("abc") << QByteArray(v.abc);
    }
}

void tst_MessageDigest::knownDigests()
{
    QFETCH(MessageDigest::Algorithm, algorithm);
    QFETCH(QByteArray, input);
    QFETCH(QByteArray, expected);

    // hash returns hex text and result returns raw bytes, so the expected hex is decoded before
    // the second comparison.
    QCOMPARE(MessageDigest::hash(input, algorithm), expected);
    MessageDigest md(algorithm);
    md.addData(input);
    QCOMPARE(md.result(), QByteArray::fromHex(expected));
    // The digest size is half the hex length: 64 hex characters for SHA-256 mean 32 bytes.
    QCOMPARE(MessageDigest::digestSize(algorithm), expected.size() / 2);
    QVERIFY(!md.hasError());
}

void tst_MessageDigest::hashIsLowerHexOfResult()
{
    const QByteArray text = MessageDigest::hash(QByteArrayLiteral("The quick brown fox"), MessageDigest::Sha256);
    QCOMPARE(text.size(), 64);
    for (char c : text)
        QVERIFY2((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'), text.constData());
    MessageDigest md(MessageDigest::Sha256);
    md.addData(QByteArrayLiteral("The quick brown fox"));
    const QByteArray raw = md.result();
    QCOMPARE(raw.size(), 32);
    QCOMPARE(raw.toHex(), text);
}

void tst_MessageDigest::incrementalEqualsOneShot()
{
    QByteArray data;
    for (int i = 0; i < 10000; ++i)
        data.append(char(i * 7));
    MessageDigest md(MessageDigest::Sha512);
    for (int offset = 0; offset < data.size(); offset += 333)
        md.addData(data.constData() + offset, qMin(333, data.size() - offset));
    // A zero-length addData must leave the digest unchanged.
    md.addData(data.constData(), 0);
    QCOMPARE(md.result().toHex(), MessageDigest::hash(data, MessageDigest::Sha512));
}

void tst_MessageDigest::resultIsCachedAndLaterDataIgnored()
{
    MessageDigest md(MessageDigest::Sha1);
    md.addData("abc", 3);
    const QByteArray first = md.result();
    // Data added after result() is ignored, so the result still matches the digest of "abc" alone.
    md.addData("more", 4);
    QCOMPARE(md.result(), first);
    QCOMPARE(first.toHex(), QByteArray("a9993e364706816aba3e25717850c26c9cd0d89d"));
}

void tst_MessageDigest::unknownAlgorithmValueSelectsWhirlpool()
{
    // The test expects both of these integer values, cast to Algorithm, to give the Whirlpool
    // digest.
    QCOMPARE(MessageDigest::hash("abc", MessageDigest::Algorithm(42)),
             MessageDigest::hash("abc", MessageDigest::Whirlpool));
    QCOMPARE(MessageDigest::hash("abc", MessageDigest::Algorithm(7)),
             MessageDigest::hash("abc", MessageDigest::Whirlpool));
}

void tst_MessageDigest::pbkdf2KnownAnswers_data()
{
    QTest::addColumn<MessageDigest::Algorithm>("algorithm");
    QTest::addColumn<QByteArray>("password");
    QTest::addColumn<QByteArray>("salt");
    QTest::addColumn<int>("iterations");
    QTest::addColumn<QByteArray>("expected");

    // RFC 6070 (the 16777216-iteration case is left out for time).
    QTest::newRow("sha1-1") << MessageDigest::Sha1 << QByteArray("password") << QByteArray("salt") << 1
                            << QByteArray("0c60c80f961f0e71f3a9b524af6012062fe037a6");
    QTest::newRow("sha1-2") << MessageDigest::Sha1 << QByteArray("password") << QByteArray("salt") << 2
                            << QByteArray("ea6c014dc72d6f8ccd1ed92ace1d41f0d8de8957");
    QTest::newRow("sha1-4096") << MessageDigest::Sha1 << QByteArray("password") << QByteArray("salt") << 4096
                               << QByteArray("4b007901b765489abead49d926f721d065a429c1");
    QTest::newRow("sha1-long") << MessageDigest::Sha1 << QByteArray("passwordPASSWORDpassword")
                               << QByteArray("saltSALTsaltSALTsaltSALTsaltSALTsalt") << 4096
                               << QByteArray("3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038");
    // The explicit lengths keep the embedded NUL bytes that building from a plain C string would
    // cut off.
    QTest::newRow("sha1-nul") << MessageDigest::Sha1 << QByteArray("pass\0word", 9) << QByteArray("sa\0lt", 5)
                              << 4096 << QByteArray("56fa6aa75548099dcc37d7f03425e0c3");
    // RFC 7914, section 11.
    QTest::newRow("sha256-1") << MessageDigest::Sha256 << QByteArray("passwd") << QByteArray("salt") << 1
                              << QByteArray("55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
                                            "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783");
    QTest::newRow("sha256-80000") << MessageDigest::Sha256 << QByteArray("Password") << QByteArray("NaCl") << 80000
                                  << QByteArray("4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
                                                "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d");
}

void tst_MessageDigest::pbkdf2KnownAnswers()
{
    QFETCH(MessageDigest::Algorithm, algorithm);
    QFETCH(QByteArray, password);
    QFETCH(QByteArray, salt);
    QFETCH(int, iterations);
    QFETCH(QByteArray, expected);
    // The key length comes from the expected hex. For example, 50 characters in "sha1-long" give a
    // 25-byte key, longer than one 20-byte SHA-1 block, while "sha1-nul" asks for only 16 bytes.
    QCOMPARE(PBKDF2_HMAC(expected.size() / 2, password, salt, algorithm, iterations).toHex(), expected);
}

void tst_MessageDigest::pbkdf2RefusesBadArguments_data()
{
    QTest::addColumn<int>("keyLength");
    QTest::addColumn<QByteArray>("password");
    QTest::addColumn<QByteArray>("salt");
    QTest::addColumn<int>("iterations");

    // Each row breaks exactly one argument: an empty salt or password, iterations of zero or less,
    // or a key length of zero or less.
    QTest::newRow("empty-salt") << 32 << QByteArray("password") << QByteArray() << 1000;
    QTest::newRow("empty-password") << 32 << QByteArray() << QByteArray("salt") << 1000;
    QTest::newRow("zero-iterations") << 32 << QByteArray("password") << QByteArray("salt") << 0;
    QTest::newRow("negative-iterations") << 32 << QByteArray("password") << QByteArray("salt") << -5;
    QTest::newRow("zero-length") << 0 << QByteArray("password") << QByteArray("salt") << 1000;
    QTest::newRow("negative-length") << -1 << QByteArray("password") << QByteArray("salt") << 1000;
}

void tst_MessageDigest::pbkdf2RefusesBadArguments()
{
    QFETCH(int, keyLength);
    QFETCH(QByteArray, password);
    QFETCH(QByteArray, salt);
    QFETCH(int, iterations);
    // Every bad row must yield an empty array rather than a partial key.
    QVERIFY(PBKDF2_HMAC(keyLength, password, salt, MessageDigest::Sha256, iterations).isEmpty());
}

// The settings store keeps this derivation of the typed group password; every
// machine of a group must compute the same bytes, today and after upgrades.
void tst_MessageDigest::storedPasswordFormIsPinned()
{
    // A 256-byte key takes eight 32-byte SHA-256 blocks, so the pinned value covers every block
    // index up to eight, not only the first.
    const QByteArray stored = PBKDF2_HMAC(256, QStringLiteral("correct horse").toUtf8(),
                                          QByteArrayLiteral("2.7070707070707070707070707"), MessageDigest::Sha256,
                                          10000);
    QCOMPARE(stored.toHex(),
             QByteArray("f99bdea934b8327f7f568581be0d897ef563dc5b8f185902b8b7bc2e78d3401da7c9da63e7453ebc854b5823"
                        "a23dbe7efc7661039deeeb61835f7b04957249de14d498f2dbd2683099f0524cb1863bc62e246e37c413db9c"
                        "07c36ff72ef31f9341066844db4b197743b65d2e2293dcc8ce5b70ccb65c671ed0a5b38c42c70b407cfd39e8"
                        "0163f4a93a886239fa4cd51d42d385ae84f58261bc5575db689d5303567c04903ece8380aa9f34d3bf33897c"
                        "443d802eb761d7faa0d828bb096ea00a6aaf3cf0667d76bb42be0a094db4511023c08c7ead43f156f618f7e2"
                        "c8b0c9e788f5a85d238119af3cfa74b03a5144dc8db0729f1824fd019a3c1e0d21c27080"));
}

void tst_MessageDigest::pbkdf2MatchesOpensslKdf_data()
{
    QTest::addColumn<QString>("digestName");
    QTest::addColumn<MessageDigest::Algorithm>("algorithm");
    QTest::addColumn<int>("keyLength");
    QTest::newRow("sha256") << "SHA256" << MessageDigest::Sha256 << 48;
    // These key lengths are not multiples of the digest size, for example 100 bytes from 64-byte
    // SHA-512 blocks or 33 bytes from 16-byte MD5 blocks. They check that the last block is
    // truncated.
    QTest::newRow("sha512") << "SHA512" << MessageDigest::Sha512 << 100;
    QTest::newRow("sha1") << "SHA1" << MessageDigest::Sha1 << 20;
    QTest::newRow("md5") << "MD5" << MessageDigest::Md5 << 33;
}

void tst_MessageDigest::pbkdf2MatchesOpensslKdf()
{
    QFETCH(QString, digestName);
    QFETCH(MessageDigest::Algorithm, algorithm);
    QFETCH(int, keyLength);

    const QString openssl = QStandardPaths::findExecutable(QStringLiteral("openssl"));
    // Without the openssl executable there is nothing to compare against, so the row is skipped
    // rather than failed.
    if (openssl.isEmpty())
        QSKIP("the openssl command is not installed");
    // The password and salt contain non-ASCII and NUL bytes. openssl receives them through hexpass
    // and hexsalt so they cross the command line intact.
    const QByteArray password("p\xc3\xa4ssw\x00rd", 9);
    const QByteArray salt("\x01\x02salt\xff", 7);
    QProcess process;
    process.start(openssl, {QStringLiteral("kdf"), QStringLiteral("-keylen"), QString::number(keyLength),
                            QStringLiteral("-kdfopt"), QStringLiteral("digest:") + digestName,
                            QStringLiteral("-kdfopt"), QStringLiteral("hexpass:") + QString::fromLatin1(password.toHex()),
                            QStringLiteral("-kdfopt"), QStringLiteral("hexsalt:") + QString::fromLatin1(salt.toHex()),
                            QStringLiteral("-kdfopt"), QStringLiteral("iter:1234"), QStringLiteral("PBKDF2")});
    // Waits up to 30 seconds for openssl to finish before failing.
    QVERIFY(process.waitForFinished(30000));
    QCOMPARE(process.exitCode(), 0);
    // openssl prints the key as colon-separated hex, so surrounding whitespace and the colons are
    // removed before decoding.
    const QByteArray expected = QByteArray::fromHex(process.readAllStandardOutput().trimmed().replace(':', ""));
    // Confirms openssl produced a key of the requested length before the two keys are compared.
    QCOMPARE(expected.size(), keyLength);
    QCOMPARE(PBKDF2_HMAC(keyLength, password, salt, algorithm, 1234).toHex(), expected.toHex());
}

QTEST_GUILESS_MAIN(tst_MessageDigest)
#include "tst_md.moc"
