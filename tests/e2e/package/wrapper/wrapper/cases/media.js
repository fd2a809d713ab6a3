// Media playback and the recorder as the page meets them: the player's
// status and a fractional playback rate, a file that is not there, the
// recorder before its plugin, a recording into a folder that is not there,
// recordings that follow one another at once, and the recorder's settings.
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

    E.addCase({ name: "media-playback-rate", run: function (shell) {
        return shell.call("setMediaStatus", { playbackRate: 0.5 }).then(function (a) {
            E.equal(a.name, "setMediaStatusDone", "callback");
            return shell.call("mediaStatus");
        }).then(function (a) {
            E.equal(a.data.playbackRate, 0.5, "rate read back");
            return shell.call("setMediaStatus", { playbackRate: "fast" });
        }).then(function (a) {
            E.equal(a.name, "setMediaStatusError", "a rate that is no number");
            return shell.call("setMediaStatus", { playbackRate: 0 });
        }).then(function (a) {
            E.equal(a.name, "setMediaStatusDone", "rate 0, as the player reads it back");
            return shell.call("setMediaStatus", { playbackRate: -1 });
        }).then(function (a) {
            E.equal(a.name, "setMediaStatusDone", "rate -1, as the player reads it back");
            return shell.call("mediaStatus");
        }).then(function (a) {
            E.equal(a.data.playbackRate, -1, "negative rate read back");
            return shell.call("setMediaStatus", { playbackRate: 1 });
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

    // Every recorder event the page receives while a case runs.
    function recorderLog(shell) {
        var events = [];
        var listener = function (name, data) {
            if (/^recordAudio/.test(name) || name === "audioRecordStatusChanged")
                events.push({ name: name, data: data || {} });
        };
        shell.bridge.invokeJSCall.connect(listener);
        return {
            count: function (name, uuid) {
                return events.filter(function (e) { return e.name === name && e.data.uuid === uuid; }).length;
            },
            errors: function () {
                return events.filter(function (e) { return e.name === "recordAudioError"; }).length;
            },
            // True once the recording under uuid has recorded something.
            recording: function (uuid) {
                return events.some(function (e) {
                    return e.name === "audioRecordStatusChanged" && e.data.uuid === uuid && e.data.duration > 0;
                });
            },
            stop: function () { shell.bridge.invokeJSCall.disconnect(listener); }
        };
    }

    function until(test, what) {
        return new Promise(function (resolve, reject) {
            var started = Date.now();
            (function check() {
                if (test()) return resolve();
                if (Date.now() - started > E.callTimeoutMs) return reject(new Error("timeout: " + what));
                setTimeout(check, 50);
            })();
        });
    }

    // The recordings' files are there and hold something; then they go.
    function checkFiles(shell, names) {
        var root, paths = {};
        return shell.call("fsContentsRootPath").then(function (a) {
            root = a.data.contents_root_path;
            names.forEach(function (n) { paths[n] = E.joinPath(root, n); });
            return shell.call("fsItemsInfo", paths);
        }).then(function (a) {
            names.forEach(function (n) {
                E.check(a.data[n] && a.data[n].exists && a.data[n].size > 0, n + " was not written");
            });
            return shell.call("fsItemsDelete", paths);
        });
    }

    function withLog(shell, body) {
        var log = recorderLog(shell);
        return body(log).then(function (v) { log.stop(); return v; },
                              function (e) { log.stop(); throw e; });
    }

    // Start, start again, stop: two files, each recording ended once under
    // its own identifier.
    E.addCase({ name: "recorder-record-again", run: function (shell) {
        return withLog(shell, function (log) {
            var one, two;
            return shell.call("recordAudio", "e2e-take-one.wav").then(function (a) {
                E.equal(a.name, "recordAudioStarted", "first start");
                one = a.data.uuid;
                return until(function () { return log.recording(one); }, "first recording");
            }).then(function () {
                return shell.call("recordAudio", "e2e-take-two.wav");
            }).then(function (a) {
                E.equal(a.name, "recordAudioStarted", "second start");
                two = a.data.uuid;
                return until(function () { return log.recording(two); }, "second recording");
            }).then(function () {
                return shell.call("setAudioRecordStatus", { state: 0 });
            }).then(function (a) {
                E.equal(a.name, "setAudioRecordStatusDone", "stop");
                return until(function () { return log.count("recordAudioDone", two) === 1; }, "second done");
            }).then(function () {
                E.equal([log.count("recordAudioDone", one), log.count("recordAudioDone", two), log.errors()],
                        [1, 1, 0], "ends of the first and the second, errors");
                return checkFiles(shell, ["e2e-take-one.wav", "e2e-take-two.wav"]);
            });
        });
    } });

    // A stop and a new recording sent together: the stopped recording ends
    // under its identifier, then the new one records into its own file.
    E.addCase({ name: "recorder-stop-and-record", run: function (shell) {
        return withLog(shell, function (log) {
            var three, four;
            return shell.call("recordAudio", "e2e-take-three.wav").then(function (a) {
                E.equal(a.name, "recordAudioStarted", "first start");
                three = a.data.uuid;
                return until(function () { return log.recording(three); }, "first recording");
            }).then(function () {
                return Promise.all([shell.call("setAudioRecordStatus", { state: 0 }),
                                    shell.call("recordAudio", "e2e-take-four.wav")]);
            }).then(function (answers) {
                E.equal(answers[0].name, "setAudioRecordStatusDone", "stop");
                E.equal(answers[1].name, "recordAudioStarted", "second start");
                four = answers[1].data.uuid;
                return until(function () { return log.recording(four); }, "second recording");
            }).then(function () {
                return shell.call("setAudioRecordStatus", { state: 0 });
            }).then(function () {
                return until(function () { return log.count("recordAudioDone", four) === 1; }, "second done");
            }).then(function () {
                E.equal([log.count("recordAudioDone", three), log.count("recordAudioDone", four), log.errors()],
                        [1, 1, 0], "ends of the first and the second, errors");
                return checkFiles(shell, ["e2e-take-three.wav", "e2e-take-four.wav"]);
            });
        });
    } });

    // Names the recorder does not offer are refused; an empty input is the
    // recorder's default; the volume is a real number. Settings given during
    // a recording are taken, and the recording goes on to its end.
    E.addCase({ name: "recorder-settings", run: function (shell) {
        var before;
        return shell.call("audioRecordSettings").then(function (a) {
            before = a.data;
            return shell.call("setAudioRecordSettings", { container: "bogus/x" });
        }).then(function (a) {
            E.equal(a.name, "setAudioRecordSettingsError", "unknown container");
            return shell.call("setAudioRecordSettings", { audioInput: "no-such-input" });
        }).then(function (a) {
            E.equal(a.name, "setAudioRecordSettingsError", "unknown input");
            return shell.call("setAudioRecordSettings", { audioInput: "" });
        }).then(function (a) {
            E.equal(a.name, "setAudioRecordSettingsDone", "empty input");
            return shell.call("audioRecordSettings");
        }).then(function (a) {
            E.equal(a.data.audioInput, "", "empty input read back");
            return shell.call("setAudioRecordStatus", { volume: 0.5 });
        }).then(function (a) {
            E.equal(a.name, "setAudioRecordStatusDone", "volume 0.5");
            return shell.call("audioRecordStatus");
        }).then(function (a) {
            E.equal(a.data.volume, 0.5, "volume read back");
            return shell.call("setAudioRecordStatus", { volume: 1 });
        }).then(function () {
            return withLog(shell, function (log) {
                var five;
                return shell.call("recordAudio", "e2e-take-five.wav").then(function (a) {
                    E.equal(a.name, "recordAudioStarted", "start");
                    five = a.data.uuid;
                    return until(function () { return log.recording(five); }, "recording");
                }).then(function () {
                    return shell.call("setAudioRecordSettings", { container: "audio/x-wav", codec: "audio/x-raw",
                                                                  audioInput: before.defaultAudioInput });
                }).then(function (a) {
                    E.equal(a.name, "setAudioRecordSettingsDone", "settings during a recording");
                    return shell.call("audioRecordSettings");
                }).then(function (a) {
                    E.equal([a.data.container, a.data.codec, a.data.audioInput],
                            ["audio/x-wav", "audio/x-raw", before.defaultAudioInput], "settings read back");
                    return shell.call("setAudioRecordStatus", { state: 0 });
                }).then(function () {
                    return until(function () { return log.count("recordAudioDone", five) === 1; }, "done");
                }).then(function () {
                    E.equal(log.errors(), 0, "errors");
                    return checkFiles(shell, ["e2e-take-five.wav"]);
                });
            });
        }).then(function () {
            return shell.call("setAudioRecordSettings", { container: before.container, codec: before.codec,
                                                          audioInput: before.audioInput });
        });
    } });
})();
