// Audio recording of JSInterface: the page's recordAudio, audioRecordStatus,
// audioRecordSettings, setAudioRecordSettings and setAudioRecordStatus, the
// recorder's events, and the "AudioRecorder" branch of initializePlugin that
// makes the recorder.
//
// As with the media player, the identifier of the recording in progress
// ("uuid") and the state the state handler saw last ("lastState") are
// dynamic properties of the recorder object.
//
// Stopping a recorder may take a while (the back end finishes the file
// first), so a recording asked for while the one before is still being
// finished waits, as the pending recording, until the recorder has reported
// that one's end; only then is its identifier stored and the recorder
// started. Starting the recorder earlier would resume the old recording
// instead of beginning the new file. It waits for stopWaitMs at most.
//
// The recorder's back end opens its file by name, by itself, so it never
// gets the page's name: it records into a file the program made in its own
// folder (RecordingFile), and when the recording ends that file is moved
// over the page's name through the file door before "recordAudioDone" goes
// out. The page is told its own name throughout ("outputLocation"). Should
// the door refuse the name by then, the page gets "recordAudioError"
// instead. The name is also checked when the recording is asked for (and
// again when a waiting recording starts), so that a name that cannot take
// it is an error at once.
//
// The program's end finishes a running recording as a stop does, and waits
// (bounded) for the file to be complete: finishRecording().
//
// Until the page has initialised "AudioRecorder" there is no recorder: every
// method then answers its failure callback ("recordAudioError",
// "audioRecordStatusError", "audioRecordSettingsError",
// "setAudioRecordSettingsError", "setAudioRecordStatusError") and creates
// nothing, so that the plugin's own initialisation still works afterwards.

#include "bridge/JSInterface.h"

#include "bridge/protocol/Constants.h"
#include "bridge/protocol/PageAnswer.h"
#include "bridge/protocol/PageValue.h"
#include "bridge/services/AudioRecorderFactory.h"
#include "bridge/services/IAudioRecorder.h"
#include "core/PathsManager.h"
#include "core/Singleton.h"
#include "zipio/FileDoor.h"

#include <QDebug>
#include <QEventLoop>
#include <QFileInfo>
#include <QTimer>
#include <QUrl>

#include <utility>

using Constants::JSInvoke;
using Constants::ServiceInvoke;

namespace {

const char* const uuidProperty = "uuid";
const char* const lastStateProperty = "lastState";
const char* const noRecorderText = "The AudioRecorder plugin is not initialized.";

using PageAnswer::withUuid;

// How long a recording asked for waits for the recorder to finish the one
// before it.
const int stopWaitMs = 10000;

QVariantMap noRecorder(const QString& uuid)
{
    QVariantMap params = withUuid(uuid);
    params.insert(QStringLiteral("errorString"), QString::fromLatin1(noRecorderText));
    return params;
}

// The quality word of setAudioRecordSettings, without regard to case.
QMultimedia::EncodingQuality encodingQuality(const QString& word)
{
    const QString lower = word.toLower();
    if (lower == QLatin1String("verylow"))
        return QMultimedia::VeryLowQuality;
    if (lower == QLatin1String("low"))
        return QMultimedia::LowQuality;
    if (lower == QLatin1String("normal"))
        return QMultimedia::NormalQuality;
    if (lower == QLatin1String("high"))
        return QMultimedia::HighQuality;
    if (lower == QLatin1String("veryhigh"))
        return QMultimedia::VeryHighQuality;
    qWarning() << "Unhandled encoding quality:" << word;
    return QMultimedia::HighQuality;
}

// True when the page may give the recorder `name`: one the recorder offers,
// or empty, which leaves the choice to the back end. The back end takes any
// name and fails only when it records.
bool isOfferedOrEmpty(const QString& name, const QStringList& offered)
{
    return name.isEmpty() || offered.contains(name);
}

// True when the recorder is done with every recording: stopped, no file
// being finished, and the end of the last recording reported to the page.
bool isIdle(const IAudioRecorder* recorder)
{
    return recorder->state() == QMediaRecorder::StoppedState
           && recorder->status() != QMediaRecorder::FinalizingStatus
           && recorder->property(lastStateProperty).toInt() == QMediaRecorder::StoppedState;
}

// The map of a "recordAudioError".
QVariantMap recordError(const QVariant& uuid, const QString& text, const QUrl& location,
                        QMediaRecorder::Error code = QMediaRecorder::ResourceError)
{
    return QVariantMap{
        {QStringLiteral("uuid"), uuid},
        {QStringLiteral("code"), static_cast<int>(code)},
        {QStringLiteral("errorString"), text},
        {QStringLiteral("outputLocation"), location},
    };
}

// True when starting the stopped recorder again would record over a file
// that an earlier recording left at `location`.
bool wouldOverwrite(const IAudioRecorder* recorder, const QUrl& location)
{
    return recorder->state() == QMediaRecorder::StoppedState && location.isLocalFile()
           && QFileInfo::exists(location.toLocalFile());
}

const QString cannotBeWritten = QStringLiteral("The output location cannot be written.");

// True when a recording can be written at the local path: a file (new or
// not) in a folder that exists and may be written.
bool canRecordInto(const QString& path)
{
    const QFileInfo file(path);
    const QFileInfo folder(file.absolutePath());
    return !file.isDir() && folder.isDir() && folder.isWritable();
}

// A reason of this file's own not to record, which the door has not logged.
FileDoor::Verdict notRecorded(const QString& why)
{
    return FileDoor::Verdict{FileDoor::Refusal::Failed, why};
}

// Whether a recording may go to `location`, checked through the door: a
// device, a FIFO or a socket there or behind a link, or another user's
// entry in a folder others may write in, is refused (and logged by the
// door) and left as it is. A name that cannot take a file at all is
// refused as Refusal::Failed.
FileDoor::Verdict recordingVerdict(const QUrl& location)
{
    if (location.isEmpty() || !location.isLocalFile())
        return notRecorded(QStringLiteral("not a local file"));
    const QString path = location.toLocalFile();
    const FileDoor::Verdict verdict = FileDoor::check(path);
    if (verdict.accepted() && !canRecordInto(path))
        return notRecorded(QStringLiteral("%1 cannot be written").arg(path));
    return verdict;
}

} // namespace

