/*
 * Points HOME and the XDG folders into the temporary folder and sets the program's names. Then it
 * registers the URL schemes, shares OpenGL contexts and initialises the web engine, in that order,
 * all before any application object exists.
 */
#include "WebEngineTestEnvironment.h"

#include "app/UrlSchemeRegistration.h"

#include <QCoreApplication>
#include <QFile>
#include <QtWebEngine/QtWebEngine>

WebEngineTestEnvironment::WebEngineTestEnvironment()
{
    qputenv("HOME", QFile::encodeName(home.path()));
    qputenv("XDG_DATA_HOME", QFile::encodeName(home.filePath("data")));
    qputenv("XDG_CACHE_HOME", QFile::encodeName(home.filePath("cache")));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(home.filePath("config")));
    QCoreApplication::setOrganizationName("Kelvaran");
    QCoreApplication::setApplicationName("Parloria");

    registerUrlSchemes();
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QtWebEngine::initialize();
}
