// The page's own storage (localStorage, IndexedDB) lives in the profile's
// storage folder and is still there in the second run.
(function () {
    "use strict";
    var E = window.E2E;
    var TOKEN = "kept across runs";

    function openDb() {
        return new Promise(function (resolve, reject) {
            var r = indexedDB.open("e2e", 1);
            r.onupgradeneeded = function () { r.result.createObjectStore("values"); };
            r.onsuccess = function () { resolve(r.result); };
            r.onerror = function () { reject(r.error); };
        });
    }
    function idb(mode, work) {
        return openDb().then(function (db) {
            return new Promise(function (resolve, reject) {
                var t = db.transaction("values", mode);
                var result = work(t.objectStore("values"));
                t.oncomplete = function () { db.close(); resolve(result.result); };
                t.onerror = function () { db.close(); reject(t.error); };
            });
        });
    }

    E.addCase({ name: "local-storage-write", run: function () {
        localStorage.setItem("e2e.token", TOKEN);
        E.equal(localStorage.getItem("e2e.token"), TOKEN, "read back");
    } });
    E.addCase({ name: "local-storage-kept", phase: "second", run: function () {
        E.equal(localStorage.getItem("e2e.token"), TOKEN, "value from the first run");
    } });

    E.addCase({ name: "indexeddb-write", run: function () {
        return idb("readwrite", function (s) { return s.put(TOKEN, "token"); });
    } });
    E.addCase({ name: "indexeddb-kept", phase: "second", run: function () {
        return idb("readonly", function (s) { return s.get("token"); }).then(function (v) {
            E.equal(v, TOKEN, "value from the first run");
        });
    } });
})();
