#pragma once

#include <QMetaEnum>
#include <QObject>
#include <QString>

#include "core/UrlSchema.h"

// The vocabulary of the page protocol. Each class holds one enumeration whose
// key names are the protocol words themselves (callback names, map keys,
// plugin names, path keys); Constants::name() gives the word of a value.
// Constants::UrlSchema (the URL scheme names) comes from the shell's UrlSchema.h.
namespace Constants {

// Callback names of the answers and events sent to the page.
class JSInvoke : public QObject
{
    Q_OBJECT
public:
    enum _JSInvoke {
        initializeDone, initializeError, finalizeDone, finalizeError,
        initializePluginDone, initializePluginFail, applicationInfoDone,
        applicationStateChanged, setApplicationStateFinish, getApplicationStateFinish,
        onKeyReleased,
        fileDownloadStart, fileDownloadFinish, fileDownloadProgress, fileDownloadError,
        fileDownloadAbort,
        archiveUnzipFinish, archiveUnzipProgress, archiveUnzipError, archiveUnzipAbort,
        networkStatusChange, ajaxResponse, ajaxError,
        fsItemsListDone, fsItemsInfoFinish, fsItemsDeleteFinish, fsContentsRootPathFinish,
        fsItemsCopyFinish,
        openVideoFinish, playMediaStarted, playMediaDone, playMediaError, mediaStatusChanged,
        mediaStatusDone, setMediaStatusDone, setMediaStatusError,
        audioRecordStatusDone, audioRecordSettingsDone, audioRecordStatusChanged,
        audioRecordSettingsChanged, recordAudioStarted, recordAudioDone, recordAudioError,
        setAudioRecordStatusDone, setAudioRecordStatusError, setAudioRecordSettingsDone,
        setAudioRecordSettingsError,
        getOpenFileNameFinish, getOpenFileNameError, getSaveFileNameFinish, getSaveFileNameError,
        dbTransactionFinish, dbTransactionError, dbCommitFinish, dbCommitError,
        dbRollbackFinish, dbRollbackError, dbSqlDone, dbSqlFail, dbSqlBatchDone, dbSqlBatchFail,
        saveDBItemDone, saveDBItemError, loadDBItemDone, removeDBItemsFinish, removeDBItemsError,
        cameraClose, startCameraFail, startCameraDone, stopCameraFail, stopCameraDone,
        setCameraTextDone, barcodeScanned,
        getUSBDevicesDone, getUSBDevicesFail, getMountedDevicesDone
    };
    Q_ENUM(_JSInvoke)
};

// Callback names that services send beyond the JSInvoke vocabulary: the
// storage batches, the zip archives, the recorder's refusals, the close
// handshake, opening a URL and the application's events.
class ServiceInvoke : public QObject
{
    Q_OBJECT
public:
    enum _ServiceInvoke {
        openUrlPlatformDefFinish, onApplicationClose,
        saveDBItemsDone, saveDBItemsError, loadDBItemsDone, getDBKeysFinish, getDBKeysError,
        zipAddFilesDone, zipAddFilesFail, zipReadFilesDone, zipReadFilesFail,
        zipCompressDirectoryDone, zipCompressDirectoryFail, zipListContentsDone,
        zipListContentsFail,
        audioRecordStatusError, audioRecordSettingsError,
        applicationEvent
    };
    Q_ENUM(_ServiceInvoke)
};

// Map keys and option words of the answers and requests.
class Other : public QObject
{
    Q_OBJECT
public:
    enum _Other {
        Initialize, temporary, local, uuid, abort_uuid, code, version, last_progress_bytes,
        filepath, file_path, file_name, filename, filedir, home_path, homePath,
        downloaded_path, download_path, downloadPath, contents_root_path, contentsPath,
        wrapper_access_path, wrapperAccessPath, documents_path, documentsPath, target_path,
        extracted_path, devices, name, total, progress, status, online, offline, isValid,
        isReady, rootPath, isReadyOnly, displayName, display_name, result, size, exists,
        isDir, isWritable, isReadable, isDeleted, isAvailable, entries, data, raw, path,
        storage, dir_path, state_code, location, type, low, verylow, normal, high, veryhigh,
        add, create, from, to, bytesTotal, bytesAvailable, bytesFree, device, tag,
        errorString, outputLocation, audioInput, audioInputs, state, lastState, isMuted,
        muted, volume, duration, codec, codecs, container, containers, defaultAudioInput,
        codecDescriptions, audioInputsDescriptions, quality, bitRate, channelCount,
        sampleRate, containerDescriptions, media, currentMedia, notifyInterval, playbackRate,
        position, bufferStatus, mediaStatus, isSeekable, key_code, message
    };
    Q_ENUM(_Other)
};

// Keys of HTTP requests and their answers.
class Network : public QObject
{
    Q_OBJECT
public:
    enum _Network { method, type, headers, response };
    Q_ENUM(_Network)
};

// The HTTP methods that request interception handles.
class Methods : public QObject
{
    Q_OBJECT
public:
    enum _Methods { HEAD, GET };
    Q_ENUM(_Methods)
};

// The named path keys of PathsManager.
class PathManager : public QObject
{
    Q_OBJECT
public:
    enum _PathManager {
        homePath, downloadPath, wrapperRootPath, wrapperAccessPath, contentsPath,
        wrapperIndexPath, wrapperArchivePath, configPath, localStorageRootPath,
        localStoragePath, wrapperStartupPath, logsPath, documentsPath
    };
    Q_ENUM(_PathManager)
};

// The plugin names that initializePlugin accepts.
class Plugins : public QObject
{
    Q_OBJECT
public:
    enum _Plugins {
        Storage, Application, Camera, Network, AudioRecorder, FileDownloader, FileSystem,
        Hardware, Zip, Archive
    };
    Q_ENUM(_Plugins)
};

// The system's own failure codes, sent to the page under "code".
namespace Code {
constexpr int downloadRunning = 601;         // "fileDownloadError": a download is already running
constexpr int downloadNotStored = 602;       // "fileDownloadError": the finished download cannot be moved or written to its target
constexpr int unzipRunning = 603;            // "archiveUnzipError": an unzip is already running
// 604 is not used.
constexpr int copyFailed = 605;              // "fsItemsCopyFinish": a copy's source or target cannot be opened, read or written
constexpr int copyBadArguments = 606;        // "fsItemsCopyFinish": empty source or target, unknown location or type
constexpr int unknownPlugin = 607;           // "initializePluginFail": no plugin of that name
constexpr int pluginAlreadyInitialized = 608; // "initializePluginFail": "AudioRecorder" or "Camera" runs already
constexpr int noFileChosen = 609;            // "get{Open,Save}FileNameError": the file dialog returned no file
} // namespace Code

// The protocol word of an enumeration value, e.g. name(Other::uuid) == "uuid".
template <typename Enum>
QString name(Enum value)
{
    return QString::fromLatin1(QMetaEnum::fromType<Enum>().valueToKey(value));
}

// Registers the enumerations whose names are produced at run time.
void registerMetaTypes();

} // namespace Constants
