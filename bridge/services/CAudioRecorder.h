#pragma once

#include "IAudioRecorder.h"

class QAudioRecorder;

// IAudioRecorder on the machine's audio inputs through Qt Multimedia's
// QAudioRecorder, which it owns; the recorder's signals are relayed as they come.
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
    QAudioRecorder* recorder;
};
