/*
 * Tests ovix::Cipher against published vectors, against libcrypto's own CFB decryption, and
 * against the openssl command line. Data-driven slots pair a _data function that builds rows with
 * a test that QFETCHes them. runCipher feeds the input in pieces of a chosen size, so most cases
 * also cover calls that split blocks. Other tests pin the key lifecycle: key and IV stay fixed
 * once both are set, errors are sticky, and copies restart from the original key and IV. Password
 * derivation is held to pinned figures and to openssl enc. Tests that need the openssl program
 * skip when it is missing, and one test runs the binary again with a changed environment.
 */
#include "ovix/cipher.h"
#include "ovix/cipher_p.h"
#include "ovix/md.h"
#include "ovix/random.h"

#include <QtTest/QtTest>
#include <openssl/evp.h>

using ovix::Cipher;
using ovix::MessageDigest;

// Registered so the enums can be data columns and be read back with QFETCH.
Q_DECLARE_METATYPE(Cipher::Algorithm)
Q_DECLARE_METATYPE(Cipher::Mode)
Q_DECLARE_METATYPE(MessageDigest::Algorithm)

namespace {

// Empty when no openssl program is on PATH; each caller skips its test then.
QString opensslProgram()
{
    return QStandardPaths::findExecutable(QStringLiteral("openssl"));
}

// Runs the openssl command with the legacy provider beside the default one,
// feeding it `input`; the standard output lands in `output`.
bool runOpenssl(const QStringList &arguments, const QByteArray &input, QByteArray *output)
{
    QStringList args = arguments;
    // Only an enc command gets the two -provider arguments. Loading default next to legacy keeps
    // the ordinary ciphers available beside the legacy ones.
    if (args.first() == QLatin1String("enc"))
        args << QStringLiteral("-provider") << QStringLiteral("legacy") << QStringLiteral("-provider")
             << QStringLiteral("default");
    QProcess process;
    process.start(opensslProgram(), args);
    if (!process.waitForStarted(10000))
        return false;
    process.write(input);
    // Closing the write channel gives openssl end of input. Without it the process would wait for
    // more data, and waitForFinished would time out.
    process.closeWriteChannel();
    if (!process.waitForFinished(30000))
        return false;
    *output = process.readAllStandardOutput();
    // Output is filled before the check, but a failed run still returns false after logging
    // openssl's standard error.
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        qWarning() << "openssl" << args << "failed:" << process.readAllStandardError();
        return false;
    }
    return true;
}

// A fixed byte pattern. 131 is odd, so every run of 256 bytes holds each value once; bytes 0, 1
// and 2 are 17, 148 and 23.
QByteArray patternBytes(int size)
{
    QByteArray data(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        data[i] = char((i * 131 + 17) & 0xff);
    return data;
}

// Feeds `data` to the cipher in pieces of `chunk` bytes; for a stream cipher
// every piece must come back with its own length.
QByteArray runCipher(Cipher &cipher, const QByteArray &data, int chunk, bool expectSameLengths = false)
{
    QByteArray out;
    // The last piece is the remainder: 1001 bytes in pieces of 37 give 27 full pieces and one of
    // 2.
    for (int offset = 0; offset < data.size(); offset += chunk) {
        const int n = qMin(chunk, data.size() - offset);
        const QByteArray piece = cipher.addData(data.constData() + offset, n);
        // Returns a marker instead of failing, so the caller's comparison shows it.
        if (expectSameLengths && piece.size() != n)
            return QByteArray("length changed");
        out += piece;
    }
    // finalData adds what block modes hold back, such as the padded last block.
    out += cipher.finalData();
    return out;
}

// Both salts feed applicationKeyIsPinned; changing either changes the pinned key and IV.
const QByteArray AppLinkSalt = QByteArrayLiteral("8.80808080808080808080");
const QByteArray StoredPasswordSalt = QByteArrayLiteral("2.7070707070707070707070707");

} // namespace

// Each slot is a test function; a slot ending in _data supplies the rows for the slot of the same
// name.
class tst_Cipher : public QObject
{
    Q_OBJECT
private slots:
    void nistVectors_data();
    void nistVectors();
    void cfbDecryptionInAnySplit_data();
    void cfbDecryptionInAnySplit();
    void everyCipherOfTheTable_data();
    void everyCipherOfTheTable();
    void unsupportedPairIsInvalid_data();
    void unsupportedPairIsInvalid();
    void applicationCipherSizes();
    void initializesOnceWhenKeyAndIvAreSet();
    void shortKeyOrIvIsRefused();
    void cipherWithoutIvNeedsOnlyKey();
    void errorIsSticky();
    void paddingOfBlockModes();
    void copyStartsFromTheSameKeyAndIv();
    void copyOfInvalidCipherIsNull();
    void setPasswordDerivesIvFromKey();
    void setPasswordWithEmptySaltUsesRandomSalt();
    void setPasswordRefuses_data();
    void setPasswordRefuses();
    void applicationKeyIsPinned();
    void opensslPasswordRejectsBadSalt();
    void opensslPasswordWithEmptySaltUsesRandomSalt();
    void opensslPasswordMatchesEncP_data();
    void opensslPasswordMatchesEncP();
    void opensslPasswordFilesInteroperate();
    void parseSalt_data();
    void parseSalt();
    void interoperatesWithOpensslEnc_data();
    void interoperatesWithOpensslEnc();
    void legacyCipherWithoutProviderIsUnsupported();
};

