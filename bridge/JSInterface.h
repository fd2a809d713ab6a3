#pragma once

#include <QMap>
#include <QMediaContent>
#include <QMediaPlayer>
#include <QMediaRecorder>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QUrl>
#include <QVariantList>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>

#include <QNetworkReply>

#include "bridge/content/MemberCopier.h"
#include "bridge/plugins/CNetwork.h"
#include "bridge/services/Hardware.h"
#include "bridge/services/RecordingFile.h"
#include "bridge/services/Storage.h"
#include "bridge/services/Zip.h"
#include "bridge/services/ZipExtractionThread.h"
#include "core/LazyChild.h"
#include "core/QMLEvent.h"

class ArchiveAccessManager;
class CApplication;
class IAudioRecorder;
class IFileDownloader;
class QFile;
class QIODevice;
class TemporaryCopy;

// The service object behind the page's "shellInterface": implements every
// page method and sends every answer and event through invokeJSCall.
// DesktopBridge forwards the page's calls here and re-emits the answers.
//
// Everything runs on the GUI thread; services that work on other threads hand
// their results over through queued connections before they reach
// invokeJSCall (the bridge receives the map by reference, directly).
//
// The page methods' bodies live in pagemethods/, one file a service:
// FileSystemMethods.cpp (fsItems*, open, copyFile), DeviceMethods.cpp (device
// and application information), PluginMethods.cpp (initializePlugin,
// checkNetworkStatus, ajax), MediaPlaybackMethods.cpp,
// AudioRecordingMethods.cpp, CameraMethods.cpp, DownloadMethods.cpp,
// UnzipMethods.cpp and ZipMethods.cpp. The classes they drive stand alone in
// services/ and plugins/.
class JSInterface : public QObject, public MemberCopier
{
    Q_OBJECT
public:
    // `archiveManager` serves the packaged content; it is not owned and may be
    // null when the archive could not be opened (nothing is then served).
    explicit JSInterface(const ArchiveAccessManager* archiveManager, QObject* parent = nullptr);
    ~JSInterface() override;

    // For the program's end, before the service goes: a running recording is
    // stopped as the page's stop would, and the recorder is given up to
    // `timeoutMs` (the event loop runs meanwhile) to finish its file, so
    // that what was recorded stays playable. No recording starts after it.
    void finishRecording(int timeoutMs);

    // Core
    Q_INVOKABLE void initialize(QString uuid);
    Q_INVOKABLE void finalize(QString uuid);
    Q_INVOKABLE void getApplicationState(QString uuid);
    Q_INVOKABLE void getOpenFileName(QString uuid, QString title, QString dir, QString filter);
    Q_INVOKABLE void getSaveFileName(QString uuid, QString title, QString dir, QString filter);

    // Downloads
    Q_INVOKABLE void downloadFile(QString uuid, QString url, QString relFilePath, QString fileName);
    Q_INVOKABLE void abortDownloadFile(QString uuid);

    // Unzipping
    Q_INVOKABLE void archiveUnzip(QString uuid, QString relFilePath, QString targetPath);
    Q_INVOKABLE void abortArchiveUnzip(QString uuid);

    // File system
    Q_INVOKABLE void fsItemsList(QString uuid, QVariantMap paths);
    Q_INVOKABLE void fsItemsInfo(QString uuid, QVariantMap paths);
    Q_INVOKABLE void fsItemsDelete(QString uuid, QVariantMap paths);
    Q_INVOKABLE void fsItemsCopy(QString uuid, QVariantMap paths);
    Q_INVOKABLE void fsContentsRootPath(QString uuid);

    // Storage
    Q_INVOKABLE void dbSql(QString uuid, QString query, QVariantList data);
    Q_INVOKABLE void dbSqlBatch(QString uuid, QString query, QVariantList data);
    Q_INVOKABLE void dbTransaction(QString uuid);
    Q_INVOKABLE void dbCommit(QString uuid);
    Q_INVOKABLE void dbRollback(QString uuid);
    Q_INVOKABLE void saveDBItem(QString uuid, QString key, QString value);
    Q_INVOKABLE void saveDBItems(QString uuid, QVariantMap items);
    Q_INVOKABLE void loadDBItem(QString uuid, QString key);
    Q_INVOKABLE void loadDBItems(QString uuid, QStringList keys);
    Q_INVOKABLE void removeDBItems(QString uuid, QStringList keys);
    Q_INVOKABLE void getDBKeys(QString uuid, QString pattern);

    // Zip archives
    Q_INVOKABLE void zipAddFiles(QString uuid, QString archivePath, QString mode, QVariantMap files);
    Q_INVOKABLE void zipReadFiles(QString uuid, QString archivePath, QVariantMap filesPaths);
    Q_INVOKABLE void zipCompressDirectory(QString uuid, QString archivePath, QString dirPath);
    Q_INVOKABLE void zipListContents(QString uuid, QString archivePath);
    Q_INVOKABLE void zipExtractFiles(QString uuid, QString archivePath, QVariantMap paths);