void JSInterface::initializeAudioRecorderPlugin(const QString& uuid, const QVariantMap&)
{
    QVariantMap params = withUuid(uuid);
    if (audioRecorder) {
        params.insert(QStringLiteral("code"), Constants::Code::pluginAlreadyInitialized);
        answer(Constants::name(JSInvoke::initializePluginFail), params);
        return;
    }
    audioRecorder = AudioRecorderFactory::create(this);
    IAudioRecorder* r = audioRecorder;
    pendingRecordingDeadline.setSingleShot(true);
    pendingRecordingDeadline.setInterval(stopWaitMs);
    connect(&pendingRecordingDeadline, &QTimer::timeout, this, &JSInterface::pendingRecordingTimedOut);
    connect(r, &IAudioRecorder::durationChanged, this, &JSInterface::_audioRecorderDurationChanged);
    connect(r, &IAudioRecorder::volumeChanged, this, &JSInterface::_audioRecorderVolumeChanged);
    connect(r, &IAudioRecorder::mutedChanged, this, &JSInterface::_audioRecorderMutedChanged);
    connect(r, &IAudioRecorder::stateChanged, this, &JSInterface::_audioRecorderStateChanged);
    connect(r, &IAudioRecorder::statusChanged, this, &JSInterface::_audioRecorderStatusChanged);
    connect(r, &IAudioRecorder::audioInputChanged, this, &JSInterface::_audioRecorderAudioInputChanged);
    connect(r, &IAudioRecorder::availableAudioInputsChanged,
            this, &JSInterface::_audioRecorderAvailableAudioInputsChanged);
    connect(r, &IAudioRecorder::availabilityChanged, this, &JSInterface::_audioRecorderAvailabilityChanged);
    connect(r, &IAudioRecorder::error, this, &JSInterface::_audioRecorderError);
    answer(Constants::name(JSInvoke::initializePluginDone), params);
}