void tst_Cipher::nistVectors_data()
{
    // The key, IV and ciphertext columns hold bytes decoded from the hex below. CTR rows put the
    // initial counter block in the IV column.
    QTest::addColumn<Cipher::Algorithm>("algorithm");
    QTest::addColumn<Cipher::Mode>("mode");
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<QByteArray>("iv");
    QTest::addColumn<QByteArray>("ciphertext");

    // NIST SP 800-38A, appendix F; the plaintext is the same for all.
    const QByteArray k128("2b7e151628aed2a6abf7158809cf4f3c");
    const QByteArray k192("8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b");
    const QByteArray k256("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
    const QByteArray iv("000102030405060708090a0b0c0d0e0f");
    const QByteArray counter("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");

    auto row = [](const char *name, Cipher::Algorithm a, Cipher::Mode m, const QByteArray &key,
                  const QByteArray &iv, const char *ct) {
        QTest::newRow(name) << a << m << QByteArray::fromHex(key) << QByteArray::fromHex(iv)
                            << QByteArray::fromHex(ct);
    };
    row("ecb-aes128", Cipher::AES128, Cipher::ECB, k128, iv,
        "3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf"
        "43b1cd7f598ece23881b00e3ed0306887b0c785e27e8ad3f8223207104725dd4");
    row("ecb-aes192", Cipher::AES192, Cipher::ECB, k192, iv,
        "bd334f1d6e45f25ff712a214571fa5cc974104846d0ad3ad7734ecb3ecee4eef"
        "ef7afd2270e2e60adce0ba2face6444e9a4b41ba738d6c72fb16691603c18e0e");
    row("ecb-aes256", Cipher::AES256, Cipher::ECB, k256, iv,
        "f3eed1bdb5d2a03c064b5a7e3db181f8591ccb10d410ed26dc5ba74a31362870"
        "b6ed21b99ca6f4f9f153e7b1beafed1d23304b7a39f9f3ff067d8d8f9e24ecc7");
    row("cbc-aes128", Cipher::AES128, Cipher::CBC, k128, iv,
        "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
        "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7");
    row("cbc-aes192", Cipher::AES192, Cipher::CBC, k192, iv,
        "4f021db243bc633d7178183a9fa071e8b4d9ada9ad7dedf4e5e738763f69145a"
        "571b242012fb7ae07fa9baac3df102e008b0e27988598881d920a9e64f5615cd");
    row("cbc-aes256", Cipher::AES256, Cipher::CBC, k256, iv,
        "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
        "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b");
    row("cfb128-aes128", Cipher::AES128, Cipher::CFB, k128, iv,
        "3b3fd92eb72dad20333449f8e83cfb4ac8a64537a0b3a93fcde3cdad9f1ce58b"
        "26751f67a3cbb140b1808cf187a4f4dfc04b05357c5d1c0eeac4c66f9ff7f2e6");
    row("cfb128-aes192", Cipher::AES192, Cipher::CFB, k192, iv,
        "cdc80d6fddf18cab34c25909c99a417467ce7f7f81173621961a2b70171d3d7a"
        "2e1e8a1dd59b88b1c8e60fed1efac4c9c05f9f9ca9834fa042ae8fba584b09ff");
    row("cfb128-aes256", Cipher::AES256, Cipher::CFB, k256, iv,
        "dc7e84bfda79164b7ecd8486985d386039ffed143b28b1c832113c6331e5407b"
        "df10132415e54b92a13ed0a8267ae2f975a385741ab9cef82031623d55b1e471");
    row("ofb-aes128", Cipher::AES128, Cipher::OFB, k128, iv,
        "3b3fd92eb72dad20333449f8e83cfb4a7789508d16918f03f53c52dac54ed825"
        "9740051e9c5fecf64344f7a82260edcc304c6528f659c77866a510d9c1d6ae5e");
    row("ofb-aes192", Cipher::AES192, Cipher::OFB, k192, iv,
        "cdc80d6fddf18cab34c25909c99a4174fcc28b8d4c63837c09e81700c1100401"
        "8d9a9aeac0f6596f559c6d4daf59a5f26d9f200857ca6c3e9cac524bd9acc92a");
    row("ofb-aes256", Cipher::AES256, Cipher::OFB, k256, iv,
        "dc7e84bfda79164b7ecd8486985d38604febdc6740d20b3ac88f6ad82a4fb08d"
        "71ab47a086e86eedf39d1c5bba97c4080126141d67f37be8538f5a8be740e484");
    row("ctr-aes128", Cipher::AES128, Cipher::CTR, k128, counter,
        "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff"
        "5ae4df3edbd5d35e5b4f09020db03eab1e031dda2fbe03d1792170a0f3009cee");
    row("ctr-aes192", Cipher::AES192, Cipher::CTR, k192, counter,
        "1abc932417521ca24f2b0459fe7e6e0b090339ec0aa6faefd5ccc2c6f4ce8e94"
        "1e36b26bd1ebc670d1bd1d665620abf74f78a7f6d29809585a97daec58c6b050");
    row("ctr-aes256", Cipher::AES256, Cipher::CTR, k256, counter,
        "601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c5"
        "2b0930daa23de94ce87017ba2d84988ddfc9c58db67aada613c2dd08457941a6");
    // Any mode value outside ECB, CBC, CFB and OFB is counter mode.
    row("mode4-is-ctr", Cipher::AES128, Cipher::Mode(4), k128, counter,
        "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff"
        "5ae4df3edbd5d35e5b4f09020db03eab1e031dda2fbe03d1792170a0f3009cee");
}

// Every row encrypts the same 64-byte plaintext and must also decrypt its ciphertext back to that
// plaintext.
void tst_Cipher::nistVectors()
{
    QFETCH(Cipher::Algorithm, algorithm);
    QFETCH(Cipher::Mode, mode);
    QFETCH(QByteArray, key);
    QFETCH(QByteArray, iv);
    QFETCH(QByteArray, ciphertext);
    const QByteArray plaintext = QByteArray::fromHex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
                                                     "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");

    // The split sizes are the whole message, one block, a size that splits blocks, and single
    // bytes. Every mode must give the same output whatever the split, so ECB and CBC must hold
    // partial blocks back until a block is complete.
    for (int chunk : {64, 16, 7, 1}) {
        Cipher encryptor(algorithm, mode, Cipher::Encrypt);
        // With padding off, the 64-byte plaintext is four whole blocks, and finalData adds nothing
        // to the standard's ciphertext.
        encryptor.setPadding(false);
        encryptor.setKey(key);
        encryptor.setInitialVector(iv);
        QVERIFY(encryptor.isValid());
        QCOMPARE(runCipher(encryptor, plaintext, chunk).toHex(), ciphertext.toHex());

        Cipher decryptor(algorithm, mode, Cipher::Decrypt);
        decryptor.setPadding(false);
        // The decryptor takes its IV before its key, the reverse of the encryptor, so both orders
        // of setup are covered. setKey returns true here because the IV is already set.
        decryptor.setInitialVector(iv);
        QVERIFY(decryptor.setKey(key));
        QCOMPARE(runCipher(decryptor, ciphertext, chunk).toHex(), plaintext.toHex());
    }
}

