#pragma once

#include "bridge/services/IAudioRecorder.h"

#include <QFile>
#include <QTimer>

// A recorder without a microphone that behaves like the machine's Qt
// Multimedia recorder: it starts and pauses at once, but a stop reads
// "stopped" at once and finishes its file later (status "finalizing" until
// the next turn of the event loop, then "loaded" and only then the state
// change); record() before that resumes the old recording into its old
// file. It "records" by writing a marker into its output file. Like the
// real one it takes any container or input name, listed or not.
class FakeAudioRecorder : public IAudioRecorder
{
    Q_OBJECT
public:
    using IAudioRecorder::IAudioRecorder;

    QMediaRecorder::State m_state = QMediaRecorder::StoppedState;
    QMediaRecorder::Status m_status = QMediaRecorder::LoadedStatus;
    qint64 m_duration = 0;
    qreal m_volume = 1.0;
    bool m_muted = false;
    QUrl m_location;
    QString m_input = QStringLiteral("default:");
    QString m_container = QStringLiteral("audio/x-wav");
    QAudioEncoderSettings m_settings;
    // False: a stop never finishes, as a back end that hangs on its file.
    bool finishesStops = true;
    int recordCalls = 0;
    int setAudioSettingsCalls = 0;
    // Every output location the recorder was given, in order.
    QList<QUrl> locationsGiven;

    QMediaRecorder::State state() const override { return m_state; }
    QMediaRecorder::Status status() const override { return m_status; }
    qint64 duration() const override { return m_duration; }
    qreal volume() const override { return m_volume; }
    bool isMuted() const override { return m_muted; }
    bool isAvailable() const override { return true; }
    QString errorString() const override { return QStringLiteral("fake failure"); }

    QUrl outputLocation() const override { return m_location; }
    bool setOutputLocation(const QUrl& location) override
    {
        locationsGiven << location;
        m_location = location;
        return true;
    }

    void record() override
    {
        ++recordCalls;
        if (finishing) {
            // Not stopped yet: the old recording goes on, without a word.
            finishing = false;
            m_state = QMediaRecorder::RecordingState;
            changeStatus(QMediaRecorder::RecordingStatus);
            return;
        }
        if (m_state == QMediaRecorder::StoppedState && m_location.isLocalFile()) {
            QFile file(m_location.toLocalFile());
            if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
                file.write("recorded");
        }
        changeState(QMediaRecorder::RecordingState);
        changeStatus(QMediaRecorder::RecordingStatus);
    }
    void pause() override
    {
        if (finishing)
            return;
        changeState(QMediaRecorder::PausedState);
        changeStatus(QMediaRecorder::PausedStatus);
    }
    void stop() override
    {
        if (m_state == QMediaRecorder::StoppedState)
            return;
        m_state = QMediaRecorder::StoppedState;
        finishing = true;
        changeStatus(QMediaRecorder::FinalizingStatus);
        const int serial = ++stopSerial;
        QTimer::singleShot(0, this, [this, serial] {
            if (!finishing || serial != stopSerial || !finishesStops)
                return;
            finishing = false;
            changeStatus(QMediaRecorder::LoadedStatus);
            emit stateChanged(QMediaRecorder::StoppedState);
        });
    }
    void setVolume(qreal volume) override
    {
        m_volume = volume;
        emit volumeChanged(volume);
    }
    void setMuted(bool muted) override
    {
        m_muted = muted;
        emit mutedChanged(muted);
    }

    QString defaultAudioInput() const override { return QStringLiteral("default:"); }
    QString audioInput() const override { return m_input; }
    void setAudioInput(const QString& name) override
    {
        m_input = name;
        emit audioInputChanged(name);
    }
    QStringList audioInputs() const override
    {
        return {QStringLiteral("default:"), QStringLiteral("alsa:null")};
    }
    QString audioInputDescription(const QString& name) const override
    {
        return QStringLiteral("input ") + name;
    }

    QAudioEncoderSettings audioSettings() const override { return m_settings; }
    void setAudioSettings(const QAudioEncoderSettings& settings) override
    {
        ++setAudioSettingsCalls;
        m_settings = settings;
    }
    QString containerFormat() const override { return m_container; }
    void setContainerFormat(const QString& container) override { m_container = container; }
    QStringList supportedAudioCodecs() const override
    {
        return {QStringLiteral("audio/x-raw"), QStringLiteral("audio/x-vorbis")};
    }
    QString audioCodecDescription(const QString& codec) const override
    {
        return QStringLiteral("codec ") + codec;
    }
    QStringList supportedContainers() const override
    {
        return {QStringLiteral("audio/x-wav"), QStringLiteral("audio/ogg")};
    }
    QString containerDescription(const QString& container) const override
    {
        return QStringLiteral("container ") + container;
    }

    void changeState(QMediaRecorder::State state)
    {
        if (state == m_state)
            return;
        m_state = state;
        emit stateChanged(state);
    }
    void changeStatus(QMediaRecorder::Status status)
    {
        if (status == m_status)
            return;
        m_status = status;
        emit statusChanged(status);
    }
    // Finishes a stop that has not finished (see finishesStops) without
    // reporting the state change, as a back end that forgets to.
    void finishStopSilently()
    {
        finishing = false;
        changeStatus(QMediaRecorder::LoadedStatus);
    }

private:
    bool finishing = false;
    int stopSerial = 0;
};
