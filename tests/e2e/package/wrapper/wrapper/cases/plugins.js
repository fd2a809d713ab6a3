// Plugins and the network: initializePlugin from the page, the application
// plugin's start with its version, and the online check.
(function () {
    "use strict";
    var E = window.E2E;

    E.addCase({ name: "plugin-application", run: function (shell) {
        return shell.call("initializePlugin", "Application", {}).then(function (a) {
            E.equal(a.name, "initializePluginDone", "callback");
            E.equal(a.data.version, { semver: "1.7.5" }, "version");
            return shell.call("initializePlugin", "application", {});
        }).then(function (a) {
            E.equal(a.name, "initializePluginFail", "lower-case name");
            E.equal(a.data.code, 607, "code");
            return shell.call("initializePlugin", "Zip", {});
        }).then(function (a) {
            E.equal(a.name, "initializePluginDone", "Zip");
        });
    } });

    E.addCase({ name: "network-status", run: function (shell) {
        return shell.call("initializePlugin", "Network", {}).then(function (a) {
            E.equal(a.name, "initializePluginDone", "Network");
            return shell.call("checkNetworkStatus", "example.invalid");
        }).then(function (a) {
            E.equal(a.name, "networkStatusChange", "callback");
            E.check(a.data.status === "online" || a.data.status === "offline", "status " + a.data.status);
        });
    } });
})();