void tst_Cipher::cfbDecryptionInAnySplit_data()
{
    QTest::addColumn<Cipher::Algorithm>("algorithm");
    // Piece sizes used in turn; none means random sizes from `seed`.
    QTest::addColumn<QList<int>>("sizes");
    QTest::addColumn<int>("seed");
    const struct
    {
        const char *name;
        Cipher::Algorithm algorithm;
    } keys[] = { { "aes128", Cipher::AES128 }, { "aes192", Cipher::AES192 }, { "aes256", Cipher::AES256 } };
    // Seeds count up across the algorithms, so each random row gets its own sequence.
    int seed = 1;
    for (const auto &key : keys) {
        QTest::addRow("%s-bytes", key.name) << key.algorithm << QList<int> { 1 } << 0;
        QTest::addRow("%s-one-short-of-a-block", key.name) << key.algorithm << QList<int> { 15 } << 0;
        QTest::addRow("%s-blocks", key.name) << key.algorithm << QList<int> { 16 } << 0;
        QTest::addRow("%s-one-past-a-block", key.name) << key.algorithm << QList<int> { 17 } << 0;
        // A partial block carried into a call that starts with whole blocks,
        // and a batch that ends one byte into a block.
        QTest::addRow("%s-mixed", key.name) << key.algorithm << QList<int> { 4095, 1, 65536 + 3, 15, 16, 17 } << 0;
        QTest::addRow("%s-random", key.name) << key.algorithm << QList<int>() << seed++;
        QTest::addRow("%s-random-2", key.name) << key.algorithm << QList<int>() << seed++;
    }
}

// AES-CFB decryption runs many blocks through AES at once; whatever the
// pieces it is given, it must agree with libcrypto's one-block-at-a-time CFB.
void tst_Cipher::cfbDecryptionInAnySplit()
{
    QFETCH(Cipher::Algorithm, algorithm);
    QFETCH(QList<int>, sizes);
    QFETCH(int, seed);
    Cipher encryptor(algorithm, Cipher::CFB, Cipher::Encrypt);
    encryptor.setKey(ovix::randomBytes(encryptor.keySize()));
    encryptor.setInitialVector(ovix::randomBytes(16));
    // The single-byte row uses 20000 bytes, so it makes 20000 calls instead of 200000.
    const QByteArray plaintext = patternBytes(sizes == QList<int> { 1 } ? 20000 : 200000);
    // The encryption in 4096-byte pieces is itself checked, because libcrypto's decryption below
    // must give back the plaintext.
    const QByteArray ciphertext = runCipher(encryptor, plaintext, 4096);

    const EVP_CIPHER *reference = algorithm == Cipher::AES128 ? EVP_aes_128_cfb128()
                                  : algorithm == Cipher::AES192 ? EVP_aes_192_cfb128()
                                                                : EVP_aes_256_cfb128();
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    QVERIFY(EVP_DecryptInit_ex(ctx, reference, nullptr,
                               reinterpret_cast<const unsigned char *>(encryptor.key().constData()),
                               reinterpret_cast<const unsigned char *>(encryptor.initialVector().constData())));
    QByteArray expected(ciphertext.size(), Qt::Uninitialized);
    int n = 0;
    // One EVP_DecryptUpdate call covers the whole ciphertext. CFB128 holds nothing back, so n must
    // equal the ciphertext size.
    QVERIFY(EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char *>(expected.data()), &n,
                              reinterpret_cast<const unsigned char *>(ciphertext.constData()), ciphertext.size()));
    EVP_CIPHER_CTX_free(ctx);
    QCOMPARE(n, ciphertext.size());
    QVERIFY(expected == plaintext);

    // Half the pieces are decrypted in place, the way the encrypted stream
    // does it.
    QSharedPointer<Cipher> decryptor = encryptor.copy(Cipher::Decrypt);
    // CipherPrivate::get reaches updateInto, which the loop calls with the same buffer as input
    // and output.
    ovix::CipherPrivate *d = ovix::CipherPrivate::get(decryptor.data());
    QRandomGenerator random{quint32(seed)};
    QByteArray decrypted;
    int offset = 0;
    for (int piece = 0; offset < ciphertext.size(); ++piece) {
        int size;
        if (sizes.isEmpty()) {
            // Random sizes come from four ranges with equal odds: up to 16, 40, 2000 or 40000
            // bytes. bounded(limit) plus 1 gives 1 to limit, so pieces below, at and far above a
            // block all occur.
            const int pick = int(random.bounded(4));
            const int limit = pick == 0 ? 16 : pick == 1 ? 40 : pick == 2 ? 2000 : 40000;
            size = 1 + int(random.bounded(limit));
        } else {
            // Listed sizes repeat in turn. With {4095, 1, 65539, 15, 16, 17}, piece 6 is 4095
            // again.
            size = sizes.at(piece % sizes.size());
        }
        size = qMin(size, ciphertext.size() - offset);
        // Odd pieces take updateInto and even pieces take addData. Any partial block carried
        // between calls must therefore pass from one path to the other.
        if (piece % 2) {
            QByteArray buffer = ciphertext.mid(offset, size);
            QCOMPARE(d->updateInto(buffer.constData(), size, buffer.data()), size);
            decrypted += buffer;
        } else {
            const QByteArray out = decryptor->addData(ciphertext.constData() + offset, size);
            QCOMPARE(out.size(), size);
            decrypted += out;
        }
        offset += size;
    }
    // A stream mode holds nothing back, so finalData must be empty and must leave the cipher
    // valid.
    QVERIFY(decryptor->finalData().isEmpty());
    QVERIFY(decryptor->isValid());
    QCOMPARE(decrypted.size(), expected.size());
    // Compared byte by byte, so a failure names the first differing offset instead of printing two
    // arrays of up to 200000 bytes.
    for (int i = 0; i < expected.size(); ++i) {
        if (decrypted.at(i) != expected.at(i))
            QFAIL(qPrintable(QStringLiteral("first difference at byte %1").arg(i)));
    }
}

void tst_Cipher::everyCipherOfTheTable_data()
{
    QTest::addColumn<Cipher::Algorithm>("algorithm");
    QTest::addColumn<Cipher::Mode>("mode");
    QTest::addColumn<int>("keySize");
    QTest::addColumn<int>("ivSize");
    QTest::addColumn<int>("blockSize");
    QTest::addColumn<bool>("isStream");

    const struct
    {
        const char *name;
        Cipher::Algorithm algorithm;
        int keySize;
        int blockSize;
    } blockCiphers[] = {
        {"aes128", Cipher::AES128, 16, 16}, {"aes192", Cipher::AES192, 24, 16},
        {"aes256", Cipher::AES256, 32, 16}, {"des", Cipher::DES, 8, 8},
        {"des-ede", Cipher::DES_EDE, 16, 8}, {"des-ede3", Cipher::DES_EDE3, 24, 8},
        {"blowfish", Cipher::Blowfish, 16, 8}, {"cast5", Cipher::CAST5, 16, 8},
    };
    // ECB takes no IV, CBC's IV is one block, and CFB and OFB report block size 1 and count as
    // stream ciphers.
    for (const auto &c : blockCiphers) {
        // CAST5 in the block modes is no stream cipher either: it pads and
        // buffers partial blocks like its sisters.
        QTest::addRow("%s-ecb", c.name) << c.algorithm << Cipher::ECB << c.keySize << 0 << c.blockSize << false;
        QTest::addRow("%s-cbc", c.name) << c.algorithm << Cipher::CBC << c.keySize << c.blockSize << c.blockSize
                                        << false;
        QTest::addRow("%s-cfb", c.name) << c.algorithm << Cipher::CFB << c.keySize << c.blockSize << 1 << true;
        QTest::addRow("%s-ofb", c.name) << c.algorithm << Cipher::OFB << c.keySize << c.blockSize << 1 << true;
        if (c.blockSize == 16)
            QTest::addRow("%s-ctr", c.name) << c.algorithm << Cipher::CTR << c.keySize << 16 << 1 << true;
    }
    // The row passes CBC with ChaCha20, yet expects a 32-byte key, a 16-byte IV, block size 1 and
    // a stream cipher.
    QTest::newRow("chacha20") << Cipher::ChaCha20 << Cipher::CBC << 32 << 16 << 1 << true;
}

