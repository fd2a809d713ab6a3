/*
 * Writes a page-load benchmark package under root/wrapper/wrapper: a start page, the bench script,
 * a config.js that holds the counts, the rounds and the unpacked copy's path, and generated
 * scripts, style sheets, PNG images and JSON documents. Each member's content depends only on its
 * index, so every run writes the same bytes. The bench script loads every member with a query
 * unique to the round, alternating between the archive's road and the unpacked copy. After the
 * last round it logs a "BENCH RESULT" line and ends the program through the web channel's
 * exitApplication, with 1 when any member failed.
 */
#include "PageLoadPackage.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

// The flush makes a write still held in the buffer fail here, so a full disk counts as a failed
// write.
bool writeFile(const QString& path, const QByteArray& data)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size() && file.flush();
}

// Text of a plausible size: a few kilobytes per script, like a lesson's code.
QByteArray scriptText(int i)
{
    QByteArray out = "window.benchModules = window.benchModules || {};\n";
    out += "window.benchModules.m" + QByteArray::number(i) + " = (function () {\n  var table = [";
    // Three hundred numbers, each below 100003, give the script a few kilobytes; the separator
    // leaves no comma after the last one.
    for (int k = 0; k < 300; ++k)
        out += QByteArray::number((i * 7919 + k * 104729) % 100003) + (k + 1 < 300 ? "," : "");
    out += "];\n  return function (x) { return table[x % table.length] + " + QByteArray::number(i) + "; };\n})();\n";
    return out;
}

// Thirty rules per sheet. The colour is 0x100000 plus i*97+k, so sheet 0's first rule gets
// "#100000", and the value keeps six hex digits while it stays below 0x1000000.
QByteArray styleText(int i)
{
    QByteArray out;
    for (int k = 0; k < 30; ++k)
        out += ".s" + QByteArray::number(i) + "-" + QByteArray::number(k)
               + " { margin: " + QByteArray::number(k % 7) + "px; color: #" + QByteArray::number(0x100000 + i * 97 + k, 16)
               + "; border: 1px solid #ccc; padding: 2px " + QByteArray::number(k % 5) + "px; }\n";
    return out;
}

// Sixty items per document with ids i*100+k, written compact; document 2's ids run from 200 to
// 259.
QByteArray documentText(int i)
{
    QJsonArray items;
    for (int k = 0; k < 60; ++k)
        items.append(QJsonObject{{"id", i * 100 + k}, {"text", QStringLiteral("item %1 of document %2").arg(k).arg(i)}});
    return QJsonDocument(QJsonObject{{"document", i}, {"items", items}}).toJson(QJsonDocument::Compact);
}

// A 64 by 64 PNG whose colours shift with i.
bool writeImage(const QString& path, int i)
{
    QImage image(64, 64, QImage::Format_RGB32);
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x)
            image.setPixel(x, y, qRgb((x * 4 + i * 13) % 256, (y * 4 + i * 29) % 256, (x * y + i) % 256));
    return image.save(path, "PNG");
}

// qwebchannel.js comes first and config.js before bench.js, since bench.js reads
// window.BENCH_CONFIG at once and needs QWebChannel at its end.
const char* const kIndex = R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>Page load</title>
<script src="qrc:///qtwebchannel/qwebchannel.js"></script>
<script src="config.js"></script>
<script src="bench.js"></script>
</head><body><div id="images"></div></body></html>
)";

