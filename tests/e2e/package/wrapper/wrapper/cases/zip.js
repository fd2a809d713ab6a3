// Zip archives: create one with a failing key among good ones, list it, read
// and extract entries, and compress the extracted folder; an entry declared
// too large for the page, from the archive the driver prepared.
(function () {
    "use strict";
    var E = window.E2E;

    E.addCase({ name: "zip-archives", run: function (shell) {
        var dir, archive;
        return shell.call("fsContentsRootPath").then(function (a) {
            dir = E.joinPath(a.data.contents_root_path, "e2e-zip");
            // Creating an archive makes no folders: this one goes into the root.
            archive = E.joinPath(a.data.contents_root_path, "e2e-made.zip");
            return shell.call("zipAddFiles", archive, "CREATE", {
                a: { type: "raw", path: "a.txt", data: "alpha" },
                b: { type: "Raw", path: "b.txt", data: "bad type" },
                c: { path: "sub/c.txt", data: "gamma" }
            });
        }).then(function (a) {
            E.equal(a.name, "zipAddFilesDone", "add callback");
            E.equal([a.data.a.code, a.data.b.code, a.data.c.code], [0, -102, 0], "add codes");
            return shell.call("zipListContents", archive);
        }).then(function (a) {
            E.equal(a.name, "zipListContentsDone", "list callback");
            E.equal(a.data.data.map(function (e) { return [e.zipPath, e.isDir, e.uncompressedSize]; }),
                    [["a.txt", false, 5], ["sub/c.txt", false, 5]], "listed entries");
            return shell.call("zipReadFiles", archive, { one: "a.txt", none: "missing.txt" });
        }).then(function (a) {
            E.equal(a.name, "zipReadFilesDone", "read callback");
            E.equal(a.data.one, { code: 0, data: "alpha" }, "read entry");
            E.equal(a.data.none.code, -1000, "missing entry code");
            return shell.call("zipExtractFiles", archive, {
                x: { source: "sub/c.txt", target: E.joinPath(dir, "out/c.txt") },
                y: { source: "sub/c.txt" }
            });
        }).then(function (a) {
            E.equal(a.name, "zipListContentsDone", "extract callback");
            E.equal(a.data.x, { code: 0, path: E.joinPath(dir, "out/c.txt") }, "extracted entry");
            E.equal(a.data.y, { code: -102 }, "request without target");
            return shell.call("zipCompressDirectory", E.joinPath(dir, "out.zip"), E.joinPath(dir, "out"));
        }).then(function (a) {
            E.equal(a.name, "zipCompressDirectoryDone", "compress callback");
            return shell.call("zipListContents", E.joinPath(dir, "out.zip"));
        }).then(function (a) {
            E.equal(a.data.data.map(function (e) { return e.zipPath; }), ["c.txt"], "compressed folder");
            return shell.call("fsItemsDelete", { dir: dir, archive: archive });
        });
    } });
    // The driver made e2e-zip-edges/bomb.zip: "big.bin" declares 1.5 GB.
    E.addCase({ name: "zip-edges", run: function (shell) {
        var room, archive, target;
        return shell.call("fsContentsRootPath").then(function (a) {
            room = E.joinPath(a.data.contents_root_path, "e2e-zip-edges");
            archive = E.joinPath(room, "bomb.zip");
            target = E.joinPath(room, "out/big.bin");
            return shell.call("zipListContents", archive);
        }).then(function (a) {
            E.equal(a.name, "zipListContentsDone", "list callback");
            E.equal(a.data.data.map(function (e) { return [e.zipPath, e.uncompressedSize]; }),
                    [["big.bin", 1500000000]], "listed entry");
            return shell.call("zipReadFiles", archive, { big: "big.bin" });
        }).then(function (a) {
            E.equal(a.name, "zipReadFilesDone", "read callback");
            E.equal(a.data.big.code, -1000, "read of an entry too large for the page");
            E.check(!a.data.big.data, "data of an entry too large for the page");
            return shell.call("zipExtractFiles", archive, { big: { source: "big.bin", target: target } });
        }).then(function (a) {
            E.equal(a.name, "zipListContentsDone", "extract callback");
            // Extraction streams to disk and may take 1.5 GB; this entry ends
            // long before its declared size, so it is damaged.
            E.equal(a.data.big, { code: -103 }, "extraction of an entry shorter than declared");
            return shell.call("fsItemsInfo", { out: target });
        }).then(function (a) {
            E.equal(a.data.out.exists, false, "nothing extracted");
            return shell.call("fsItemsDelete", { room: room });
        });
    } });
})();
