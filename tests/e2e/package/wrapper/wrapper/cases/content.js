// Serving the package from the archive: the start URL, XHR of members, names
// that need escaping, a missing member, fetch() and a seekable audio member.
(function () {
    "use strict";
    var E = window.E2E;

    E.addCase({ name: "start-url", phase: "both", run: function () {
        E.equal(location.protocol, "kelzip:", "scheme");
        E.equal(location.pathname, "/wrapper/wrapper/index.html", "path");
        E.equal(location.search, "?backend=desktop&platform=mac", "query");
    } });

    E.addCase({ name: "xhr-text", run: function () {
        return E.xhr("GET", "data/text.txt").then(function (r) {
            E.check(r.ok, "request failed");
            E.equal(r.xhr.status, 200, "status");
            E.equal(r.xhr.responseText, "plain text member\n", "body");
            E.check(/^text\/plain/.test(r.xhr.getResponseHeader("Content-Type") || ""),
                    "content type " + r.xhr.getResponseHeader("Content-Type"));
        });
    } });

    E.addCase({ name: "xhr-json", run: function () {
        return E.xhr("GET", "data/data.json", "json").then(function (r) {
            E.check(r.ok, "request failed");
            E.equal(r.xhr.response, { name: "lesson", items: [1, 2, 3], nested: { ok: true } }, "document");
            E.check(/json/.test(r.xhr.getResponseHeader("Content-Type") || ""),
                    "content type " + r.xhr.getResponseHeader("Content-Type"));
        });
    } });

    E.addCase({ name: "xhr-head", run: function () {
        return E.xhr("HEAD", "data/text.txt").then(function (r) {
            E.check(r.ok, "request failed");
            E.equal(r.xhr.status, 200, "status");
            E.check(/^text\/plain/.test(r.xhr.getResponseHeader("Content-Type") || ""),
                    "content type " + r.xhr.getResponseHeader("Content-Type"));
        });
    } });

    E.addCase({ name: "xhr-missing-member", run: function () {
        return E.xhr("GET", "data/no-such-member.txt").then(function (r) {
            E.check(!r.ok || r.xhr.status >= 400,
                    "a missing member was answered with status " + r.xhr.status + " and body " +
                    JSON.stringify(r.xhr.responseText));
        });
    } });

    E.addCase({ name: "names-with-space-hash-percent", run: function () {
        var members = [
            ["data/name with spaces.txt", "member with spaces\n"],
            ["data/" + encodeURIComponent("hash#name.txt"), "member with hash\n"],
            ["data/" + encodeURIComponent("per%cent.txt"), "member with percent\n"]
        ];
        return Promise.all(members.map(function (m) {
            return E.xhr("GET", m[0]).then(function (r) {
                E.check(r.ok && r.xhr.status === 200, m[0] + ": request failed");
                E.equal(r.xhr.responseText, m[1], m[0]);
            });
        }));
    } });

    // fetch() of a custom scheme: whatever the engine decides, the promise
    // settles, and a fulfilled one carries the member.
    E.addCase({ name: "fetch-member", run: function () {
        if (typeof fetch !== "function") { E.log("INFO fetch absent"); return; }
        return fetch("data/text.txt").then(function (resp) {
            E.equal(resp.status, 200, "status");
            return resp.text().then(function (body) {
                E.equal(body, "plain text member\n", "body");
                E.log("INFO fetch served");
            });
        }, function (e) {
            E.check(e instanceof TypeError, "fetch rejected with " + e);
            E.log("INFO fetch refused by the engine: " + e.message);
        });
    } });

    // The WAV member is two seconds long; it must load its metadata and seek.
    E.addCase({ name: "audio-loads-and-seeks", run: function () {
        return new Promise(function (resolve, reject) {
            var audio = document.createElement("audio");
            audio.preload = "auto";
            var fail = function (why) { audio.removeAttribute("src"); reject(new Error(why)); };
            audio.addEventListener("error", function () {
                fail("media error " + (audio.error ? audio.error.code + " " + audio.error.message : "?"));
            });
            audio.addEventListener("loadedmetadata", function () {
                if (!(Math.abs(audio.duration - 2) < 0.1)) return fail("duration " + audio.duration);
                if (audio.seekable.length < 1 || audio.seekable.end(0) < 1.5)
                    return fail("not seekable: " + audio.seekable.length + " ranges");
                audio.addEventListener("seeked", function () {
                    if (Math.abs(audio.currentTime - 1.5) > 0.1) return fail("position after seek " + audio.currentTime);
                    resolve();
                }, { once: true });
                audio.currentTime = 1.5;
            }, { once: true });
            audio.src = "media/tone.wav";
            document.body.appendChild(audio);
        });
    } });
})();
