// Download benchmark: the peak memory of a large download from a server on
// 127.0.0.1, whose network outruns the disk, against the file's size. The
// downloader is measured beside a plain reply whose read buffer has no bound,
// written out the same way, each in a process of its own (their peak
// resident sizes, ru_maxrss, from wait4); the server is a third process that
// makes its bytes as it sends them.
//
//   bench_download [MiB, default 512] [folder for the files, default $TMPDIR]

#include "bridge/services/FileDownloader.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTemporaryDir>
#include <QUrl>

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const qint64 mebibyte = 1 << 20;

bool sendAll(int socket, const char* data, size_t size)
{
    while (size > 0) {
        const ssize_t sent = ::send(socket, data, size, MSG_NOSIGNAL);
        if (sent <= 0)
            return false;
        data += sent;
        size -= size_t(sent);
    }
    return true;
}

// Answers every connection on `listener` with `size` bytes, until killed.
[[noreturn]] void serve(int listener, qint64 size)
{
    static char chunk[256 * 1024];
    for (size_t i = 0; i < sizeof chunk; ++i)
        chunk[i] = char(i * 7);
    for (;;) {
        const int connection = ::accept(listener, nullptr, nullptr);
        if (connection < 0)
            continue;
        // The request's head, up to its empty line.
        QByteArray head;
        char buffer[4096];
        while (!head.contains("\r\n\r\n")) {
            const ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
            if (got <= 0)
                break;
            head.append(buffer, int(got));
        }
        const QByteArray answer = "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(size)
            + "\r\nConnection: close\r\n\r\n";
        bool ok = sendAll(connection, answer.constData(), size_t(answer.size()));
        for (qint64 left = size; ok && left > 0; left -= qint64(sizeof chunk))
            ok = sendAll(connection, chunk, size_t(std::min<qint64>(left, sizeof chunk)));
        ::close(connection);
    }
}

// The downloader of the shell, into a temporary file in `folder`.
int runDownloader(int argc, char** argv, const QUrl& url, const QString& folder)
{
    qputenv("TMPDIR", QFile::encodeName(folder));
    QCoreApplication app(argc, argv);
    FileDownloader downloader;
    int result = 1;
    QObject::connect(&downloader, qOverload<QString>(&IFileDownloader::onFinish), &app,
                     [&](const QString& path) {
                         QFile::remove(path);
                         result = 0;
                         app.quit();
                     });
    QObject::connect(&downloader, &IFileDownloader::onError, &app, [&](QNetworkReply::NetworkError code) {
        std::fprintf(stderr, "download failed: %d\n", int(code));
        app.quit();
    });
    downloader.downloadFile(url, QStringLiteral("bench-download"));
    app.exec();
    return result;
}

// A reply without a bound on its buffer, its data appended to a file as it
// is announced.
int runUnbounded(int argc, char** argv, const QUrl& url, const QString& folder)
{
    QCoreApplication app(argc, argv);
    QFile file(QDir(folder).filePath(QStringLiteral("bench-unbounded")));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return 1;
    QNetworkAccessManager manager;
    QNetworkReply* reply = manager.get(QNetworkRequest(url));
    QObject::connect(reply, &QNetworkReply::readyRead, &app, [&] { file.write(reply->readAll()); });
    QObject::connect(reply, &QNetworkReply::finished, &app, [&] {
        file.write(reply->readAll());
        app.quit();
    });
    app.exec();
    const bool ok = reply->error() == QNetworkReply::NoError;
    file.remove();
    return ok ? 0 : 1;
}

struct Run
{
    bool ok = false;
    double seconds = 0;
    long peakKiB = 0;
};

Run measure(int (*body)(int, char**, const QUrl&, const QString&), int argc, char** argv, const QUrl& url,
            const QString& folder)
{
    QElapsedTimer timer;
    timer.start();
    const pid_t child = ::fork();
    if (child == 0)
        std::_Exit(body(argc, argv, url, folder));
    Run run;
    int status = 0;
    struct rusage usage = {};
    if (child < 0 || ::wait4(child, &status, 0, &usage) != child)
        return run;
    run.seconds = timer.nsecsElapsed() / 1e9;
    run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    run.peakKiB = usage.ru_maxrss;
    return run;
}

} // namespace

int main(int argc, char** argv)
{
    const qint64 size = (argc > 1 ? std::atoll(argv[1]) : 512) * mebibyte;
    QString folder = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QString();
    if (size <= 0)
        return 2;

    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || ::listen(listener, 4) != 0
        || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::perror("listen");
        return 1;
    }
    const pid_t server = ::fork();
    if (server == 0)
        serve(listener, size);
    ::close(listener);
    const QUrl url(QStringLiteral("http://127.0.0.1:%1/file.bin").arg(ntohs(address.sin_port)));

    QTemporaryDir scratch(folder.isEmpty() ? QDir::tempPath() + QStringLiteral("/bench-download-XXXXXX")
                                           : folder + QStringLiteral("/bench-download-XXXXXX"));
    if (!scratch.isValid()) {
        ::kill(server, SIGTERM);
        return 1;
    }

    std::printf("download of %lld MiB from 127.0.0.1 into %s\n", size / mebibyte,
                qPrintable(scratch.path()));
    struct Case
    {
        const char* name;
        int (*body)(int, char**, const QUrl&, const QString&);
    };
    const Case cases[] = {{"downloader (bounded reply)", runDownloader},
                          {"reply without a bound", runUnbounded}};
    int failures = 0;
    for (const Case& c : cases) {
        const Run run = measure(c.body, argc, argv, url, scratch.path());
        if (!run.ok)
            ++failures;
        std::printf("%-28s %s  %6.2f s  %7.1f MiB/s  peak RSS %7.1f MiB = %.3f of the file\n", c.name,
                    run.ok ? "ok    " : "FAILED", run.seconds, size / mebibyte / run.seconds,
                    run.peakKiB / 1024.0, run.peakKiB * 1024.0 / double(size));
    }
    ::kill(server, SIGTERM);
    ::waitpid(server, nullptr, 0);
    return failures == 0 ? 0 : 1;
}