void tst_Cipher::everyCipherOfTheTable()
{
    QFETCH(Cipher::Algorithm, algorithm);
    QFETCH(Cipher::Mode, mode);
    QFETCH(int, keySize);
    QFETCH(int, ivSize);
    QFETCH(int, blockSize);
    QFETCH(bool, isStream);

    // Sizes are known before any key is set. An unkeyed cipher is invalid, and addData on it
    // returns nothing.
    Cipher encryptor(algorithm, mode, Cipher::Encrypt);
    QCOMPARE(encryptor.keySize(), keySize);
    QCOMPARE(encryptor.ivSize(), ivSize);
    QCOMPARE(encryptor.blockSize(), blockSize);
    QCOMPARE(encryptor.isStream(), isStream);
    QVERIFY(!encryptor.isValid());
    QVERIFY(encryptor.addData("abc", 3).isEmpty());

    const QByteArray key = ovix::randomBytes(keySize);
    const QByteArray iv = ivSize ? ovix::randomBytes(ivSize) : QByteArray();
    // For ECB the IV is empty, matching its ivSize of 0.
    encryptor.setInitialVector(iv);
    QVERIFY(encryptor.setKey(key));
    QVERIFY(encryptor.isValid());
    QCOMPARE(encryptor.isStream(), isStream);

    const QByteArray plaintext = patternBytes(1001);
    const QByteArray ciphertext = runCipher(encryptor, plaintext, 37, isStream);
    QVERIFY(!ciphertext.isEmpty());
    QVERIFY(ciphertext != plaintext);
    // Block modes pad to the next whole block. 1001 bytes give (62 + 1) * 16 = 1008 with 16-byte
    // blocks and (125 + 1) * 8 = 1008 with 8-byte blocks.
    if (isStream)
        QCOMPARE(ciphertext.size(), plaintext.size());
    else
        QCOMPARE(ciphertext.size(), (plaintext.size() / blockSize + 1) * blockSize);

    // The copy starts from the encryptor's key and IV, not from where the encryptor's stream has
    // reached. It decrypts in 100-byte pieces against the 37 used to encrypt.
    QSharedPointer<Cipher> decryptor = encryptor.copy(Cipher::Decrypt);
    QVERIFY(decryptor);
    QCOMPARE(decryptor->operation(), Cipher::Decrypt);
    QCOMPARE(runCipher(*decryptor, ciphertext, 100, isStream), plaintext);
}

void tst_Cipher::unsupportedPairIsInvalid_data()
{
    // Rows pair a cipher with a mode it lacks (Mode(4) counts as counter mode), plus algorithm
    // values 0 and 11, which the constructor rejects.
    QTest::addColumn<Cipher::Algorithm>("algorithm");
    QTest::addColumn<Cipher::Mode>("mode");
    QTest::newRow("des-ctr") << Cipher::DES << Cipher::CTR;
    QTest::newRow("des-ede-ctr") << Cipher::DES_EDE << Cipher::CTR;
    QTest::newRow("des-ede3-ctr") << Cipher::DES_EDE3 << Cipher::CTR;
    QTest::newRow("blowfish-mode4") << Cipher::Blowfish << Cipher::Mode(4);
    QTest::newRow("cast5-ctr") << Cipher::CAST5 << Cipher::CTR;
    QTest::newRow("algorithm-0") << Cipher::Algorithm(0) << Cipher::CFB;
    QTest::newRow("algorithm-11") << Cipher::Algorithm(11) << Cipher::CFB;
}

void tst_Cipher::unsupportedPairIsInvalid()
{
    QFETCH(Cipher::Algorithm, algorithm);
    QFETCH(Cipher::Mode, mode);

    // The test fails unless this warning is logged, and the constructor is the first call that can
    // log it.
    QTest::ignoreMessage(QtWarningMsg, "cipher is not supported.");
    Cipher cipher(algorithm, mode, Cipher::Encrypt);
    QVERIFY(!cipher.isValid());
    QVERIFY(!cipher.isStream());
    QCOMPARE(cipher.keySize(), 0);
    // Once the pairing is unsupported, every setter refuses and no data passes through.
    QVERIFY(!cipher.setKey(QByteArray(32, 'k')));
    QVERIFY(!cipher.setInitialVector(QByteArray(16, 'i')));
    QVERIFY(!cipher.setPassword("password", "salt", MessageDigest::Sha256, 10));
    QVERIFY(!cipher.isValid());
    QVERIFY(cipher.addData("abc", 3).isEmpty());
    QVERIFY(cipher.finalData().isEmpty());
    QVERIFY(!cipher.copy(Cipher::Decrypt));
}

void tst_Cipher::applicationCipherSizes()
{
    // AES-256 in CFB mode, the pairing the link cipher in applicationKeyIsPinned also uses. CFB
    // reports block size 1 and counts as a stream, yet padding still defaults to on.
    Cipher cipher(Cipher::AES256, Cipher::CFB, Cipher::Encrypt);
    QCOMPARE(cipher.keySize(), 32);
    QCOMPARE(cipher.ivSize(), 16);
    QCOMPARE(cipher.blockSize(), 1);
    QVERIFY(cipher.isStream());
    QVERIFY(cipher.padding());
    QCOMPARE(cipher.algorithm(), Cipher::AES256);
    QCOMPARE(cipher.mode(), Cipher::CFB);
    QCOMPARE(cipher.operation(), Cipher::Encrypt);
}

