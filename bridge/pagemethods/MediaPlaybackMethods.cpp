// Media playback of JSInterface: the page's playMedia, mediaStatus and
// setMediaStatus on the one QMediaPlayer, and the player's events.
//
// The identifier of the playback in progress ("uuid") and the state the
// state handler saw last ("lastState") are kept as dynamic properties of the
// player: a playback is reported started once and done once under the
// identifier of the playMedia call that began it.

#include "bridge/JSInterface.h"

#include "bridge/protocol/Constants.h"
#include "bridge/protocol/PageAnswer.h"
#include "bridge/protocol/PageValue.h"
#include "core/PathsManager.h"
#include "core/Singleton.h"

#include <QDebug>
#include <QFileInfo>
#include <QUrl>

using Constants::JSInvoke;

namespace {

const char* const uuidProperty = "uuid";
const char* const lastStateProperty = "lastState";

// The page's media URL: a complete URL as it is, an absolute path as that
// local file, a relative path as a local file under the contents folder.
QUrl resolveMediaUrl(const QString& url)
{
    const QString contents = Singleton<PathsManager>::instance()->get(QStringLiteral("contentsPath"));
    return QUrl::fromUserInput(url, contents, QUrl::AssumeLocalFile);
}

// The canonical URL of a media content; empty for none.
QUrl mediaUrl(const QMediaContent& media)
{
    return media.request().url();
}

} // namespace

void JSInterface::connectMediaPlayer()
{
    QMediaPlayer* p = mediaPlayer;
    connect(p, &QMediaPlayer::positionChanged, this, &JSInterface::_mediaPlayerPositionChanged);
    connect(p, &QMediaPlayer::durationChanged, this, &JSInterface::_mediaPlayerDurationChanged);
    connect(p, &QMediaPlayer::seekableChanged, this, &JSInterface::_mediaPlayerIsSeekableChanged);
    connect(p, &QMediaPlayer::bufferStatusChanged, this, &JSInterface::_mediaPlayerBufferStatusChanged);
    connect(p, &QMediaPlayer::volumeChanged, this, &JSInterface::_mediaPlayerVolumeChanged);
    connect(p, &QMediaPlayer::mutedChanged, this, &JSInterface::_mediaPlayerMutedChanged);
    connect(p, &QMediaPlayer::stateChanged, this, &JSInterface::_mediaPlayerStateChanged);
    connect(p, &QMediaPlayer::mediaStatusChanged, this, &JSInterface::_mediaPlayerStatusChanged);
    connect(p, &QMediaPlayer::currentMediaChanged, this, &JSInterface::_mediaPlayerCurrentMediaChanged);
    connect(p, &QMediaPlayer::playbackRateChanged, this, &JSInterface::_mediaPlayerPlaybackRateChanged);
    connect(p, &QMediaObject::notifyIntervalChanged, this, &JSInterface::_mediaPlayerNotifyIntervalChanged);
    connect(p, QOverload<QMediaPlayer::Error>::of(&QMediaPlayer::error),
            this, &JSInterface::_mediaPlayerError);
}

void JSInterface::playMedia(QString uuid, QString url)
{
    // A playback still running ends under its own identifier first.
    mediaPlayer->stop();
    mediaPlayer->setProperty(uuidProperty, uuid);

    const QUrl resolved = resolveMediaUrl(url);

    // A local file that is not there never plays: say so at once rather than
    // leave the page to a back end that may report the playback started.
    if (resolved.isEmpty() || (resolved.isLocalFile() && !QFileInfo(resolved.toLocalFile()).isFile())) {
        qWarning() << "Media not found:" << url << mediaPlayer->property(uuidProperty);
        QVariantMap params{
            {QStringLiteral("uuid"), mediaPlayer->property(uuidProperty)},
            {QStringLiteral("code"), static_cast<int>(QMediaPlayer::ResourceError)},
            {QStringLiteral("errorString"), QStringLiteral("Resource not found.")},
            {QStringLiteral("currentMedia"), QUrl()},
            {QStringLiteral("media"), resolved},
        };
        mediaPlayer->setProperty(uuidProperty, QVariant());
        answer(Constants::name(JSInvoke::playMediaError), params);
        return;
    }

    mediaPlayer->setMedia(QMediaContent(resolved));
    mediaPlayer->play();
}