void JSInterface::recordAudio(QString uuid, QString url)
{
    const QString contents = Singleton<PathsManager>::instance()->get(QStringLiteral("contentsPath"));
    const QUrl resolved = QUrl::fromUserInput(url, contents, QUrl::AssumeLocalFile);
    if (!audioRecorder) {
        answer(Constants::name(JSInvoke::recordAudioError), recordError(uuid, QString::fromLatin1(noRecorderText), resolved));
        return;
    }
    IAudioRecorder* r = audioRecorder;
    // A recording still waiting for its turn is replaced: it never started.
    cancelPendingRecording(QStringLiteral("A later recording was asked for before this one started."));
    // A recording still running ends under its own identifier first.
    r->stop();

    // Nowhere to write: say so at once. The recorder would otherwise report
    // the recording started and may never report the failure, or, without a
    // location, write into a default folder of its own choosing.
    if (refuseRecording(uuid, resolved))
        return;
    if (isIdle(r)) {
        startRecording(uuid, resolved);
        return;
    }

    // The recording before is still being finished: this one starts once
    // the recorder has reported its end (see _audioRecorderStateChanged).
    pendingRecording = PendingRecording{uuid, resolved};
    pendingRecordingDeadline.start();
}

// Answers "recordAudioError" and returns true when the recorder must not
// record into `location`.
bool JSInterface::refuseRecording(const QString& uuid, const QUrl& location)
{
    const FileDoor::Verdict verdict =
        recordingFinished ? notRecorded(QStringLiteral("the program ends")) : recordingVerdict(location);
    if (verdict.accepted())
        return false;
    // What the door refused, it has logged itself.
    if (verdict.refusal == FileDoor::Refusal::Failed)
        qWarning() << "Cannot record into" << location.toString() << uuid << verdict.why;
    const QString text = recordingFinished ? QStringLiteral("The program ends.") : cannotBeWritten;
    answer(Constants::name(JSInvoke::recordAudioError), recordError(uuid, text, location));
    return true;
}

JSInterface::PendingRecording JSInterface::takePendingRecording()
{
    pendingRecordingDeadline.stop();
    return *std::exchange(pendingRecording, std::nullopt);
}

// Answers the recording waiting for its turn, if any, with an error: it
// never started.
void JSInterface::cancelPendingRecording(const QString& why)
{
    if (!pendingRecording)
        return;
    const PendingRecording pending = takePendingRecording();
    answer(Constants::name(JSInvoke::recordAudioError), recordError(pending.uuid, why, pending.location));
}

// Starts the recording waiting for its turn once the recorder is idle.
void JSInterface::startPendingRecording()
{
    if (!pendingRecording || !isIdle(audioRecorder))
        return;
    const PendingRecording pending = takePendingRecording();
    // What is at the name may have changed while it waited.
    if (refuseRecording(pending.uuid, pending.location))
        return;
    startRecording(pending.uuid, pending.location);
}

void JSInterface::startRecording(const QString& uuid, const QUrl& location)
{
    audioRecorder->setProperty(uuidProperty, uuid);
    QString why;
    if (recordInto(location, &why))
        return;
    qWarning() << "Cannot record into" << location.toString() << uuid << why;
    audioRecorder->setProperty(uuidProperty, QVariant());
    answer(Constants::name(JSInvoke::recordAudioError),
           recordError(uuid, QStringLiteral("No file can be made for the recording."), location));
}

bool JSInterface::recordInto(const QUrl& location, QString* why)
{
    // A recording whose end the recorder never reported still goes to its name.
    placeRecording();
    auto file = std::make_unique<RecordingFile>(location.toLocalFile());
    if (!file->make(why))
        return false;
    recordingFile = std::move(file);
    recordingLocation = location;
    audioRecorder->setOutputLocation(QUrl::fromLocalFile(recordingFile->path()));
    audioRecorder->record();
    return true;
}

bool JSInterface::placeRecording()
{
    const std::unique_ptr<RecordingFile> file = std::move(recordingFile);
    FileDoor::Verdict verdict;
    if (!file || file->place(&verdict))
        return true;
    // What the door refused, it has logged itself.
    if (verdict.refusal == FileDoor::Refusal::Failed)
        qWarning() << "Cannot put the recording at" << file->targetPath() << verdict.why;
    return false;
}

// The recorder has not reported the end of the recording before in time.
void JSInterface::pendingRecordingTimedOut()
{
    IAudioRecorder* r = audioRecorder;
    if (r->state() == QMediaRecorder::StoppedState && r->status() != QMediaRecorder::FinalizingStatus
        && !isIdle(r)) {
        // Stopped without a word: end the recording before as it would
        // have been ended, which lets this one start.
        _audioRecorderStateChanged(QMediaRecorder::StoppedState);
    }
    if (isIdle(r)) {
        startPendingRecording();
    } else if (pendingRecording) {
        qWarning() << "The recorder did not finish the recording before" << pendingRecording->uuid;
        cancelPendingRecording(QStringLiteral("The recorder did not finish the recording before this one."));
    }
}

