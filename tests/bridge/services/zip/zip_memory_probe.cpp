// Runs zip tool operations on one entry of an archive, several at once, and
// reports each answer's code and how far the process's peak memory rose
// over the calls. Run as a process of its own by the zip tests, so that the
// peak is that of these calls alone. As in the program, each answer is
// handed to the page through a web channel, on the thread of the tool,
// whose messages are serialised as a page's transport sends them.
//
//   zip_memory_probe read|extract <archive> <entry> <calls> <target folder>
//   zip_memory_probe add <source file> <entry> <calls> <target folder>
//
// "add" creates the archives out<i>.zip in the target folder, each with the
// source file as its entry.
//
// Prints "codes <c1>,<c2>,...", "peak-growth-kib <n>" and "sent-kib <n>",
// what the channel sent to the page.

#include "bridge/services/Zip.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>
#include <QWebChannel>
#include <QWebChannelAbstractTransport>

#include <cstdio>

namespace {

// A field of /proc/self/status in KiB ("VmHWM", "VmRSS"); -1 when unknown.
qint64 statusKib(const char* field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray prefix = QByteArray(field) + ':';
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith(prefix))
            return line.mid(prefix.size()).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

// The page's end of the web channel: every message is turned into the
// text that goes to the page, and dropped.
class PageTransport : public QWebChannelAbstractTransport
{
public:
    void sendMessage(const QJsonObject& message) override
    {
        sentBytes += QJsonDocument(message).toJson(QJsonDocument::Compact).size();
    }
    qint64 sentBytes = 0;
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 6) {
        std::fprintf(stderr, "usage: zip_memory_probe read|extract|add archive entry calls target\n");
        return 2;
    }
    const bool extract = args.at(1) == QLatin1String("extract");
    const bool add = args.at(1) == QLatin1String("add");
    const QString archive = args.at(2);
    const QString entry = args.at(3);
    const int calls = args.at(4).toInt();
    const QString target = args.at(5);

    QList<int> codes;
    {
        Zip zip;
        QWebChannel channel;
        PageTransport page;
        channel.registerObject(QStringLiteral("shellInterface"), &zip);
        channel.connectTo(&page);
        // What the page says first: it takes the published objects, and
        // listens to the answers.
        const int answers = zip.metaObject()->indexOfSignal("invokeJSCall(QString,QVariantMap)");
        emit page.messageReceived(QJsonObject{{QStringLiteral("type"), 3}, {QStringLiteral("id"), 0}}, &page);
        emit page.messageReceived(QJsonObject{{QStringLiteral("type"), 7},
                                              {QStringLiteral("object"), QStringLiteral("shellInterface")},
                                              {QStringLiteral("signal"), answers}},
                                  &page);
        QEventLoop loop;
        QObject::connect(&zip, &Zip::invokeJSCall, &loop,
                         [&](const QString&, const QVariantMap& answer) {
                             codes << answer.value(QStringLiteral("k")).toMap()
                                          .value(QStringLiteral("code"), 1).toInt();
                             if (codes.size() == calls)
                                 loop.quit();
                         });
        QTimer::singleShot(240000, &loop, &QEventLoop::quit);

        const qint64 peakBefore = statusKib("VmHWM");
        for (int i = 0; i < calls; ++i) {
            const QString uuid = QString::number(i);
            if (add) {
                const QVariantMap request{{QStringLiteral("type"), QStringLiteral("path")},
                                          {QStringLiteral("path"), entry},
                                          {QStringLiteral("data"), archive}};
                zip.addFiles(uuid, target + QStringLiteral("/out%1.zip").arg(i), QStringLiteral("create"),
                             QVariantMap{{QStringLiteral("k"), request}});
            } else if (extract) {
                const QVariantMap request{{QStringLiteral("source"), entry},
                                          {QStringLiteral("target"),
                                           target + QStringLiteral("/out%1.bin").arg(i)}};
                zip.extractFiles(uuid, archive, QVariantMap{{QStringLiteral("k"), request}});
            } else {
                zip.readFiles(uuid, archive, QVariantMap{{QStringLiteral("k"), entry}});
            }
        }
        loop.exec();
        const qint64 peakAfter = statusKib("VmHWM");
        if (codes.size() != calls)
            return 3;
        QStringList text;
        for (int code : codes)
            text << QString::number(code);
        std::printf("codes %s\n", qPrintable(text.join(QLatin1Char(','))));
        std::printf("peak-growth-kib %lld\n",
                    peakBefore < 0 || peakAfter < 0 ? -1LL : (long long)(peakAfter - peakBefore));
        std::printf("sent-kib %lld\n", (long long)(page.sentBytes / 1024));
    }
    return 0;
}