void JSInterface::mediaStatus(QString uuid)
{
    const QMediaPlayer* p = mediaPlayer;
    answer(Constants::name(JSInvoke::mediaStatusDone), QVariantMap{
        {QStringLiteral("uuid"), uuid},
        {QStringLiteral("position"), p->position()},
        {QStringLiteral("duration"), p->duration()},
        {QStringLiteral("bufferStatus"), p->bufferStatus()},
        {QStringLiteral("state"), static_cast<int>(p->state())},
        {QStringLiteral("mediaStatus"), static_cast<int>(p->mediaStatus())},
        {QStringLiteral("volume"), p->volume()},
        {QStringLiteral("isMuted"), p->isMuted()},
        {QStringLiteral("currentMedia"), mediaUrl(p->currentMedia())},
        {QStringLiteral("media"), mediaUrl(p->media())},
        {QStringLiteral("playbackRate"), p->playbackRate()},
        {QStringLiteral("isSeekable"), p->isSeekable()},
        {QStringLiteral("notifyInterval"), p->notifyInterval()},
    });
}

// Applies the page's values in a fixed order, each read back at once; the
// first that does not hold ends the call (those before it stay applied).
void JSInterface::setMediaStatus(QString uuid, QVariantMap status)
{
    QMediaPlayer* p = mediaPlayer;
    const QVariantMap params = PageAnswer::withUuid(uuid);
    auto fail = [&] { answer(Constants::name(JSInvoke::setMediaStatusError), params); };

    if (status.contains(QStringLiteral("state"))) {
        const int state = status.value(QStringLiteral("state")).toInt();
        if (state == QMediaPlayer::StoppedState)
            p->stop();
        else if (state == QMediaPlayer::PlayingState)
            p->play();
        else if (state == QMediaPlayer::PausedState)
            p->pause();
        if (static_cast<int>(p->state()) != state)
            return fail();
    }
    if (status.contains(QStringLiteral("playbackRate"))) {
        // A real number: 0.5 plays at half speed. Whether the player takes
        // a rate (0 or a negative one too) is its read-back's to say; only
        // a value that is no finite number is not handed to it.
        const std::optional<double> rate = PageValue::realNumber(status.value(QStringLiteral("playbackRate")));
        if (!rate)
            return fail();
        p->setPlaybackRate(*rate);
        if (!qFuzzyCompare(p->playbackRate(), *rate))
            return fail();
    }
    if (status.contains(QStringLiteral("volume"))) {
        const int volume = status.value(QStringLiteral("volume")).toInt();
        p->setVolume(volume);
        if (p->volume() != volume)
            return fail();
    }
    if (status.contains(QStringLiteral("muted"))) {
        const bool muted = status.value(QStringLiteral("muted")).toBool();
        p->setMuted(muted);
        if (p->isMuted() != muted)
            return fail();
    }
    if (status.contains(QStringLiteral("position"))) {
        const qint64 position = status.value(QStringLiteral("position")).toLongLong();
        p->setPosition(position);
        if (p->position() != position)
            return fail();
    }
    if (status.contains(QStringLiteral("notifyInterval"))) {
        const int interval = status.value(QStringLiteral("notifyInterval")).toInt();
        p->setNotifyInterval(interval);
        if (p->notifyInterval() != interval)
            return fail();
    }
    answer(Constants::name(JSInvoke::setMediaStatusDone), params);
}

void JSInterface::openVideo(QString uuid, QString)
{
    answer(Constants::name(JSInvoke::openVideoFinish), PageAnswer::withUuid(uuid));
}

// ---------------------------------------------------------------- events

void JSInterface::_emitMediaStatusChanged(const QString& name, const QVariant& value)
{
    answer(Constants::name(JSInvoke::mediaStatusChanged), QVariantMap{
        {QStringLiteral("uuid"), mediaPlayer->property(uuidProperty)},
        {name, value},
    });
}