// Loads every member with a query unique to the round (no engine cache), waits
// for all of them and records performance.now(), the time since navigation
// began. Then it navigates to the other kind, carrying the results along.
const char* const kBench = R"JS((function () {
  "use strict";
  var c = window.BENCH_CONFIG;
  var q = new URLSearchParams(location.search);
  var round = parseInt(q.get("round") || "0", 10);
  var res = q.get("res") ? JSON.parse(q.get("res")) : { kelzip: [], file: [] };
  var kind = location.protocol === "kelzip:" ? "kelzip" : "file";
  var tag = "?r=" + round;
  var left = c.scripts + c.styles + c.images + c.documents;
  var failed = 0;
  function one(ok) {
    if (!ok) failed += 1;
    if (--left === 0) finish();
  }
  function finish() {
    var ms = performance.now();
    if (failed) {
      console.log("BENCH FAIL " + kind + " round " + round + ": " + failed + " members failed");
      res.failed = (res.failed || 0) + failed;
    }
    if (round >= 2) res[kind].push(Math.round(ms * 10) / 10);   // rounds 0 and 1 warm up
    var next = round + 1;
    if (next >= 2 * (c.rounds + 1)) {
      res.members = c.scripts + c.styles + c.images + c.documents;
      console.log("BENCH RESULT " + JSON.stringify(res));
      new QWebChannel(qt.webChannelTransport, function (channel) {
        channel.objects.shellInterface.exitApplication("bench-end", res.failed ? 1 : 0);
      });
      return;
    }
    var query = "?round=" + next + "&res=" + encodeURIComponent(JSON.stringify(res));
    // Even rounds come from the archive through the start URL's road, odd ones from the copy.
    location.href = (next % 2 === 0 ? "file:///wrapper/wrapper/index.html" : "file://" + c.unpacked + "/wrapper/wrapper/index.html") + query;
  }
  document.addEventListener("DOMContentLoaded", function () {
    var head = document.head, images = document.getElementById("images"), i;
    for (i = 0; i < c.scripts; ++i) {
      var s = document.createElement("script");
      s.async = false;
      s.onload = function () { one(true); }; s.onerror = function () { one(false); };
      s.src = "js/module" + i + ".js" + tag;
      head.appendChild(s);
    }
    for (i = 0; i < c.styles; ++i) {
      var l = document.createElement("link");
      l.rel = "stylesheet";
      l.onload = function () { one(true); }; l.onerror = function () { one(false); };
      l.href = "css/style" + i + ".css" + tag;
      head.appendChild(l);
    }
    for (i = 0; i < c.images; ++i) {
      var im = new Image();
      im.onload = function () { one(true); }; im.onerror = function () { one(false); };
      im.src = "img/picture" + i + ".png" + tag;
      images.appendChild(im);
    }
    for (i = 0; i < c.documents; ++i) {
      (function (x) {
        x.open("GET", "data/document" + i + ".json" + tag);
        x.onload = function () { one(x.status === 200 || x.status === 0); };
        x.onerror = function () { one(false); };
        x.send();
      })(new XMLHttpRequest());
    }
  });
})();
)JS";

} // namespace

// error must point to a string, since both failure paths write it. The method returns false at the
// first folder or member that cannot be made and leaves the ones already written in place.
bool PageLoadPackage::write(const QString& root, const QString& unpackedRoot, const Counts& counts,
                            int rounds, QString* error)
{
    const QString base = root + QStringLiteral("/wrapper/wrapper");
    for (const char* sub : {"js", "css", "img", "data"})
        if (!QDir().mkpath(base + QLatin1Char('/') + QLatin1String(sub))) {
            *error = QStringLiteral("cannot create %1").arg(base);
            return false;
        }
    const QJsonObject config{{"scripts", counts.scripts}, {"styles", counts.styles}, {"images", counts.images},
                             {"documents", counts.documents}, {"rounds", rounds}, {"unpacked", unpackedRoot}};
    bool ok = writeFile(base + "/index.html", kIndex) && writeFile(base + "/bench.js", kBench)
              && writeFile(base + "/config.js", "window.BENCH_CONFIG = "
                                                    + QJsonDocument(config).toJson(QJsonDocument::Compact) + ";\n");
    // Each loop runs only while ok holds, so writing stops at the first failure, and the message
    // below names the base folder.
    for (int i = 0; ok && i < counts.scripts; ++i)
        ok = writeFile(base + QStringLiteral("/js/module%1.js").arg(i), scriptText(i));
    for (int i = 0; ok && i < counts.styles; ++i)
        ok = writeFile(base + QStringLiteral("/css/style%1.css").arg(i), styleText(i));
    for (int i = 0; ok && i < counts.images; ++i)
        ok = writeImage(base + QStringLiteral("/img/picture%1.png").arg(i), i);
    for (int i = 0; ok && i < counts.documents; ++i)
        ok = writeFile(base + QStringLiteral("/data/document%1.json").arg(i), documentText(i));
    if (!ok)
        *error = QStringLiteral("cannot write the package under %1").arg(base);
    return ok;
}