    // Devices and application information
    Q_INVOKABLE void getUSBDevices(QString uuid);
    Q_INVOKABLE void getMountedDevices(QString uuid);
    Q_INVOKABLE void applicationInfo(QString uuid);

    // Plugins and network
    Q_INVOKABLE void initializePlugin(QString uuid, QString pluginName, QVariantMap params);
    Q_INVOKABLE void checkNetworkStatus(QString uuid);
    // Not reachable from the page (the bridge has no such method).
    Q_INVOKABLE void ajax(QString uuid, QString url, QVariantMap data);

    // Media playback
    Q_INVOKABLE void playMedia(QString uuid, QString url);
    Q_INVOKABLE void setMediaStatus(QString uuid, QVariantMap status);
    Q_INVOKABLE void mediaStatus(QString uuid);
    Q_INVOKABLE void openVideo(QString uuid, QString url);

    // Audio recording
    Q_INVOKABLE void recordAudio(QString uuid, QString url);
    Q_INVOKABLE void audioRecordSettings(QString uuid);
    Q_INVOKABLE void setAudioRecordSettings(QString uuid, QVariantMap settings);
    Q_INVOKABLE void audioRecordStatus(QString uuid);
    Q_INVOKABLE void setAudioRecordStatus(QString uuid, QVariantMap status);

    // Camera
    Q_INVOKABLE void startCamera(QString uuid);
    Q_INVOKABLE void stopCamera(QString uuid);
    Q_INVOKABLE void setCameraText(QString uuid, QString text);

    // Reports a change of Qt::ApplicationState to the page (no uuid).
    void applicationStateChanged(int state);
    // Reports a released key to the page.
    void keyReleased(int key);
    void emitCloseWrapper();

    // The network and application plugins, for tests.
    CNetwork& networkPlugin() { return network; }
    CApplication& applicationPlugin() { return *application; }

    // A new device open for reading on `path`: an archive member for a path
    // under the wrapper root (never a disk file of that name), otherwise the
    // disk file. Null when it cannot be opened; the caller owns the device.
    QIODevice* open(const QString& path) const;

    // Copies `source` (read through open()) to `target` under the folder that
    // `location` selects ("temporary": the system's temporary folder, for
    // both types; "local": the contents folder), or to the absolute path
    // `target`. Every target is opened through the door (FileDoor): never a
    // device, a FIFO or a folder, and never another user's file, link or
    // folder in a folder that others may write in; new files there are
    // readable by the user alone.
    // Copies of type "temporary" are kept in the copy cache under `key` and
    // answered from it while they exist on disk, unless `force` is set.
    // Returns 0, Code::copyFailed (source or target cannot be opened, read or
    // written) or Code::copyBadArguments; on 0 fills `result` with
    // "filepath", "filename", "filedir" and "size".
    int copyFile(const QString& key, const QString& source, const QString& target,
                 const QString& location, const QString& type, QVariantMap& result, bool force);

    // As copyFile, with the archive member `archivePath` (as the archive names
    // it, without a leading "/") as the source: the kelzip handler copies
    // exactly the member it has found, whatever its URL path looks like. Its
    // self-deleting copies (type exactly "temporary") go to the program's own
    // folder in the temporary folder (CopyFolder) instead.
    int copyArchiveMember(const QString& key, const QString& archivePath, const QString& target,
                          const QString& location, const QString& type, QVariantMap& result,
                          bool force) override;

signals:
    void closeWrapper();
    void invokeJSCall(QString functionName, QVariantMap& params);
    void setWebViewVisibility(bool visible);
    void applicationEvent(QMLEvent event);

private slots:
    void onInvokeJSCall(QString functionName, QVariantMap params);
    void _networkStatusChange(bool isOnline);

    void _fileDownloadStart(qlonglong total);
    void _fileDownloadProgress(qlonglong total, qlonglong progress);
    void _fileDownloadFinish(QByteArray data);
    void _fileDownloadFinish(QString filePath);
    void _fileDownloadError(QNetworkReply::NetworkError code);
    void _fileDownloadAbort();

    void _zipProgress(int total, int progress);
    void _zipError(ZipExtractionThread::ExtractionError code);
    void _zipFinish(QString path);
    void _zipAbort();

    // Media player events
    void _mediaPlayerPositionChanged(qint64 position);
    void _mediaPlayerDurationChanged(qint64 duration);
    void _mediaPlayerIsSeekableChanged(bool seekable);
    void _mediaPlayerBufferStatusChanged(int percent);
    void _mediaPlayerVolumeChanged(double volume);
    void _mediaPlayerMutedChanged(bool muted);
    void _mediaPlayerStateChanged(QMediaPlayer::State state);
    void _mediaPlayerStatusChanged(QMediaPlayer::MediaStatus status);
    void _mediaPlayerCurrentMediaChanged(const QMediaContent& media);
    void _mediaPlayerPlaybackRateChanged(qreal rate);
    void _mediaPlayerNotifyIntervalChanged(int interval);
    void _mediaPlayerError(QMediaPlayer::Error error);
    void _emitMediaStatusChanged(const QString& name, const QVariant& value);

