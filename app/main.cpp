#include <QtCore/qcommandlineparser.h>
#include <QtGui/qfont.h>
#include <QtGui/qicon.h>
#include <QtWidgets/qapplication.h>
#include "app/velmor_window.h"
#include "ovix/eventloop.h"

int main(int argc, char **argv)
{
    QApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    QApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);
    QApplication app(argc, argv);
    QApplication::setOrganizationDomain(QStringLiteral("velmor.dastrin.org"));
    QApplication::setOrganizationName(QStringLiteral("Dastrin"));
    QApplication::setApplicationDisplayName(QStringLiteral("Velmor"));
    QApplication::setApplicationName(QStringLiteral("Velmor"));
    QApplication::setApplicationVersion(QStringLiteral("1.0"));
    initVelmorResources();
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/images/velmor.png")));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Keep clipboard synchroized to other PCs."));
    parser.addHelpOption();
    const QCommandLineOption minimized(QStringLiteral("m"), QStringLiteral("minimized after started."));
    parser.addOption(minimized);
    parser.process(app);

    QFont font = QApplication::font();
    font.setFamily(QStringLiteral("微软雅黑"));
    QApplication::setFont(font);
    QApplication::setStyle(QStringLiteral("fusion"));

    VelmorWindow window;
    if (parser.isSet(minimized))
        window.hideToTray();
    else
        window.showAndGetFocus();
    return ovix::startQtLoop();
}