void tst_Cipher::initializesOnceWhenKeyAndIvAreSet()
{
    const QByteArray key(32, 'k'), iv(16, 'i');
    Cipher cipher(Cipher::AES256, Cipher::CFB, Cipher::Encrypt);
    // setInitialVector returns false while the key is missing. The cipher becomes valid only once
    // both are set, and setKey then returns true.
    QVERIFY(!cipher.setInitialVector(iv));
    QVERIFY(!cipher.isValid());
    QVERIFY(cipher.addData("abc", 3).isEmpty());
    QVERIFY(cipher.setKey(key));
    QVERIFY(cipher.isValid());
    const QByteArray first = cipher.addData("hello", 5);
    QCOMPARE(first.size(), 5);

    // Key material is fixed from now on; nothing restarts the key stream.
    QVERIFY(!cipher.setKey(QByteArray(32, 'x')));
    QVERIFY(!cipher.setInitialVector(QByteArray(16, 'y')));
    QVERIFY(!cipher.setPassword("password", "salt", MessageDigest::Sha256, 10));
    QVERIFY(!cipher.setOpensslPassword("password", "saltsalt", MessageDigest::Sha256, 1));
    QCOMPARE(cipher.key(), key);
    QCOMPARE(cipher.initialVector(), iv);
    QVERIFY(cipher.isValid());
    // The second "hello" continues the key stream, so its bytes differ from the first.
    QVERIFY(cipher.addData("hello", 5) != first);
}

void tst_Cipher::shortKeyOrIvIsRefused()
{
    Cipher cipher(Cipher::AES256, Cipher::CFB, Cipher::Encrypt);
    cipher.setInitialVector(QByteArray(16, 'i'));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("key is too short"));
    // A refused short key leaves the cipher unkeyed but keeps the IV set before. A 32-byte key
    // afterwards is enough to make it valid.
    QVERIFY(!cipher.setKey(QByteArray(16, 'k')));
    QVERIFY(!cipher.isValid());
    QVERIFY(cipher.setKey(QByteArray(32, 'k')));
    QVERIFY(cipher.isValid());

    // The reverse order: key first, then an 8-byte IV where CBC needs 16 bytes.
    Cipher other(Cipher::AES128, Cipher::CBC, Cipher::Encrypt);
    other.setKey(QByteArray(16, 'k'));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("initial vector is too short"));
    QVERIFY(!other.setInitialVector(QByteArray(8, 'i')));
    QVERIFY(!other.isValid());
}

void tst_Cipher::cipherWithoutIvNeedsOnlyKey()
{
    Cipher ecb(Cipher::AES128, Cipher::ECB, Cipher::Encrypt);
    QCOMPARE(ecb.ivSize(), 0);
    QVERIFY(ecb.setKey(QByteArray::fromHex("2b7e151628aed2a6abf7158809cf4f3c")));
    QVERIFY(ecb.isValid());
    ecb.setPadding(false);
    // One whole block in a single addData call comes back as the standard's ECB ciphertext;
    // finalData is never called.
    QCOMPARE(ecb.addData(QByteArray::fromHex("6bc1bee22e409f96e93d7e117393172a")).toHex(),
             QByteArray("3ad77bb40d7a3660a89ecaf32466ef97"));

    // The Null cipher counts as a stream, accepts any key and passes data through unchanged.
    Cipher null(Cipher::Null, Cipher::CBC, Cipher::Encrypt);
    QVERIFY(null.isStream());
    QVERIFY(null.setKey("anything"));
    QCOMPARE(null.addData("plain", 5), QByteArray("plain"));
}

void tst_Cipher::errorIsSticky()
{
    Cipher encryptor(Cipher::AES128, Cipher::CBC, Cipher::Encrypt);
    encryptor.setKey(QByteArray(16, 'a'));
    encryptor.setInitialVector(QByteArray(16, 'b'));
    // "some secret text" is 16 bytes. Fed in 5-byte pieces with padding on, it comes out as one
    // block plus a full padding block: 32 bytes.
    const QByteArray ciphertext = runCipher(encryptor, "some secret text", 5);
    QCOMPARE(ciphertext.size(), 32);

    Cipher decryptor(Cipher::AES128, Cipher::CBC, Cipher::Decrypt);
    decryptor.setKey(QByteArray(16, 'X'));
    decryptor.setInitialVector(QByteArray(16, 'b'));
    // With the wrong key, finalData fails, which leaves the cipher invalid. From then on addData,
    // finalData and copy all give nothing.
    decryptor.addData(ciphertext);
    QVERIFY(decryptor.finalData().isEmpty());
    QVERIFY(!decryptor.isValid());
    QVERIFY(decryptor.addData(ciphertext).isEmpty());
    QVERIFY(decryptor.finalData().isEmpty());
    QVERIFY(!decryptor.copy(Cipher::Encrypt));
}

void tst_Cipher::paddingOfBlockModes()
{
    const QByteArray key(16, 'k'), iv(16, 'i');
    Cipher padded(Cipher::AES128, Cipher::CBC, Cipher::Encrypt);
    padded.setKey(key);
    padded.setInitialVector(iv);
    // Five bytes are less than a block, so addData returns nothing and finalData returns the one
    // padded block.
    QVERIFY(padded.addData("12345", 5).isEmpty());
    const QByteArray block = padded.finalData();
    QCOMPARE(block.size(), 16);

    Cipher unpadder(Cipher::AES128, Cipher::CBC, Cipher::Decrypt);
    unpadder.setKey(key);
    unpadder.setInitialVector(iv);
    QCOMPARE(runCipher(unpadder, block, 16), QByteArray("12345"));

    Cipher raw(Cipher::AES128, Cipher::CBC, Cipher::Encrypt);
    raw.setPadding(false);
    QVERIFY(!raw.padding());
    raw.setKey(key);
    raw.setInitialVector(iv);
    // Without padding, five leftover bytes cannot be finished: finalData gives nothing and makes
    // the cipher invalid.
    raw.addData("12345", 5);
    QVERIFY(raw.finalData().isEmpty());
    QVERIFY(!raw.isValid());

    // A padding-free copy decrypts the padded block to plaintext plus padding.
    Cipher source(Cipher::AES128, Cipher::CBC, Cipher::Encrypt);
    source.setPadding(false);
    source.setKey(key);
    source.setInitialVector(iv);
    // The copy inherits the source's padding setting along with its key and IV.
    QSharedPointer<Cipher> copy = source.copy(Cipher::Decrypt);
    QVERIFY(!copy->padding());
    // PKCS padding of 5 bytes in a 16-byte block is 11 bytes, each of value 11, and these stay in
    // the output when padding is off.
    QCOMPARE(runCipher(*copy, block, 16), QByteArray("12345") + QByteArray(11, '\x0b'));
}

