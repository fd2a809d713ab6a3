// Barcodes read by the camera view's own decoder and sent to the page.
//
// The view is the program's own: qrc:/CameraView.qml from the program's
// resources, with the decoder's QML types registered by the program's own
// function. This machine has no camera, so only the source of the view's
// video output is replaced: a player shows it a picture drawn by the test,
// repeated as video frames by a GStreamer pipeline. From there the frames
// take a camera's road: the GStreamer video sink, the video output and its
// barcode filter, the decoder on its pool thread, CameraManager, the service
// object and its answer to the page.

#include "Code128.h"
#include "app/QmlTypes.h"
#include "bridge/JSInterface.h"
#include "core/CameraManager.h"
#include "core/Singleton.h"
#include "tests/support/PageAnswers.h"

#include <QGuiApplication>
#include <QPainter>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQmlProperty>
#include <QQuickItem>
#include <QQuickView>
#include <QTemporaryDir>
#include <QZXing.h>
#include <QZXingFilter.h>
#include <QtTest>

#include <memory>

namespace {

// A camera picture: a grey background with `symbol` near its lower left
// corner, away from the rows near the middle that a decoder scans when it
// does not try harder, and outside the middle that the view marks. Larger
// than the view, so that the decoder's region must be the frame's own size
// and not the view's.
QImage cameraPicture(const QImage& symbol = QImage())
{
    QImage picture(800, 600, QImage::Format_RGB32);
    picture.fill(QColor(190, 190, 190));
    if (!symbol.isNull()) {
        QPainter painter(&picture);
        painter.drawImage(20, picture.height() - 20 - symbol.height(), symbol);
    }
    return picture;
}

// A QR code both as drawn and mirrored top to bottom, side by side: the
// view's filter turns frames upside down before decoding, and a mirrored QR
// code is not read, so one of the two reaches the decoder the right way up
// whichever way the frames come.
QImage qrCodes(const QString& text)
{
    const QImage code = QZXing::encodeData(text, QZXing::EncoderFormat_QR_CODE, QSize(200, 200),
                                           QZXing::EncodeErrorCorrectionLevel_M, true)
                            .convertToFormat(QImage::Format_RGB32);
    QImage both(2 * code.width() + 40, code.height(), QImage::Format_RGB32);
    both.fill(Qt::white);
    QPainter painter(&both);
    painter.drawImage(0, 0, code);
    painter.drawImage(code.width() + 40, 0, code.mirrored());
    return both;
}

} // namespace

Q_DECLARE_METATYPE(QZXing::DecoderFormat)

class TestBarcode : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir dir;
    std::unique_ptr<QQuickView> window;
    std::unique_ptr<JSInterface> service;
    std::unique_ptr<PageAnswers> answers;
    QObject* player = nullptr;
    QZXingFilter* filter = nullptr;
    // The outcome of each decoding the view's filter finished.
    QList<bool> decodings;
    int pictures = 0;

    // Plays `picture` to the camera view as an endless run of frames.
    void show(const QImage& picture)
    {
        const QString path = dir.filePath(QStringLiteral("picture%1.png").arg(++pictures));
        QVERIFY(picture.save(path));
        // "qtvideosink" stands for the sink that hands frames to the video output.
        const QString pipeline = QStringLiteral("gst-pipeline: filesrc location=\"%1\" ! pngdec ! imagefreeze"
                                                " ! videoconvert ! qtvideosink").arg(path);
        QVERIFY(player->setProperty("source", QUrl(pipeline)));
        QVERIFY(QMetaObject::invokeMethod(player, "play"));
    }