void JSInterface::finishRecording(int timeoutMs)
{
    recordingFinished = true;
    if (!audioRecorder)
        return;
    IAudioRecorder* r = audioRecorder;
    cancelPendingRecording(QStringLiteral("The program ended before this recording started."));
    if (isIdle(r))
        return;
    // The back end finishes the file (its index, its header's sizes) on
    // the event loop, and reports it with a state or status change.
    QEventLoop loop;
    QTimer deadline;
    deadline.setSingleShot(true);
    connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    const auto quitWhenIdle = [&loop, r] {
        if (isIdle(r))
            loop.quit();
    };
    connect(r, &IAudioRecorder::stateChanged, &loop, quitWhenIdle);
    connect(r, &IAudioRecorder::statusChanged, &loop, quitWhenIdle);
    qInfo() << "The program ends: the recording" << r->property(uuidProperty).toString()
            << "is stopped and its file finished";
    r->stop();
    if (isIdle(r))
        return;
    deadline.start(timeoutMs);
    loop.exec();
    if (isIdle(r))
        return;
    qWarning() << "The recorder did not finish its file in time:" << recordingLocation.toString();
    // What it has written goes to the page's name all the same.
    placeRecording();
}

void JSInterface::audioRecordStatus(QString uuid)
{
    if (!audioRecorder) {
        answer(Constants::name(ServiceInvoke::audioRecordStatusError), noRecorder(uuid));
        return;
    }
    const IAudioRecorder* r = audioRecorder;
    answer(Constants::name(JSInvoke::audioRecordStatusDone), QVariantMap{
        {QStringLiteral("uuid"), uuid},
        {QStringLiteral("duration"), r->duration()},
        {QStringLiteral("state"), static_cast<int>(r->state())},
        {QStringLiteral("status"), static_cast<int>(r->status())},
        {QStringLiteral("volume"), r->volume()},
        {QStringLiteral("isMuted"), r->isMuted()},
        {QStringLiteral("outputLocation"), recordingLocation},
    });
}

void JSInterface::audioRecordSettings(QString uuid)
{
    if (!audioRecorder) {
        answer(Constants::name(ServiceInvoke::audioRecordSettingsError), noRecorder(uuid));
        return;
    }
    const IAudioRecorder* r = audioRecorder;
    const QStringList codecs = r->supportedAudioCodecs();
    const QStringList containers = r->supportedContainers();
    const QStringList inputs = r->audioInputs();
    QStringList codecDescriptions;
    for (const QString& codec : codecs)
        codecDescriptions << r->audioCodecDescription(codec);
    QStringList containerDescriptions;
    for (const QString& container : containers)
        containerDescriptions << r->containerDescription(container);
    QStringList inputDescriptions;
    for (const QString& input : inputs)
        inputDescriptions << r->audioInputDescription(input);

    answer(Constants::name(JSInvoke::audioRecordSettingsDone), QVariantMap{
        {QStringLiteral("uuid"), uuid},
        {QStringLiteral("defaultAudioInput"), r->defaultAudioInput()},
        {QStringLiteral("audioInput"), r->audioInput()},
        {QStringLiteral("codec"), r->audioSettings().codec()},
        {QStringLiteral("container"), r->containerFormat()},
        {QStringLiteral("isAvailable"), r->isAvailable()},
        {QStringLiteral("codecs"), codecs},
        {QStringLiteral("codecDescriptions"), codecDescriptions},
        {QStringLiteral("containers"), containers},
        {QStringLiteral("containerDescriptions"), containerDescriptions},
        {QStringLiteral("audioInputs"), inputs},
        {QStringLiteral("audioInputsDescriptions"), inputDescriptions},
    });
}