    // Audio recorder events
    void _audioRecorderDurationChanged(qint64 duration);
    void _audioRecorderVolumeChanged(qreal volume);
    void _audioRecorderMutedChanged(bool muted);
    void _audioRecorderStateChanged(QMediaRecorder::State state);
    void _audioRecorderStatusChanged(QMediaRecorder::Status status);
    void _audioRecorderError(QMediaRecorder::Error error);
    void _audioRecorderAudioInputChanged(const QString& input);
    void _audioRecorderAvailableAudioInputsChanged();
    void _audioRecorderAvailabilityChanged(bool available);
    void _emitAudioRecordStatusChanged(const QString& name, const QVariant& value);
    void _emitAudioRecordSettingsChanged(const QString& name, const QVariant& value);

    // Camera events
    void _barcodeScanned(QString tag);
    void _cameraClose();

private:
    using SourceOpener = std::function<QIODevice*()>;

    // Sends one answer to the page.
    void answer(const QString& callback, QVariantMap params);
    // Runs a file dialog between the two visibility signals and answers it.
    void answerFileDialog(const QString& uuid, const QString& path, const QString& finish,
                          const QString& error);
    // `shellCopy`: a copy of the shell's own (copyArchiveMember), not the page's.
    int copyFrom(const QString& key, const SourceOpener& openSource, const QString& target,
                 const QString& location, const QString& type, QVariantMap& result, bool force,
                 bool shellCopy);
    QIODevice* openArchiveMember(const QString& archivePath) const;
    // The "AudioRecorder" and "Camera" branches of initializePlugin; each
    // answers the page itself.
    void initializeAudioRecorderPlugin(const QString& uuid, const QVariantMap& params);
    // The recording asked for while the recorder was still finishing the one
    // before: started once the recorder is idle, or answered with an error.
    void startPendingRecording();
    void schedulePendingRecording();
    void cancelPendingRecording(const QString& why);
    void pendingRecordingTimedOut();
    // Answers "recordAudioError" and returns true when the recorder must not
    // record into `location` (checked through the file door).
    bool refuseRecording(const QString& uuid, const QUrl& location);
    // Starts a recording under `uuid` on the idle recorder, or answers
    // "recordAudioError" when it has no file to record into.
    void startRecording(const QString& uuid, const QUrl& location);
    // Makes the file of a recording for `location` and starts the recorder
    // on it; false, with `why`, when the file cannot be made.
    bool recordInto(const QUrl& location, QString* why);
    // Moves the recording's file over the page's name, when there is one;
    // false (and logged) when it cannot be put there.
    bool placeRecording();
    // Clears the waiting recording, which must be there, and returns it.
    struct PendingRecording;
    PendingRecording takePendingRecording();
    void initializeCameraPlugin(const QString& uuid, const QVariantMap& params);
    // "uuid", "file_name" and "file_path" of the current download.
    QVariantMap downloadParams() const;
    // Fills `params` with the download's finish keys and returns the target
    // file's path (empty without a file name).
    QString prepareDownloadTarget(QVariantMap& params) const;
    // "uuid", "file_path" and "target_path" of the current extraction.
    QVariantMap unzipParams() const;

    // Connects the media player's signals to their handlers (when it is made).
    void connectMediaPlayer();

    // Owned; created without parent.
    IFileDownloader* downloader;
    // A child of this object as well, so that it can be found by type.
    ZipExtractionThread unzipThread;
    Storage storage;
    Zip zip;
    CNetwork network;
    // Copies of a temporary type by key; a self-deleting one goes from disk
    // with its holder (when replaced, or with this object).
    QMap<QString, std::shared_ptr<TemporaryCopy>> copyCache;
    const ArchiveAccessManager* archiveManager;
    // Made on the page's first media call: the media back end is loaded (and
    // on a first launch builds its plugin registry) only when playback is
    // asked for, not before the first page load.
    LazyChild<QMediaPlayer> mediaPlayer;
    IAudioRecorder* audioRecorder = nullptr; // made by the "AudioRecorder" plugin
    struct PendingRecording
    {
        QString uuid;
        QUrl location;
    };
    // The recording waiting for the recorder to finish the one before, and
    // how long it may wait: the timer runs exactly while one waits.
    std::optional<PendingRecording> pendingRecording;
    QTimer pendingRecordingDeadline;
    // Set by finishRecording(): the program ends.
    bool recordingFinished = false;
    // The file the running recording is written into, until it is placed
    // at the page's name; and that name, which the page is told (also after
    // the recording, as the recorder's output location).
    std::unique_ptr<RecordingFile> recordingFile;
    QUrl recordingLocation;
    QStringList pluginNames;
    Hardware hardware;
    QSharedPointer<CApplication> application;
};
