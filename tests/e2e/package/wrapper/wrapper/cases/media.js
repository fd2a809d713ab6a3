// Media playback and the recorder as the page meets them: the player's
// status, a file that is not there, the recorder before its plugin and a
// recording into a folder that is not there.
(function () {
    "use strict";
    var E = window.E2E;

    E.addCase({ name: "media-status", run: function (shell) {
        return shell.call("mediaStatus").then(function (a) {
            E.equal(a.name, "mediaStatusDone", "callback");
            E.check(typeof a.data.state === "number", "state " + a.data.state);
            E.check(typeof a.data.volume === "number", "volume " + a.data.volume);
        });
    } });

    E.addCase({ name: "media-missing-file", run: function (shell) {
        return shell.call("playMedia", "no-such-recording.wav").then(function (a) {
            E.equal(a.name, "playMediaError", "callback");
            E.equal(a.data.code, 1, "code");
        });
    } });

    E.addCase({ name: "recorder-before-plugin", run: function (shell) {
        return shell.call("setAudioRecordStatus", { state: 1 }).then(function (a) {
            E.equal(a.name, "setAudioRecordStatusError", "callback");
        });
    } });

    // After the case above: the plugin is made here, once.
    E.addCase({ name: "recorder-missing-folder", run: function (shell) {
        return shell.call("initializePlugin", "AudioRecorder", {}).then(function (a) {
            E.equal(a.name, "initializePluginDone", "plugin");
            return shell.call("recordAudio", "no-such-folder/answer.wav");
        }).then(function (a) {
            E.equal(a.name, "recordAudioError", "callback");
            E.equal(a.data.code, 1, "code");
        });
    } });
})();
