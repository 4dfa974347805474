// Reading the stored settings, and where the stored password is kept.
//
// The password's stored form is all another machine needs to join the
// group, so it goes to the desktop's secret store. Without one (a bare X
// session, a machine without a keyring, the suites) it stays in the settings
// file, which is then made readable by this user only.
#include "app/velmor_window_p.h"

#include <QtCore/qcoreapplication.h>
#include <QtCore/qdebug.h>
#include <QtCore/qdir.h>
#include <QtCore/qfile.h>
#include <QtCore/qfileinfo.h>
#include <QtCore/qsettings.h>
#include <cmath>
#include <qt5keychain/keychain.h>
#include "ovix/eventloop.h"

namespace {

const QString passwordKey = QStringLiteral("password");

// The largest limit the sync service takes: 2^31 megabytes, no practical
// limit at all.
const float noSizeLimit = 2147483648.0f;

QString keychainService()
{
    return QCoreApplication::organizationName() + QLatin1Char('/') + QCoreApplication::applicationName();
}

// Runs a QtKeychain job and waits in the calling coroutine for its end. The
// job may outlive the wait (a time limit): it then ends on its own and
// deletes itself.
QSharedPointer<QKeychain::Error> runJob(QKeychain::Job *job, QByteArray *data = nullptr)
{
    QSharedPointer<ovix::Event> done(new ovix::Event());
    QSharedPointer<QKeychain::Error> error(new QKeychain::Error(QKeychain::OtherError));
    QSharedPointer<QByteArray> result(new QByteArray());
    job->setAutoDelete(true);
    job->setKey(passwordKey);
    QObject::connect(job, &QKeychain::Job::finished, [done, error, result](QKeychain::Job *finished) {
        *error = finished->error();
        if (QKeychain::ReadPasswordJob *read = qobject_cast<QKeychain::ReadPasswordJob *>(finished))
            *result = read->binaryData();
        if (*error == QKeychain::NoError)
            qDebug() << "the secret store answered.";
        else if (*error == QKeychain::EntryNotFound)
            qDebug() << "the secret store holds no group password.";
        else
            qDebug() << "the secret store failed:" << finished->errorString();
        done->set();
    });
    job->start();
    done->wait();
    if (data)
        *data = *result;
    return error;
}

bool keepFileToOwner(const QString &fileName)
{
    return QFile::setPermissions(fileName, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

}  // namespace

namespace VelmorSettings {

QStringList knownPeers(const QSettings &settings)
{
    const QVariant value = settings.value(QStringLiteral("known_peers"));
    if (value.type() == QVariant::StringList || value.type() == QVariant::String)
        return value.toStringList();
    return QStringList();
}

QString cacheDir(const QSettings &settings)
{
    const QVariant value = settings.value(QStringLiteral("cache_dir"));
    return value.type() == QVariant::String ? value.toString() : QString();
}

bool flag(const QSettings &settings, const QString &key, bool defaultValue)
{
    const QVariant value = settings.value(key);
    if (value.type() == QVariant::Bool)
        return value.toBool();
    // The settings file keeps every value as text.
    const QString text = value.toString().trimmed().toLower();
    if (text == QLatin1String("true") || text == QLatin1String("1"))
        return true;
    if (text == QLatin1String("false") || text == QLatin1String("0"))
        return false;
    return defaultValue;
}

int deleteFilesTime(const QSettings &settings)
{
    bool ok = false;
    const int minutes = settings.value(QStringLiteral("delete_files_time")).toInt(&ok);
    if (!ok)
        return 30;
    return qMax(1, minutes);
}

int sendFilesSizeInteger(const QSettings &settings)
{
    bool ok = false;
    const int megabytes = settings.value(QStringLiteral("send_files_size")).toInt(&ok);
    return ok ? megabytes : 100;
}

float sendFilesSize(const QSettings &settings)
{
    bool ok = false;
    const float megabytes = settings.value(QStringLiteral("send_files_size")).toFloat(&ok);
    // "nan" and "inf" read as numbers; neither is a limit.
    if (!ok || !std::isfinite(megabytes))
        return 100.0f;
    return qMin(megabytes, noSizeLimit);
}

}  // namespace VelmorSettings

VelmorKeychain::~VelmorKeychain() = default;

VelmorKeychain::Result VelmorQtKeychain::read(QByteArray *secret)
{
    const QSharedPointer<QKeychain::Error> error = runJob(new QKeychain::ReadPasswordJob(keychainService()), secret);
    if (*error == QKeychain::NoError)
        return Found;
    if (*error == QKeychain::EntryNotFound)
        return NotFound;
    return Unavailable;
}

bool VelmorQtKeychain::write(const QByteArray &secret)
{
    QKeychain::WritePasswordJob *job = new QKeychain::WritePasswordJob(keychainService());
    job->setBinaryData(secret);
    return *runJob(job) == QKeychain::NoError;
}

bool VelmorQtKeychain::remove()
{
    const QSharedPointer<QKeychain::Error> error = runJob(new QKeychain::DeletePasswordJob(keychainService()));
    return *error == QKeychain::NoError || *error == QKeychain::EntryNotFound;
}

VelmorPasswordStore::VelmorPasswordStore(QSharedPointer<VelmorKeychain> keychain, float timeout)
    : keychain(keychain)
    , timeout(timeout)
{
}

bool VelmorPasswordStore::ask(const std::function<void()> &call)
{
    ovix::Timeout limit(timeout);
    try {
        call();
        return true;
    } catch (const ovix::TimeoutException &) {
        // A caller's own limit that runs out while the store is asked is
        // the caller's to handle.
        if (limit.msecs <= 0 || limit.timeoutId != 0)
            throw;
        return false;
    }
}

QByteArray VelmorPasswordStore::load()
{
    const QByteArray inFile = loadFromFile();
    if (!keychain) {
        if (!inFile.isEmpty())
            noteFallback(QStringLiteral("no secret store is used"));
        return inFile;
    }
    VelmorKeychain::Result result = VelmorKeychain::Unavailable;
    QByteArray inKeychain;
    if (!ask([&] { result = keychain->read(&inKeychain); })) {
        qWarning() << "the secret store did not answer within" << timeout << "seconds.";
        result = VelmorKeychain::Unavailable;
    }
    if (result == VelmorKeychain::Unavailable) {
        if (!inFile.isEmpty())
            noteFallback(QStringLiteral("no secret store answers"));
        return inFile;
    }
    if (inFile.isEmpty())
        return result == VelmorKeychain::Found ? inKeychain : QByteArray();
    // The file only holds a password written while the secret store did not
    // answer, or one from before the store was used: it is the newest.
    bool written = false;
    if (ask([&] { written = keychain->write(inFile); }) && written) {
        removeFromFile();
        qInfo() << "the group password moved from the settings file into the secret store.";
    }
    return inFile;
}

bool VelmorPasswordStore::save(const QByteArray &password)
{
    if (keychain) {
        bool written = false;
        if (ask([&] { written = keychain->write(password); }) && written) {
            removeFromFile();
            return true;
        }
        noteFallback(QStringLiteral("the secret store did not take the password"));
    } else {
        noteFallback(QStringLiteral("no secret store is used"));
    }
    return saveToFile(password);
}

QByteArray VelmorPasswordStore::loadFromFile()
{
    QSettings settings;
    return settings.value(passwordKey).toByteArray();
}

bool VelmorPasswordStore::saveToFile(const QByteArray &password)
{
    QSettings settings;
    const QString fileName = settings.fileName();
    // Made and closed to the owner before the password goes in; the file is
    // rewritten whole on every change, so the mode is set again after it.
    QDir().mkpath(QFileInfo(fileName).absolutePath());
    if (!QFileInfo::exists(fileName)) {
        QFile file(fileName);
        if (!file.open(QIODevice::WriteOnly))
            return false;
        file.close();
    }
    if (!keepFileToOwner(fileName)) {
        qWarning() << "can not make the settings file private; the group password is not stored:" << fileName;
        return false;
    }
    settings.setValue(passwordKey, password);
    settings.sync();
    keepFileToOwner(fileName);
    return settings.status() == QSettings::NoError;
}

void VelmorPasswordStore::removeFromFile()
{
    QSettings settings;
    if (settings.contains(passwordKey)) {
        settings.remove(passwordKey);
        settings.sync();
    }
}

void VelmorPasswordStore::noteFallback(const QString &why)
{
    static bool noted = false;
    if (noted)
        return;
    noted = true;
    qInfo().noquote() << QStringLiteral("%1: the group password is kept in %2, readable by this user only.")
                                 .arg(why, QSettings().fileName());
}
