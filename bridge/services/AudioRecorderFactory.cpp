/*
 * Holds one process-wide maker, empty at first; create() calls it when one is set, otherwise makes
 * a new CAudioRecorder.
 */
#include "AudioRecorderFactory.h"

#include "CAudioRecorder.h"

namespace {

AudioRecorderFactory::Maker& installedMaker()
{
    static AudioRecorderFactory::Maker maker;
    return maker;
}

} // namespace

IAudioRecorder* AudioRecorderFactory::create(QObject* parent)
{
    const Maker& maker = installedMaker();
    return maker ? maker(parent) : new CAudioRecorder(parent);
}

void AudioRecorderFactory::setMaker(Maker maker)
{
    installedMaker() = std::move(maker);
}
