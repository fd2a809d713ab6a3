// The bridge and its service object: initialize, the answers the bridge gives
// itself, and the window-close report while the page stays alive.
(function () {
    "use strict";
    var E = window.E2E;

    E.addCase({ name: "initialize", phase: "both", run: function (shell) {
        return shell.call("initialize").then(function (a) {
            E.equal(a.name, "initializeDone", "callback");
            E.equal(a.data.version, { semver: "1.7.5" }, "version");
        });
    } });

    E.addCase({ name: "application-state", run: function (shell) {
        return shell.call("setApplicationState", "active").then(function (a) {
            E.equal(a.name, "setApplicationStateFinish", "callback");
            E.equal(a.data.result, false, "result");
            return shell.call("getApplicationState");
        }).then(function (a) {
            E.equal(a.name, "getApplicationStateFinish", "callback");
            E.check(typeof a.data.state_code === "number", "state_code " + a.data.state_code);
        });
    } });

    // The driver closes the window when it reads the WAIT line; the close is
    // refused, the page hears "onApplicationClose" and keeps answering.
    E.addCase({ name: "close-report", timeoutMs: 150000, run: function (shell) {
        var before = shell.eventCount("onApplicationClose");
        var heard = shell.waitEvent("onApplicationClose", 120000);
        E.log("WAIT close-window");
        return heard.then(function (ev) {
            E.equal(ev.data, {}, "close report map");
            E.equal(shell.eventCount("onApplicationClose"), before + 1, "close reports");
            return shell.call("fsContentsRootPath");
        }).then(function (a) {
            E.equal(a.name, "fsContentsRootPathFinish", "callback after the close");
            E.check(document.visibilityState !== undefined, "page gone");
        });
    } });
})();
