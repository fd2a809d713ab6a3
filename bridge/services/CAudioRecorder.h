#pragma once

#include "IAudioRecorder.h"

class QAudioRecorder;

// IAudioRecorder on the machine's audio inputs through Qt Multimedia's
// QAudioRecorder, which it owns; the recorder's signals are relayed as they come.
//
// A stop asked for while the recorder is still starting is carried out once
// it has started: stopped in the middle of its start, the back end reports
// itself stopped at once, but a recording started right after then writes
// nothing. Until then the recorder reads as stopped and finishing its file,
// as after any stop.
class CAudioRecorder : public IAudioRecorder
{
    Q_OBJECT
public:
    explicit CAudioRecorder(QObject* parent = nullptr);

    QMediaRecorder::State state() const override;
    QMediaRecorder::Status status() const override;
    qint64 duration() const override;
    qreal volume() const override;
    bool isMuted() const override;
    bool isAvailable() const override;
    QString errorString() const override;

    QUrl outputLocation() const override;
    bool setOutputLocation(const QUrl& location) override;

    void record() override;
    void pause() override;
    void stop() override;
    void setVolume(qreal volume) override;
    void setMuted(bool muted) override;

    QString defaultAudioInput() const override;
    QString audioInput() const override;
    void setAudioInput(const QString& name) override;
    QStringList audioInputs() const override;
    QString audioInputDescription(const QString& name) const override;

    QAudioEncoderSettings audioSettings() const override;
    void setAudioSettings(const QAudioEncoderSettings& settings) override;
    QString containerFormat() const override;
    void setContainerFormat(const QString& container) override;
    QStringList supportedAudioCodecs() const override;
    QString audioCodecDescription(const QString& codec) const override;
    QStringList supportedContainers() const override;
    QString containerDescription(const QString& container) const override;

private:
    void relayStatus(QMediaRecorder::Status status);

    QAudioRecorder* recorder;
    bool stopWhenStarted = false;
};
