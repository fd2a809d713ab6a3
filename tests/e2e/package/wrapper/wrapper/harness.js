// Test runner of the end-to-end package.
//
// Case files register their cases with E2E.addCase(); once the page has
// loaded, the runner connects to "shellInterface", runs the cases of the
// current phase one after another and reports each one as a console line:
//
//   E2E PHASE <first|second>
//   E2E PLAN <name>,<name>,...
//   E2E CASE <name> PASS
//   E2E CASE <name> FAIL: <reason>
//   E2E WAIT <what>            (the driver must act, e.g. close the window)
//   E2E END failures=<n> exit=<code>
//
// The program runs twice on the same profile. The first run ("first") ends
// with exitApplication(uuid, failures); the second ("second") checks what the
// first one left behind and ends with exit code 3 when everything passed,
// 100 + failures otherwise. A case that does not finish within its time limit
// fails; the runner never waits forever.
(function () {
    "use strict";

    var cases = [];
    var uuidCounter = 0;
    var pending = {};        // uuid -> {resolve, reject, timer, method}
    var eventWaiters = {};   // callback name -> [resolve]
    var eventLog = {};       // callback name -> number of emissions seen

    function log(line) { console.log("E2E " + line); }

    function newUuid() {
        uuidCounter += 1;
        return "e2e-" + uuidCounter + "-" + Math.random().toString(16).slice(2, 10);
    }

    function withTimeout(promise, ms, what) {
        return new Promise(function (resolve, reject) {
            var timer = setTimeout(function () { reject(new Error("timeout: " + what)); }, ms);
            promise.then(function (v) { clearTimeout(timer); resolve(v); },
                         function (e) { clearTimeout(timer); reject(e); });
        });
    }

    // A thin promise layer over "shellInterface": call(method, args...) sends
    // the call with a fresh uuid and resolves with {name, data} of the first
    // answer carrying that uuid.
    function Shell(bridge) {
        this.bridge = bridge;
        bridge.invokeJSCall.connect(function (name, data) {
            eventLog[name] = (eventLog[name] || 0) + 1;
            var uuid = data ? data.uuid : undefined;
            if (uuid !== undefined && pending[uuid]) {
                var p = pending[uuid];
                delete pending[uuid];
                p.resolve({ name: name, data: data });
                return;
            }
            var waiters = eventWaiters[name];
            if (waiters && waiters.length) {
                eventWaiters[name] = [];
                waiters.forEach(function (w) { w({ name: name, data: data }); });
            }
        });
    }
    Shell.prototype.call = function (method) {
        var args = Array.prototype.slice.call(arguments, 1);
        var bridge = this.bridge;
        if (typeof bridge[method] !== "function")
            return Promise.reject(new Error("shellInterface has no method " + method));
        var uuid = newUuid();
        var answer = new Promise(function (resolve) { pending[uuid] = { resolve: resolve }; });
        bridge[method].apply(bridge, [uuid].concat(args));
        return withTimeout(answer, E2E.callTimeoutMs, method + " answer");
    };
    // Sends a call that answers nothing (exitApplication).
    Shell.prototype.send = function (method) {
        var args = Array.prototype.slice.call(arguments, 1);
        this.bridge[method].apply(this.bridge, [newUuid()].concat(args));
    };
    // Resolves with the next emission of a callback that carries no uuid of ours.
    Shell.prototype.waitEvent = function (name, ms) {
        var p = new Promise(function (resolve) {
            (eventWaiters[name] = eventWaiters[name] || []).push(resolve);
        });
        return withTimeout(p, ms || E2E.callTimeoutMs, "event " + name);
    };
    Shell.prototype.eventCount = function (name) { return eventLog[name] || 0; };

    // Small assertion helpers; a failed check throws and fails its case.
    function check(cond, message) { if (!cond) throw new Error(message); }
    // JSON text with the keys of every object sorted, so that maps compare
    // whatever order their keys arrive in.
    function canonical(v) {
        if (Array.isArray(v)) return "[" + v.map(canonical).join(",") + "]";
        if (v && typeof v === "object")
            return "{" + Object.keys(v).sort().map(function (k) {
                return JSON.stringify(k) + ":" + canonical(v[k]);
            }).join(",") + "}";
        return JSON.stringify(v);
    }
    function equal(actual, expected, what) {
        var a = canonical(actual), e = canonical(expected);
        if (a !== e) throw new Error(what + ": got " + a + ", expected " + e);
    }

    function xhr(method, url, responseType) {
        return withTimeout(new Promise(function (resolve) {
            var r = new XMLHttpRequest();
            r.open(method, url, true);
            if (responseType) r.responseType = responseType;
            r.onload = function () { resolve({ ok: true, xhr: r }); };
            r.onerror = function () { resolve({ ok: false, xhr: r }); };
            r.send();
        }), E2E.callTimeoutMs, method + " " + url);
    }

    function joinPath(folder, name) {
        return folder.replace(/\/+$/, "") + "/" + name;
    }

    var phase = "first";
    try {
        phase = window.localStorage.getItem("e2e.firstRunDone") ? "second" : "first";
    } catch (e) { /* storage unusable: the persistence case reports it */ }

    var E2E = window.E2E = {
        callTimeoutMs: 30000,
        caseTimeoutMs: 90000,
        phase: phase,
        check: check,
        equal: equal,
        xhr: xhr,
        joinPath: joinPath,
        log: log,
        // addCase({name, phase: "first"|"second"|"both", run: async function (shell)})
        addCase: function (c) { cases.push(c); }
    };

    function run(shell) {
        var mine = cases.filter(function (c) { return (c.phase || "first") === phase || c.phase === "both"; });
        log("PHASE " + phase);
        log("PLAN " + mine.map(function (c) { return c.name; }).join(","));
        var failures = 0;
        var chain = Promise.resolve();
        mine.forEach(function (c) {
            chain = chain.then(function () {
                return withTimeout(Promise.resolve().then(function () { return c.run(shell); }),
                                   c.timeoutMs || E2E.caseTimeoutMs, "case " + c.name)
                    .then(function () { log("CASE " + c.name + " PASS"); },
                          function (e) {
                              failures += 1;
                              log("CASE " + c.name + " FAIL: " + (e && e.message ? e.message : e));
                          });
            });
        });
        chain.then(function () {
            var code;
            if (phase === "first") {
                try { window.localStorage.setItem("e2e.firstRunDone", "yes"); } catch (e) { /* reported by its case */ }
                code = failures;
            } else {
                code = failures === 0 ? 3 : 100 + failures;
            }
            log("END failures=" + failures + " exit=" + code);
            shell.send("exitApplication", code);
        });
    }

    window.addEventListener("load", function () {
        if (typeof QWebChannel !== "function" || typeof qt === "undefined" || !qt.webChannelTransport) {
            log("CASE web-channel FAIL: no web channel transport on this page");
            log("END failures=1 exit=-1");
            return;   // nothing can end the program: the driver's time limit does
        }
        new QWebChannel(qt.webChannelTransport, function (channel) {
            var bridge = channel.objects.shellInterface;
            if (!bridge) {
                log("CASE web-channel FAIL: \"shellInterface\" is not published");
                log("END failures=1 exit=-1");
                return;
            }
            run(new Shell(bridge));
        });
    });
})();