private slots:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        registerDecoderTypes();

        window = std::make_unique<QQuickView>();
        window->engine()->rootContext()->setContextProperty(QStringLiteral("cameraManager"),
                                                            Singleton<CameraManager>::instance());
        window->setSource(QUrl(QStringLiteral("qrc:/barcodetest/BarcodeHost.qml")));
        QStringList errors;
        for (const QQmlError& error : window->errors())
            errors << error.toString();
        QVERIFY2(window->status() == QQuickView::Ready, qPrintable(errors.join('\n')));
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        player = window->rootObject()->property("player").value<QObject*>();
        QVERIFY(player);

        // The page opens the camera: the host builds the program's view,
        // which hands its camera and decoder over.
        service = std::make_unique<JSInterface>(nullptr);
        answers = std::make_unique<PageAnswers>(*service);
        service->initializePlugin(QStringLiteral("c1"), QStringLiteral("Camera"), {});
        QCOMPARE(answers->names, QStringList{"initializePluginDone"});

        QQuickItem* videoOutput = nullptr;
        for (QQuickItem* item : window->rootObject()->findChildren<QQuickItem*>())
            if (item->inherits("QDeclarativeVideoOutput"))
                videoOutput = item;
        QVERIFY(videoOutput);
        QVERIFY(QQmlProperty(videoOutput, QStringLiteral("source")).write(QVariant::fromValue<QObject*>(player)));

        // Counted to know that frames did reach the decoder.
        filter = videoOutput->findChild<QZXingFilter*>();
        QVERIFY(filter);
        connect(filter, &QZXingFilter::decodingFinished, this, [this](bool succeeded) { decodings << succeeded; });
    }

    void init()
    {
        decodings.clear();
        answers->clear();
    }

    // Leaves no decoding running and no frame on its way into the next case.
    void cleanup()
    {
        QMetaObject::invokeMethod(player, "stop");
        QTRY_VERIFY(!filter->isDecoding());
    }

    void cleanupTestCase()
    {
        window.reset();
        answers.reset();
        service.reset();
    }

    void code128ReachesThePage_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QImage>("picture");
        const QString shelf = QStringLiteral("Shelf 12-B/x");
        const QString digits = QStringLiteral("4006381333931");
        QTest::newRow("letters, digits, signs") << shelf << cameraPicture(Code128::draw(shelf, 2, 100));
        QTest::newRow("digits") << digits << cameraPicture(Code128::draw(digits, 2, 100));
        const QString crate = QStringLiteral("Crate 7");
        QTest::newRow("held upright") << crate
                                      << cameraPicture(Code128::draw(crate, 2, 100).transformed(QTransform().rotate(90)));
    }

    void code128ReachesThePage()
    {
        QFETCH(QString, text);
        QFETCH(QImage, picture);
        show(picture);
        QTRY_VERIFY_WITH_TIMEOUT(answers->count("barcodeScanned") > 0, 15000);
        // The filter scans every frame it can, so a code in view may be
        // reported more than once; each report carries the text alone.
        QCOMPARE(answers->count("barcodeScanned"), answers->names.size());
        for (const QVariantMap& map : answers->maps)
            QCOMPARE(map, (QVariantMap{{"tag", text}}));
        // Decoded on a pool thread, reported on the GUI thread.
        for (QThread* thread : answers->emittingThreads())
            QCOMPARE(thread, qApp->thread());
    }

    void othersGiveNothing_data()
    {
        QTest::addColumn<QImage>("picture");
        // A format the picture's code is readable in; none for no code.
        QTest::addColumn<QZXing::DecoderFormat>("readableAs");
        QTest::addColumn<QString>("text");
        QTest::newRow("no code") << cameraPicture() << QZXing::DecoderFormat_None << QString();
        QTest::newRow("QR code") << cameraPicture(qrCodes("Shelf 12-B/x")) << QZXing::DecoderFormat_QR_CODE
                                 << QStringLiteral("Shelf 12-B/x");
    }

    void othersGiveNothing()
    {
        QFETCH(QImage, picture);
        QFETCH(QZXing::DecoderFormat, readableAs);
        QFETCH(QString, text);
        if (readableAs != QZXing::DecoderFormat_None) {
            QZXing reader;
            reader.setDecoder(readableAs);
            reader.setTryHarder(true);
            QCOMPARE(reader.decodeImage(picture), text);
            QCOMPARE(reader.decodeImage(picture.mirrored()), text);
        }

        show(picture);
        // Enough frames went through the view's decoder.
        QTRY_VERIFY_WITH_TIMEOUT(decodings.size() >= 5, 15000);
        QVERIFY(!decodings.contains(true));
        QCOMPARE(answers->names, QStringList());
    }
};

QTEST_MAIN(TestBarcode)
#include "tst_barcode.moc"
