#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

class QCamera;

// Hand-over between the front end's camera view and the service object.
// The service object emits startInitialization(); the front end builds a
// camera view, which calls initialize() with its camera and barcode decoder
// and emits initializationDone(). Scanned barcodes, the back button and the
// caption then travel through this object. GUI thread only.
class CameraManager : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString text READ text WRITE text NOTIFY textChanged)
public:
    explicit CameraManager(QObject* parent = nullptr);

    // The most recently handed-over camera; null before the first camera
    // view or once that camera is gone. Not owned.
    QCamera* camera() const;

    QString text() const;
    // Stores the caption; emits textChanged even when it did not change.
    void text(const QString& text);

public slots:
    // qmlCamera: the view's Camera item; qzxingFilter: its filter's decoder.
    void initialize(QObject* qmlCamera, QObject* qzxingFilter);

signals:
    void barcodeScanned(QString tag);
    void cameraClose();
    void textChanged(QString text);
    void startInitialization();
    void initializationDone();

private:
    QPointer<QCamera> m_camera;
    QString m_text;
};