void JSInterface::setAudioRecordSettings(QString uuid, QVariantMap settings)
{
    if (!audioRecorder) {
        answer(Constants::name(JSInvoke::setAudioRecordSettingsError), noRecorder(uuid));
        return;
    }
    IAudioRecorder* r = audioRecorder;
    const QVariantMap params = withUuid(uuid);
    auto fail = [&] { answer(Constants::name(JSInvoke::setAudioRecordSettingsError), params); };

    // Names are checked against what the recorder offers before they are
    // applied. Settings given while a recording runs or waits for its turn
    // are applied as well; the recorder takes them from its next recording on.
    if (settings.contains(QStringLiteral("container"))) {
        const QString container = settings.value(QStringLiteral("container")).toString();
        if (!isOfferedOrEmpty(container, r->supportedContainers()))
            return fail();
        r->setContainerFormat(container);
        if (r->containerFormat() != container)
            return fail();
    }
    if (settings.contains(QStringLiteral("audioInput"))) {
        const QString input = settings.value(QStringLiteral("audioInput")).toString();
        if (!isOfferedOrEmpty(input, r->audioInputs()))
            return fail();
        r->setAudioInput(input);
        if (r->audioInput() != input)
            return fail();
    }
    if (settings.contains(QStringLiteral("codec"))) {
        const QString codec = settings.value(QStringLiteral("codec")).toString();
        if (!isOfferedOrEmpty(codec, r->supportedAudioCodecs()))
            return fail();
    }

    QAudioEncoderSettings encoder = r->audioSettings();
    if (settings.contains(QStringLiteral("codec")))
        encoder.setCodec(settings.value(QStringLiteral("codec")).toString());
    if (settings.contains(QStringLiteral("quality")))
        encoder.setQuality(encodingQuality(settings.value(QStringLiteral("quality")).toString()));
    if (settings.contains(QStringLiteral("bitRate")))
        encoder.setBitRate(settings.value(QStringLiteral("bitRate")).toInt());
    if (settings.contains(QStringLiteral("channelCount")))
        encoder.setChannelCount(settings.value(QStringLiteral("channelCount")).toInt());
    if (settings.contains(QStringLiteral("sampleRate")))
        encoder.setSampleRate(settings.value(QStringLiteral("sampleRate")).toInt());
    r->setAudioSettings(encoder);
    answer(Constants::name(JSInvoke::setAudioRecordSettingsDone), params);
}

// Applies the page's values in a fixed order, each read back at once; the
// first that does not hold ends the call (those before it stay applied).
void JSInterface::setAudioRecordStatus(QString uuid, QVariantMap status)
{
    const QVariantMap params = withUuid(uuid);
    if (!audioRecorder) {
        answer(Constants::name(JSInvoke::setAudioRecordStatusError), noRecorder(uuid));
        return;
    }
    IAudioRecorder* r = audioRecorder;
    auto fail = [&] { answer(Constants::name(JSInvoke::setAudioRecordStatusError), params); };

    if (status.contains(QStringLiteral("state"))) {
        const int state = status.value(QStringLiteral("state")).toInt();
        if (state == QMediaRecorder::StoppedState) {
            // Stopping also stops a recording that has not started yet.
            cancelPendingRecording(QStringLiteral("The recorder was stopped before this recording started."));
            r->stop();
        } else if (state == QMediaRecorder::RecordingState) {
            // Resuming a paused recording is fine; starting anew into the file
            // of a finished one would wipe it: that takes recordAudio. While
            // the recording before is being finished, starting would resume it.
            // Started anew, it records into a file of its own again.
            QString why;
            if (r->state() == QMediaRecorder::StoppedState && (!isIdle(r) || pendingRecording))
                qWarning() << "Not recording while the recording before is being finished";
            else if (wouldOverwrite(r, recordingLocation))
                qWarning() << "Not recording over" << recordingLocation;
            else if (r->state() != QMediaRecorder::StoppedState)
                r->record();
            // Without a file of ours the recorder would choose one itself,
            // in the working folder, past the door.
            else if (recordingLocation.isEmpty())
                qWarning() << "Not recording: no recording has named its file yet";
            else if (!recordInto(recordingLocation, &why))
                qWarning() << "Cannot record into" << recordingLocation.toString() << why;
        } else if (state == QMediaRecorder::PausedState) {
            r->pause();
        }
        if (static_cast<int>(r->state()) != state)
            return fail();
    }
    if (status.contains(QStringLiteral("volume"))) {
        // A real number: 0.5 is half the volume.
        const std::optional<double> volume = PageValue::realNumber(status.value(QStringLiteral("volume")));
        if (!volume || *volume < 0)
            return fail();
        r->setVolume(*volume);
        if (!qFuzzyCompare(r->volume(), *volume))
            return fail();
    }
    if (status.contains(QStringLiteral("muted"))) {
        const bool muted = status.value(QStringLiteral("muted")).toBool();
        r->setMuted(muted);
        if (r->isMuted() != muted)
            return fail();
    }
    answer(Constants::name(JSInvoke::setAudioRecordStatusDone), params);
}