void JSInterface::_mediaPlayerPositionChanged(qint64 position)
{
    _emitMediaStatusChanged(QStringLiteral("position"), position);
}

void JSInterface::_mediaPlayerDurationChanged(qint64 duration)
{
    _emitMediaStatusChanged(QStringLiteral("duration"), duration);
}

void JSInterface::_mediaPlayerIsSeekableChanged(bool seekable)
{
    _emitMediaStatusChanged(QStringLiteral("isSeekable"), seekable);
}

void JSInterface::_mediaPlayerBufferStatusChanged(int percent)
{
    _emitMediaStatusChanged(QStringLiteral("bufferStatus"), percent);
}

void JSInterface::_mediaPlayerVolumeChanged(double volume)
{
    _emitMediaStatusChanged(QStringLiteral("volume"), volume);
}

void JSInterface::_mediaPlayerMutedChanged(bool muted)
{
    _emitMediaStatusChanged(QStringLiteral("muted"), muted);
}

void JSInterface::_mediaPlayerStatusChanged(QMediaPlayer::MediaStatus status)
{
    _emitMediaStatusChanged(QStringLiteral("status"), static_cast<int>(status));
}

void JSInterface::_mediaPlayerCurrentMediaChanged(const QMediaContent& media)
{
    _emitMediaStatusChanged(QStringLiteral("currentMedia"), mediaUrl(media));
}

void JSInterface::_mediaPlayerPlaybackRateChanged(qreal rate)
{
    _emitMediaStatusChanged(QStringLiteral("playbackRate"), rate);
}

void JSInterface::_mediaPlayerNotifyIntervalChanged(int interval)
{
    _emitMediaStatusChanged(QStringLiteral("notifyInterval"), interval);
}

// One "playMediaStarted" when a playback leaves the stopped state for
// playing, one "playMediaDone" when it returns to stopped (or, for media
// that cannot be played, one "playMediaError" from the error handler).
void JSInterface::_mediaPlayerStateChanged(QMediaPlayer::State state)
{
    const int last = mediaPlayer->property(lastStateProperty).toInt();
    if (state == QMediaPlayer::PlayingState && last == QMediaPlayer::StoppedState) {
        answer(Constants::name(JSInvoke::playMediaStarted), QVariantMap{
            {QStringLiteral("uuid"), mediaPlayer->property(uuidProperty)},
            {QStringLiteral("currentMedia"), mediaUrl(mediaPlayer->currentMedia())},
        });
    }
    _emitMediaStatusChanged(QStringLiteral("state"), static_cast<int>(state));
    // A player that stops because its media cannot be played has not played
    // it to the end: the error report, not "playMediaDone", ends that playback.
    const bool failed = mediaPlayer->mediaStatus() == QMediaPlayer::InvalidMedia;
    if (state == QMediaPlayer::StoppedState && last != QMediaPlayer::StoppedState && !failed) {
        answer(Constants::name(JSInvoke::playMediaDone), QVariantMap{
            {QStringLiteral("uuid"), mediaPlayer->property(uuidProperty)},
            {QStringLiteral("currentMedia"), mediaUrl(mediaPlayer->currentMedia())},
            {QStringLiteral("media"), mediaUrl(mediaPlayer->media())},
        });
        mediaPlayer->setProperty(uuidProperty, QVariant());
    }
    mediaPlayer->setProperty(lastStateProperty, static_cast<int>(state));
}

void JSInterface::_mediaPlayerError(QMediaPlayer::Error error)
{
    qWarning() << error << mediaPlayer->errorString() << mediaPlayer->property(uuidProperty);
    answer(Constants::name(JSInvoke::playMediaError), QVariantMap{
        {QStringLiteral("uuid"), mediaPlayer->property(uuidProperty)},
        {QStringLiteral("code"), static_cast<int>(error)},
        {QStringLiteral("errorString"), mediaPlayer->errorString()},
        {QStringLiteral("currentMedia"), mediaUrl(mediaPlayer->currentMedia())},
        {QStringLiteral("media"), mediaUrl(mediaPlayer->media())},
    });
    mediaPlayer->setProperty(uuidProperty, QVariant());
}
