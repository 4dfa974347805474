#include "ovix/crypto.h"

#include <QtTest/QtTest>

class tst_Crypto : public QObject
{
    Q_OBJECT
private slots:
    void randomBytesHaveTheAskedSize_data();
    void randomBytesHaveTheAskedSize();
    void randomBytesDiffer();
};

void tst_Crypto::randomBytesHaveTheAskedSize_data()
{
    QTest::addColumn<int>("n");
    QTest::addColumn<int>("expected");
    QTest::newRow("negative") << -3 << 0;
    QTest::newRow("zero") << 0 << 0;
    QTest::newRow("one") << 1 << 1;
    QTest::newRow("salt") << 32 << 32;
    QTest::newRow("large") << (1 << 20) << (1 << 20);
}

void tst_Crypto::randomBytesHaveTheAskedSize()
{
    QFETCH(int, n);
    QFETCH(int, expected);
    QCOMPARE(ovix::randomBytes(n).size(), expected);
}

void tst_Crypto::randomBytesDiffer()
{
    const QByteArray a = ovix::randomBytes(32);
    const QByteArray b = ovix::randomBytes(32);
    QVERIFY(a != b);
    QVERIFY(a != QByteArray(32, '\0'));
}

QTEST_GUILESS_MAIN(tst_Crypto)
#include "tst_crypto.moc"
