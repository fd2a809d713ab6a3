/*
 * Every operation is pure virtual, so a concrete recorder must supply all of them. The signals are
 * declared only here, so the service can connect to an IAudioRecorder without knowing which
 * implementation is behind it, provided that implementation emits these base-class signals.
 */
#pragma once

#include <QAudioEncoderSettings>
#include <QMediaRecorder>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>

// The audio input the page records from, as the recording service sees it:
// the operations and signals of a Qt audio recorder that the service uses.
// CAudioRecorder reaches the machine's microphone through Qt Multimedia;
// AudioRecorderFactory decides which implementation the service gets.
class IAudioRecorder : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    // These are Qt's two recorder enums: state is what was requested (recording, paused or
    // stopped), and status is the progress toward it.
    virtual QMediaRecorder::State state() const = 0;
    virtual QMediaRecorder::Status status() const = 0;
    // Duration of the current recording in milliseconds, as QMediaRecorder measures it.
    virtual qint64 duration() const = 0;
    virtual qreal volume() const = 0;
    virtual bool isMuted() const = 0;
    virtual bool isAvailable() const = 0;
    virtual QString errorString() const = 0;

    virtual QUrl outputLocation() const = 0;
    // Like QMediaRecorder::setOutputLocation, it returns whether the location was accepted.
    virtual bool setOutputLocation(const QUrl& location) = 0;

    virtual void record() = 0;
    virtual void pause() = 0;
    virtual void stop() = 0;
    virtual void setVolume(qreal volume) = 0;
    virtual void setMuted(bool muted) = 0;

    // Inputs are named by the strings audioInputs() lists; the description is the readable label
    // for such a name.
    virtual QString defaultAudioInput() const = 0;
    virtual QString audioInput() const = 0;
    virtual void setAudioInput(const QString& name) = 0;
    virtual QStringList audioInputs() const = 0;
    virtual QString audioInputDescription(const QString& name) const = 0;

    // Codec and container names are the strings supportedAudioCodecs() and supportedContainers()
    // list; each description is its readable label.
    virtual QAudioEncoderSettings audioSettings() const = 0;
    virtual void setAudioSettings(const QAudioEncoderSettings& settings) = 0;
    virtual QString containerFormat() const = 0;
    virtual void setContainerFormat(const QString& container) = 0;
    virtual QStringList supportedAudioCodecs() const = 0;
    virtual QString audioCodecDescription(const QString& codec) const = 0;
    virtual QStringList supportedContainers() const = 0;
    virtual QString containerDescription(const QString& container) const = 0;

signals:
    void durationChanged(qint64 duration);
    void volumeChanged(qreal volume);
    void mutedChanged(bool muted);
    void stateChanged(QMediaRecorder::State state);
    void statusChanged(QMediaRecorder::Status status);
    void audioInputChanged(const QString& name);
    void availableAudioInputsChanged();
    void availabilityChanged(bool available);
    // Carries only Qt's error code; the text comes from errorString().
    void error(QMediaRecorder::Error error);
};