// ---------------------------------------------------------------- events

void JSInterface::_emitAudioRecordStatusChanged(const QString& name, const QVariant& value)
{
    answer(Constants::name(JSInvoke::audioRecordStatusChanged), QVariantMap{
        {QStringLiteral("uuid"), audioRecorder->property(uuidProperty)},
        {name, value},
    });
}

void JSInterface::_emitAudioRecordSettingsChanged(const QString& name, const QVariant& value)
{
    answer(Constants::name(JSInvoke::audioRecordSettingsChanged), QVariantMap{{name, value}});
}

void JSInterface::_audioRecorderDurationChanged(qint64 duration)
{
    _emitAudioRecordStatusChanged(QStringLiteral("duration"), duration);
}

void JSInterface::_audioRecorderVolumeChanged(qreal volume)
{
    _emitAudioRecordStatusChanged(QStringLiteral("volume"), volume);
}

void JSInterface::_audioRecorderMutedChanged(bool muted)
{
    _emitAudioRecordStatusChanged(QStringLiteral("muted"), muted);
}

void JSInterface::_audioRecorderStatusChanged(QMediaRecorder::Status status)
{
    _emitAudioRecordStatusChanged(QStringLiteral("status"), static_cast<int>(status));
    schedulePendingRecording();
}

void JSInterface::_audioRecorderAudioInputChanged(const QString& input)
{
    _emitAudioRecordSettingsChanged(QStringLiteral("audioInput"), input);
}

void JSInterface::_audioRecorderAvailableAudioInputsChanged()
{
    _emitAudioRecordSettingsChanged(QStringLiteral("audioInputs"), audioRecorder->audioInputs());
}

void JSInterface::_audioRecorderAvailabilityChanged(bool available)
{
    _emitAudioRecordSettingsChanged(QStringLiteral("isAvailable"), available);
}

// One "recordAudioStarted" when a recording leaves the stopped state, one
// "recordAudioDone" when it returns to it, once its file is at the page's
// name (the back end has finished the file by the time it reports the stop).
void JSInterface::_audioRecorderStateChanged(QMediaRecorder::State state)
{
    const int last = audioRecorder->property(lastStateProperty).toInt();
    const QVariant uuid = audioRecorder->property(uuidProperty);
    if (state == QMediaRecorder::RecordingState && last == QMediaRecorder::StoppedState) {
        answer(Constants::name(JSInvoke::recordAudioStarted), QVariantMap{
            {QStringLiteral("uuid"), uuid},
            {QStringLiteral("outputLocation"), recordingLocation},
        });
    }
    _emitAudioRecordStatusChanged(QStringLiteral("state"), static_cast<int>(state));
    if (state == QMediaRecorder::StoppedState && last != QMediaRecorder::StoppedState) {
        if (placeRecording()) {
            answer(Constants::name(JSInvoke::recordAudioDone), QVariantMap{
                {QStringLiteral("uuid"), uuid},
                {QStringLiteral("outputLocation"), recordingLocation},
            });
        } else {
            answer(Constants::name(JSInvoke::recordAudioError), recordError(uuid, cannotBeWritten, recordingLocation));
        }
        audioRecorder->setProperty(uuidProperty, QVariant());
    }
    audioRecorder->setProperty(lastStateProperty, static_cast<int>(state));
    schedulePendingRecording();
}

// The recorder is not started again from inside its own signal: the
// recording waiting for its turn starts on the next turn of the event loop.
void JSInterface::schedulePendingRecording()
{
    if (pendingRecording)
        QMetaObject::invokeMethod(this, [this] { startPendingRecording(); }, Qt::QueuedConnection);
}

void JSInterface::_audioRecorderError(QMediaRecorder::Error error)
{
    qWarning() << error << audioRecorder->errorString() << audioRecorder->property(uuidProperty);
    // What was recorded before the error is kept at the page's name.
    if (recordingFile && !recordingFile->hasContent())
        recordingFile.reset();
    placeRecording();
    answer(Constants::name(JSInvoke::recordAudioError),
           recordError(audioRecorder->property(uuidProperty), audioRecorder->errorString(),
                       recordingLocation, error));
    audioRecorder->setProperty(uuidProperty, QVariant());
    schedulePendingRecording();
}
