// A small lesson page that shows the shell at work: it connects to
// "shellInterface", initialises it, shows the named folders, copies its notes
// out of the archive into the contents folder and lists that folder. Closing
// the window ends the program through the page.
//
// Once everything is on screen the page logs "Sample lesson: ready" on the
// console (scripts/run.sh waits for that line in the shell's log).
(function () {
    "use strict";

    var bridge = null;
    var counter = 0;
    var waiting = {};

    function $(id) { return document.getElementById(id); }

    function call(method, args, onAnswer) {
        var uuid = "sample-" + (++counter);
        waiting[uuid] = onAnswer;
        bridge[method].apply(bridge, [uuid].concat(args));
    }

    function onAnswer(name, data) {
        if (data && data.uuid && waiting[data.uuid]) {
            var handler = waiting[data.uuid];
            delete waiting[data.uuid];
            handler(name, data);
        } else if (name === "onApplicationClose") {
            // The shell asks before it closes: the lesson has nothing to save.
            $("closing").textContent = "Goodbye.";
            bridge.exitApplication("sample-exit", 0);
        }
    }

    function showPaths(data) {
        var rows = [["Home", data.home_path], ["Contents", data.contents_root_path],
                    ["Downloads", data.download_path], ["Documents", data.documents_path]];
        $("paths").innerHTML = "";
        rows.forEach(function (r) {
            var tr = document.createElement("tr");
            [r[0], r[1] || "(none)"].forEach(function (text) {
                var td = document.createElement("td");
                td.textContent = text;
                tr.appendChild(td);
            });
            $("paths").appendChild(tr);
        });
        // Keep a copy of the lesson notes in the contents folder, then list it.
        var copy = { notes: { from: "/wrapper/wrapper/notes.txt", to: "lesson-notes.txt", location: "local", type: "normal" } };
        call("fsItemsCopy", [copy], function () { listContents(data.contents_root_path); });
    }

    // Logs the ready line once the page has been painted with what it shows.
    function reportReady() {
        requestAnimationFrame(function () {
            requestAnimationFrame(function () { console.log("Sample lesson: ready"); });
        });
    }

    function listContents(folder) {
        call("fsItemsList", [{ contents: { path: folder } }], function (name, answer) {
            var ul = $("contents");
            ul.innerHTML = "";
            var entries = (answer.contents && answer.contents.entries) || [];
            if (!entries.length)
                ul.innerHTML = "<li>(empty)</li>";
            entries.forEach(function (e) {
                var li = document.createElement("li");
                li.textContent = e.file_path + (e.isDir ? "/" : " (" + e.size + " bytes)");
                ul.appendChild(li);
            });
            reportReady();
        });
    }

    window.addEventListener("load", function () {
        $("origin").textContent = location.href;
        var xhr = new XMLHttpRequest();
        xhr.open("GET", "notes.txt");
        xhr.onload = function () { $("notes").textContent = xhr.responseText; };
        xhr.onerror = function () { $("notes").textContent = "(notes could not be read)"; };
        xhr.send();

        if (typeof QWebChannel !== "function" || typeof qt === "undefined") {
            $("status").textContent = "No shell here: the page runs in a plain browser.";
            return;
        }
        new QWebChannel(qt.webChannelTransport, function (channel) {
            bridge = channel.objects.shellInterface;
            if (!bridge) {
                $("status").textContent = "The shell publishes no \"shellInterface\".";
                return;
            }
            bridge.invokeJSCall.connect(onAnswer);
            $("status").textContent = "Connected to the shell.";
            call("initialize", [], function (name, data) {
                $("version").textContent = name === "initializeDone"
                    ? "Shell version " + (data.version && data.version.semver)
                    : "The shell could not open its storage (" + name + ").";
            });
            call("fsContentsRootPath", [], function (name, data) { showPaths(data); });
        });
    });
})();