void tst_Cipher::copyStartsFromTheSameKeyAndIv()
{
    Cipher original(Cipher::AES256, Cipher::CFB, Cipher::Encrypt);
    QVERIFY(original.setPassword("password", "salt", MessageDigest::Sha256, 10));
    const QByteArray first = original.addData("0123456789", 10);
    original.addData("more data", 9);

    // The original has already processed 19 bytes, but the copy starts from the same key and IV,
    // so its first output matches the original's first.
    QSharedPointer<Cipher> encryptor = original.copy(Cipher::Encrypt);
    QVERIFY(encryptor);
    QCOMPARE(encryptor->key(), original.key());
    QCOMPARE(encryptor->initialVector(), original.initialVector());
    QCOMPARE(encryptor->salt(), original.salt());
    QCOMPARE(encryptor->addData("0123456789", 10), first);

    QSharedPointer<Cipher> decryptor = original.copy(Cipher::Decrypt);
    QCOMPARE(decryptor->addData(first), QByteArray("0123456789"));
}

void tst_Cipher::copyOfInvalidCipherIsNull()
{
    Cipher unkeyed(Cipher::AES256, Cipher::CFB, Cipher::Encrypt);
    QVERIFY(!unkeyed.copy(Cipher::Encrypt));
}

void tst_Cipher::setPasswordDerivesIvFromKey()
{
    Cipher one(Cipher::AES128, Cipher::OFB, Cipher::Encrypt);
    QVERIFY(one.setPassword("password", "salt", MessageDigest::Sha1, 50));
    // setPassword runs PBKDF2-HMAC on password and salt to get the key, then again with the key as
    // the salt to get the IV. Both runs use the given digest and iteration count, and both are 16
    // bytes for AES-128.
    const QByteArray key = ovix::PBKDF2_HMAC(16, "password", "salt", MessageDigest::Sha1, 50);
    QCOMPARE(one.key(), key);
    QCOMPARE(one.initialVector(), ovix::PBKDF2_HMAC(16, "password", key, MessageDigest::Sha1, 50));
    QCOMPARE(one.salt(), QByteArray("salt"));
    QVERIFY(one.isValid());
}

void tst_Cipher::setPasswordWithEmptySaltUsesRandomSalt()
{
    Cipher one(Cipher::AES256, Cipher::CFB, Cipher::Encrypt);
    Cipher two(Cipher::AES256, Cipher::CFB, Cipher::Encrypt);
    // An empty salt is replaced by 32 random bytes, so the same password gives different salts and
    // keys.
    QVERIFY(one.setPassword("password", QByteArray(), MessageDigest::Sha256, 10));
    QVERIFY(two.setPassword("password", QByteArray(), MessageDigest::Sha256, 10));
    QCOMPARE(one.salt().size(), 32);
    QVERIFY(one.salt() != two.salt());
    QVERIFY(one.key() != two.key());
}

void tst_Cipher::setPasswordRefuses_data()
{
    QTest::addColumn<Cipher::Algorithm>("algorithm");
    QTest::addColumn<Cipher::Mode>("mode");
    QTest::addColumn<QByteArray>("password");
    QTest::addColumn<int>("iterations");
    // Each row breaks one precondition: an empty password, iterations below 1, ECB, or the Null
    // cipher.
    QTest::newRow("empty-password") << Cipher::AES256 << Cipher::CFB << QByteArray() << 10;
    QTest::newRow("zero-iterations") << Cipher::AES256 << Cipher::CFB << QByteArray("pw") << 0;
    QTest::newRow("negative-iterations") << Cipher::AES256 << Cipher::CFB << QByteArray("pw") << -1;
    QTest::newRow("ecb-has-no-iv") << Cipher::AES256 << Cipher::ECB << QByteArray("pw") << 10;
    QTest::newRow("null-has-no-key") << Cipher::Null << Cipher::CFB << QByteArray("pw") << 10;
}

void tst_Cipher::setPasswordRefuses()
{
    QFETCH(Cipher::Algorithm, algorithm);
    QFETCH(Cipher::Mode, mode);
    QFETCH(QByteArray, password);
    QFETCH(int, iterations);
    Cipher cipher(algorithm, mode, Cipher::Encrypt);
    // A refusal must leave no key behind as well as an invalid cipher.
    QVERIFY(!cipher.setPassword(password, "salt", MessageDigest::Sha256, iterations));
    QVERIFY(!cipher.isValid());
    QVERIFY(cipher.key().isEmpty());
}

// Every machine of a group keys its links this way from the stored password;
// the figures are pinned so that a change can never split a group.
void tst_Cipher::applicationKeyIsPinned()
{
    // The stored password is 256 PBKDF2 bytes, and those raw bytes, not text, become the password
    // of the link cipher.
    const QByteArray stored = ovix::PBKDF2_HMAC(256, QStringLiteral("correct horse").toUtf8(), StoredPasswordSalt,
                                                MessageDigest::Sha256, 10000);
    QCOMPARE(stored.size(), 256);

    Cipher here(Cipher::AES256, Cipher::CFB, Cipher::Encrypt);
    Cipher there(Cipher::AES256, Cipher::CFB, Cipher::Encrypt);
    // Two independent ciphers must derive the same key and IV from the same inputs. The 100000
    // iterations are part of the pinned figures.
    QVERIFY(here.setPassword(stored, AppLinkSalt, MessageDigest::Sha256, 100000));
    QVERIFY(there.setPassword(stored, AppLinkSalt, MessageDigest::Sha256, 100000));
    QCOMPARE(here.key().toHex(), QByteArray("eeb745fe83f09a5a0c0602f5bfedbf85297662989970e90426310610cf08cab4"));
    QCOMPARE(here.initialVector().toHex(), QByteArray("b3a781958055c242e564e987fda37772"));
    QCOMPARE(there.key(), here.key());
    QCOMPARE(there.initialVector(), here.initialVector());

    QSharedPointer<Cipher> receiver = there.copy(Cipher::Decrypt);
    // A decryptor copied from one side reads what the other side encrypts.
    QCOMPARE(receiver->addData(here.addData("clipboard text", 14)), QByteArray("clipboard text"));
}

void tst_Cipher::opensslPasswordRejectsBadSalt()
{
    Cipher cipher(Cipher::AES256, Cipher::CBC, Cipher::Encrypt);
    QTest::ignoreMessage(QtWarningMsg, "setOpensslPassword() require the length of salt is 8.");
    // The salt must be exactly 8 bytes. A 7-byte salt is refused and leaves neither a salt nor a
    // header.
    QVERIFY(!cipher.setOpensslPassword("password", "1234567", MessageDigest::Sha256, 1));
    QVERIFY(!cipher.isValid());
    QVERIFY(cipher.salt().isEmpty());
    QVERIFY(cipher.saltHeader().isEmpty());
}

