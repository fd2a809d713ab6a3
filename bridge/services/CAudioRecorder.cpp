/*
 * Wraps a QAudioRecorder that it owns, relays its signals, and holds back a stop that is asked for
 * during the start. One flag, stopWhenStarted, links stop(), relayStatus() and record(). While the
 * flag is set, state() reads stopped and status() reads finalizing. pause() does nothing, and the
 * back end's StartingStatus reports are dropped. A queued call carries out the stop once
 * RecordingStatus arrives. A record() before that clears the flag, so the running recording goes
 * on.
 */
#include "CAudioRecorder.h"

#include <QAudioRecorder>

CAudioRecorder::CAudioRecorder(QObject* parent)
    : IAudioRecorder(parent)
    , recorder(new QAudioRecorder(this))
{
    connect(recorder, &QMediaRecorder::durationChanged, this, &IAudioRecorder::durationChanged);
    connect(recorder, &QMediaRecorder::volumeChanged, this, &IAudioRecorder::volumeChanged);
    connect(recorder, &QMediaRecorder::mutedChanged, this, &IAudioRecorder::mutedChanged);
    connect(recorder, &QMediaRecorder::stateChanged, this, &IAudioRecorder::stateChanged);
    // Status goes through relayStatus rather than straight to the signal, so a pending stop can
    // hide and replace the back end's reports.
    connect(recorder, &QMediaRecorder::statusChanged, this, &CAudioRecorder::relayStatus);
    connect(recorder, &QAudioRecorder::audioInputChanged, this, &IAudioRecorder::audioInputChanged);
    connect(recorder, &QAudioRecorder::availableAudioInputsChanged,
            this, &IAudioRecorder::availableAudioInputsChanged);
    connect(recorder, QOverload<bool>::of(&QMediaRecorder::availabilityChanged),
            this, &IAudioRecorder::availabilityChanged);
    connect(recorder, QOverload<QMediaRecorder::Error>::of(&QMediaRecorder::error),
            this, &IAudioRecorder::error);
}

QMediaRecorder::State CAudioRecorder::state() const
{
    return stopWhenStarted ? QMediaRecorder::StoppedState : recorder->state();
}

QMediaRecorder::Status CAudioRecorder::status() const
{
    return stopWhenStarted ? QMediaRecorder::FinalizingStatus : recorder->status();
}
// These getters read the back end directly; only state() and status() take account of a pending
// stop.
qint64 CAudioRecorder::duration() const { return recorder->duration(); }
qreal CAudioRecorder::volume() const { return recorder->volume(); }
bool CAudioRecorder::isMuted() const { return recorder->isMuted(); }
bool CAudioRecorder::isAvailable() const { return recorder->isAvailable(); }
QString CAudioRecorder::errorString() const { return recorder->errorString(); }

QUrl CAudioRecorder::outputLocation() const { return recorder->outputLocation(); }
bool CAudioRecorder::setOutputLocation(const QUrl& location)
{
    return recorder->setOutputLocation(location);
}

void CAudioRecorder::record()
{
    if (stopWhenStarted) {
        // The recording was never stopped: it goes on.
        stopWhenStarted = false;
        // Sending the back end's real status again undoes the FinalizingStatus that stop()
        // announced.
        emit statusChanged(recorder->status());
        return;
    }
    recorder->record();
}

void CAudioRecorder::pause()
{
    // During a pending stop, pause is ignored and the queued stop still follows.
    if (!stopWhenStarted)
        recorder->pause();
}

void CAudioRecorder::stop()
{
    // A second stop while one is pending adds nothing.
    if (stopWhenStarted)
        return;
    // Only recording state together with StartingStatus is held back; for example, a stop in
    // RecordingStatus or PausedState goes straight to the back end.
    if (recorder->state() == QMediaRecorder::RecordingState
        && recorder->status() == QMediaRecorder::StartingStatus) {
        stopWhenStarted = true;
        // Listeners hear at once that the recorder is finishing, matching what state() and
        // status() now report.
        emit statusChanged(QMediaRecorder::FinalizingStatus);
        return;
    }
    recorder->stop();
}

void CAudioRecorder::relayStatus(QMediaRecorder::Status status)
{
    if (stopWhenStarted) {
        // Further start reports are dropped, so listeners already told it is finishing do not see
        // it starting again.
        if (status == QMediaRecorder::StartingStatus)
            return;
        if (status == QMediaRecorder::RecordingStatus) {
            // Started: now it can be stopped, though not from inside the
            // back end's own signal.
            QMetaObject::invokeMethod(this, [this] {
                // record() may have cleared the flag before this queued call runs; in that case
                // the recording continues.
                if (!stopWhenStarted)
                    return;
                stopWhenStarted = false;
                // The flag is cleared first, so the back end's following status reports pass
                // straight through relayStatus.
                recorder->stop();
            }, Qt::QueuedConnection);
            return;
        }
        // The start failed or ended otherwise: nothing left to stop.
        stopWhenStarted = false;
    }
    // Reached with the flag clear, or after a failed start has cleared it; for example,
    // StoppedStatus is relayed unchanged.
    emit statusChanged(status);
}
void CAudioRecorder::setVolume(qreal volume) { recorder->setVolume(volume); }
void CAudioRecorder::setMuted(bool muted) { recorder->setMuted(muted); }

QString CAudioRecorder::defaultAudioInput() const { return recorder->defaultAudioInput(); }
QString CAudioRecorder::audioInput() const { return recorder->audioInput(); }
void CAudioRecorder::setAudioInput(const QString& name) { recorder->setAudioInput(name); }
QStringList CAudioRecorder::audioInputs() const { return recorder->audioInputs(); }
QString CAudioRecorder::audioInputDescription(const QString& name) const
{
    return recorder->audioInputDescription(name);
}

QAudioEncoderSettings CAudioRecorder::audioSettings() const { return recorder->audioSettings(); }
void CAudioRecorder::setAudioSettings(const QAudioEncoderSettings& settings)
{
    recorder->setAudioSettings(settings);
}
QString CAudioRecorder::containerFormat() const { return recorder->containerFormat(); }
void CAudioRecorder::setContainerFormat(const QString& container)
{
    recorder->setContainerFormat(container);
}
QStringList CAudioRecorder::supportedAudioCodecs() const { return recorder->supportedAudioCodecs(); }
QString CAudioRecorder::audioCodecDescription(const QString& codec) const
{
    return recorder->audioCodecDescription(codec);
}
QStringList CAudioRecorder::supportedContainers() const { return recorder->supportedContainers(); }
QString CAudioRecorder::containerDescription(const QString& container) const
{
    return recorder->containerDescription(container);
}
