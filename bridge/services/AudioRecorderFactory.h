#pragma once

#include <functional>

class IAudioRecorder;
class QObject;

// Makes the audio recorder that the page's "AudioRecorder" plugin gets: a
// CAudioRecorder on the machine's inputs, unless another maker was installed
// (a machine without a microphone installs one of its own).
class AudioRecorderFactory
{
public:
    using Maker = std::function<IAudioRecorder*(QObject* parent)>;

    static IAudioRecorder* create(QObject* parent);
    // An empty maker brings back the Qt Multimedia recorder.
    static void setMaker(Maker maker);
};