void tst_Cipher::opensslPasswordWithEmptySaltUsesRandomSalt()
{
    Cipher cipher(Cipher::AES256, Cipher::CBC, Cipher::Encrypt);
    // An empty salt becomes 8 random bytes, and saltHeader is the "Salted__" magic followed by
    // that salt.
    QVERIFY(cipher.setOpensslPassword("password", QByteArray(), MessageDigest::Sha256, 1));
    QCOMPARE(cipher.salt().size(), 8);
    QCOMPARE(cipher.saltHeader(), QByteArray("Salted__") + cipher.salt());
    QVERIFY(cipher.isValid());
}

void tst_Cipher::opensslPasswordMatchesEncP_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<Cipher::Algorithm>("algorithm");
    QTest::addColumn<Cipher::Mode>("mode");
    QTest::addColumn<QString>("digestName");
    QTest::addColumn<MessageDigest::Algorithm>("digest");
    QTest::newRow("aes-256-cfb-sha256") << "aes-256-cfb" << Cipher::AES256 << Cipher::CFB << "sha256"
                                        << MessageDigest::Sha256;
    QTest::newRow("aes-256-cbc-md5") << "aes-256-cbc" << Cipher::AES256 << Cipher::CBC << "md5"
                                     << MessageDigest::Md5;
    QTest::newRow("aes-128-ctr-sha1") << "aes-128-ctr" << Cipher::AES128 << Cipher::CTR << "sha1"
                                      << MessageDigest::Sha1;
    QTest::newRow("des-ede3-cbc-sha512") << "des-ede3-cbc" << Cipher::DES_EDE3 << Cipher::CBC << "sha512"
                                         << MessageDigest::Sha512;
    QTest::newRow("bf-ofb-sha256") << "bf-ofb" << Cipher::Blowfish << Cipher::OFB << "sha256"
                                   << MessageDigest::Sha256;
    QTest::newRow("chacha20-sha384") << "chacha20" << Cipher::ChaCha20 << Cipher::CFB << "sha384"
                                     << MessageDigest::Sha384;
}

void tst_Cipher::opensslPasswordMatchesEncP()
{
    QFETCH(QString, name);
    QFETCH(Cipher::Algorithm, algorithm);
    QFETCH(Cipher::Mode, mode);
    QFETCH(QString, digestName);
    QFETCH(MessageDigest::Algorithm, digest);
    if (opensslProgram().isEmpty())
        QSKIP("the openssl command is not installed");

    const QByteArray salt = QByteArray::fromHex("0102a3b4c5d6e7f8");
    QByteArray printed;
    // -P prints the derived key and IV instead of encrypting. -S fixes the salt, so both sides
    // derive from the same inputs.
    QVERIFY(runOpenssl({QStringLiteral("enc"), QLatin1Char('-') + name, QStringLiteral("-P"), QStringLiteral("-S"),
                        QString::fromLatin1(salt.toHex()), QStringLiteral("-md"), digestName,
                        QStringLiteral("-pass"), QStringLiteral("pass:open sesame")},
                       QByteArray(), &printed));
    QByteArray expectedKey, expectedIv;
    // Only lines of the form name=hex are used; the key and iv values are kept and other lines are
    // skipped.
    for (const QByteArray &line : printed.split('\n')) {
        const QList<QByteArray> parts = line.split('=');
        if (parts.size() != 2)
            continue;
        if (parts[0].trimmed() == "key")
            expectedKey = QByteArray::fromHex(parts[1].trimmed());
        else if (parts[0].trimmed() == "iv")
            expectedIv = QByteArray::fromHex(parts[1].trimmed());
    }
    // An empty key means the printed output was not understood, so it is shown with the failure.
    QVERIFY2(!expectedKey.isEmpty(), printed.constData());

    Cipher cipher(algorithm, mode, Cipher::Encrypt);
    // Iteration count 1 and the same digest as -md must reproduce the key and IV openssl printed.
    QVERIFY(cipher.setOpensslPassword("open sesame", salt, digest, 1));
    QCOMPARE(cipher.key().toHex(), expectedKey.toHex());
    QCOMPARE(cipher.initialVector().toHex(), expectedIv.toHex());
    QCOMPARE(cipher.salt(), salt);
}

// A file made with setOpensslPassword() and saltHeader() is what `openssl enc`
// writes for the same password, in both directions.
void tst_Cipher::opensslPasswordFilesInteroperate()
{
    if (opensslProgram().isEmpty())
        QSKIP("the openssl command is not installed");
    const QByteArray plaintext = patternBytes(777);
    const QStringList common = {QStringLiteral("enc"), QStringLiteral("-aes-256-cbc"), QStringLiteral("-md"),
                                QStringLiteral("sha256"), QStringLiteral("-pass"), QStringLiteral("pass:s3cret")};

    Cipher encryptor(Cipher::AES256, Cipher::CBC, Cipher::Encrypt);
    // With only a password the salt is random, so it reaches openssl through saltHeader, which
    // goes in front of the ciphertext.
    QVERIFY(encryptor.setOpensslPassword("s3cret"));
    const QByteArray file = encryptor.saltHeader() + runCipher(encryptor, plaintext, 100);
    QByteArray decrypted;
    QVERIFY(runOpenssl(common + QStringList{QStringLiteral("-d")}, file, &decrypted));
    QCOMPARE(decrypted, plaintext);

    QByteArray theirs;
    // Without -S, openssl writes its own header, and parseSalt splits it into the 8-byte salt and
    // the ciphertext.
    QVERIFY(runOpenssl(common, plaintext, &theirs));
    const QPair<QByteArray, QByteArray> parsed = Cipher::parseSalt(theirs);
    QCOMPARE(parsed.first.size(), 8);
    Cipher decryptor(Cipher::AES256, Cipher::CBC, Cipher::Decrypt);
    QVERIFY(decryptor.setOpensslPassword("s3cret", parsed.first));
    QCOMPARE(runCipher(decryptor, parsed.second, 64), plaintext);
}

void tst_Cipher::parseSalt_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QByteArray>("salt");
    QTest::addColumn<QByteArray>("rest");
    // Data must start with the exact magic (case matters) followed by at least 8 salt bytes.
    // Anything else, including empty input, gives two empty arrays.
    QTest::newRow("salt-and-data") << QByteArray("Salted__12345678abc") << QByteArray("12345678") << QByteArray("abc");
    QTest::newRow("salt-only") << QByteArray("Salted__\x01\x02\x03\x04\x05\x06\x07\x08")
                               << QByteArray("\x01\x02\x03\x04\x05\x06\x07\x08") << QByteArray();
    QTest::newRow("short") << QByteArray("Salted__1234567") << QByteArray() << QByteArray();
    QTest::newRow("no-magic") << QByteArray("salted__12345678abc") << QByteArray() << QByteArray();
    QTest::newRow("empty") << QByteArray() << QByteArray() << QByteArray();
}

