#pragma once

// Data makers and measuring helpers of the libkelpak benchmarks.

#include <QByteArray>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <functional>

namespace kelpakbench {

// Text-like bytes (markup and script words) that compress about as web
// content does.
inline QByteArray textBytes(qint64 size, QRandomGenerator& random)
{
    static const char* words[] = {"lesson ", "answer ", "the ", "quiz ", "<div class=\"page\">", "</div>\n",
                                  "function ", "return ", "{ ", "} ", "var ", "score ", "= ", "; ",
                                  "<span>", "</span>", "question", "correct", "\n  ", "0", "1", "2"};
    QByteArray out;
    out.reserve(int(size) + 32);
    while (out.size() < size) {
        out += words[random.bounded(int(sizeof words / sizeof *words))];
        if (random.bounded(8) == 0)
            out += QByteArray::number(random.bounded(100000));
    }
    out.truncate(int(size));
    return out;
}

inline QByteArray randomBytes(qint64 size, QRandomGenerator& random)
{
    QByteArray out(int(size), Qt::Uninitialized);
    random.fillRange(reinterpret_cast<quint32*>(out.data()), int(size / 4));
    return out;
}

inline bool writeFile(const QString& path, const QByteArray& data)
{
    QFileInfo(path).absoluteDir().mkpath(QStringLiteral("."));
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(data) == data.size();
}

// The best of `rounds` timings of `run`, in seconds.
inline double bestOf(int rounds, const std::function<void()>& run)
{
    double best = 1e100;
    for (int i = 0; i < rounds; ++i) {
        QElapsedTimer timer;
        timer.start();
        run();
        best = qMin(best, timer.nsecsElapsed() / 1e9);
    }
    return best;
}

} // namespace kelpakbench
