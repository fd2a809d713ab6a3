/*
 * Keeps a guarded pointer to the view's camera and the caption, and relays the decoder's tagFound
 * signal as barcodeScanned.
 */
#include "CameraManager.h"

#include <QCamera>
#include <QVariant>

CameraManager::CameraManager(QObject* parent)
    : QObject(parent)
{
}

QCamera* CameraManager::camera() const
{
    return m_camera.data();
}

QString CameraManager::text() const
{
    return m_text;
}

void CameraManager::text(const QString& text)
{
    m_text = text;
    emit textChanged(m_text);
}

void CameraManager::initialize(QObject* qmlCamera, QObject* qzxingFilter)
{
    // With no view, no mediaObject property, or an object that is not a QCamera, the stored camera
    // becomes null.
    QObject* mediaObject = qmlCamera ? qmlCamera->property("mediaObject").value<QObject*>() : nullptr;
    m_camera = qobject_cast<QCamera*>(mediaObject);
    if (qzxingFilter)
        connect(qzxingFilter, SIGNAL(tagFound(QString)), this, SIGNAL(barcodeScanned(QString)));
}