void tst_Cipher::parseSalt()
{
    QFETCH(QByteArray, data);
    QFETCH(QByteArray, salt);
    QFETCH(QByteArray, rest);
    const QPair<QByteArray, QByteArray> parsed = Cipher::parseSalt(data);
    QCOMPARE(parsed.first, salt);
    QCOMPARE(parsed.second, rest);
}

void tst_Cipher::interoperatesWithOpensslEnc_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<Cipher::Algorithm>("algorithm");
    QTest::addColumn<Cipher::Mode>("mode");
    // Rows include ECB, which takes no IV, and ciphers that need the legacy provider that
    // runOpenssl adds for enc.
    QTest::newRow("aes-256-cfb") << "aes-256-cfb" << Cipher::AES256 << Cipher::CFB;
    QTest::newRow("aes-128-cbc") << "aes-128-cbc" << Cipher::AES128 << Cipher::CBC;
    QTest::newRow("aes-192-ctr") << "aes-192-ctr" << Cipher::AES192 << Cipher::CTR;
    QTest::newRow("aes-256-ofb") << "aes-256-ofb" << Cipher::AES256 << Cipher::OFB;
    QTest::newRow("aes-128-ecb") << "aes-128-ecb" << Cipher::AES128 << Cipher::ECB;
    QTest::newRow("des-cfb") << "des-cfb" << Cipher::DES << Cipher::CFB;
    QTest::newRow("des-ede-ofb") << "des-ede-ofb" << Cipher::DES_EDE << Cipher::OFB;
    QTest::newRow("des-ede3-cbc") << "des-ede3-cbc" << Cipher::DES_EDE3 << Cipher::CBC;
    QTest::newRow("bf-cbc") << "bf-cbc" << Cipher::Blowfish << Cipher::CBC;
    QTest::newRow("cast5-ecb") << "cast5-ecb" << Cipher::CAST5 << Cipher::ECB;
    QTest::newRow("cast5-cfb") << "cast5-cfb" << Cipher::CAST5 << Cipher::CFB;
    QTest::newRow("chacha20") << "chacha20" << Cipher::ChaCha20 << Cipher::OFB;
}

void tst_Cipher::interoperatesWithOpensslEnc()
{
    QFETCH(QString, name);
    QFETCH(Cipher::Algorithm, algorithm);
    QFETCH(Cipher::Mode, mode);
    if (opensslProgram().isEmpty())
        QSKIP("the openssl command is not installed");

    Cipher encryptor(algorithm, mode, Cipher::Encrypt);
    const QByteArray key = ovix::randomBytes(encryptor.keySize());
    // For ECB ivSize is 0, so the IV is empty and no -iv argument is passed.
    const QByteArray iv = ovix::randomBytes(encryptor.ivSize());
    encryptor.setKey(key);
    encryptor.setInitialVector(iv);
    QVERIFY(encryptor.isValid());

    // -K and -iv pass the raw key and IV as hex, so openssl derives nothing from a password and
    // writes no salt header.
    QStringList args = {QStringLiteral("enc"), QLatin1Char('-') + name, QStringLiteral("-K"),
                        QString::fromLatin1(key.toHex())};
    if (!iv.isEmpty())
        args << QStringLiteral("-iv") << QString::fromLatin1(iv.toHex());

    const QByteArray plaintext = patternBytes(1001);
    const QByteArray ours = runCipher(encryptor, plaintext, 333);
    QByteArray decrypted;
    QVERIFY(runOpenssl(args + QStringList{QStringLiteral("-d")}, ours, &decrypted));
    QCOMPARE(decrypted.toHex(), plaintext.toHex());

    QByteArray theirs;
    QVERIFY(runOpenssl(args, plaintext, &theirs));
    // Both encryptions must agree byte for byte, padding included, so both sides must use the same
    // padding for the block modes.
    QCOMPARE(theirs.toHex(), ours.toHex());
    QSharedPointer<Cipher> decryptor = encryptor.copy(Cipher::Decrypt);
    QCOMPARE(runCipher(*decryptor, theirs, 500).toHex(), plaintext.toHex());
}

// Runs itself again with libcrypto's module folder pointing nowhere, so the
// legacy provider cannot load; the child checks what users of such a system
// get.
void tst_Cipher::legacyCipherWithoutProviderIsUnsupported()
{
    const QByteArray modules = qgetenv("OPENSSL_MODULES");
    // The environment variable tells the parent from the child: only the child sees the value the
    // parent sets.
    if (modules != "/nonexistent-velmor-modules") {
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("OPENSSL_MODULES"), QStringLiteral("/nonexistent-velmor-modules"));
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::MergedChannels);
        // The child runs only the test function named on its command line.
        child.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("legacyCipherWithoutProviderIsUnsupported")});
        QVERIFY(child.waitForFinished(60000));
        const QByteArray output = child.readAll();
        QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0, output.constData());
        // The output must name this function, so a child that ran no test cannot pass.
        QVERIFY2(output.contains("legacyCipherWithoutProviderIsUnsupported()"), output.constData());
        return;
    }
    QTest::ignoreMessage(QtWarningMsg, "cipher is not supported.");
    // In the child, DES cannot be set up and MD4 hashing returns nothing.
    Cipher des(Cipher::DES, Cipher::CBC, Cipher::Encrypt);
    QVERIFY(!des.setKey(QByteArray(8, 'k')));
    QVERIFY(!des.setInitialVector(QByteArray(8, 'i')));
    QVERIFY(!des.isValid());
    QVERIFY(MessageDigest::hash("abc", MessageDigest::Md4).isEmpty());

    // Algorithms of the default provider still work: AES-256 in CFB mode takes a password, and MD5
    // hashing returns a result.
    Cipher aes(Cipher::AES256, Cipher::CFB, Cipher::Encrypt);
    QVERIFY(aes.setPassword("password", "salt", MessageDigest::Sha256, 10));
    QCOMPARE(MessageDigest::hash("abc", MessageDigest::Md5), QByteArray("900150983cd24fb0d6963f7d28e17f72"));
}

// The generated main uses a QCoreApplication and takes test function names as arguments, which the
// child run in the legacy test relies on.
QTEST_GUILESS_MAIN(tst_Cipher)
#include "tst_cipher.moc"
