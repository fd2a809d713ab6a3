// File-system services: a batch of list, info, copy and delete with one
// failing key among good ones; copies from sources that are no files and
// deletions of links, on what the driver prepared in "e2e-edges".
(function () {
    "use strict";
    var E = window.E2E;

    E.addCase({ name: "fs-contents-root", run: function (shell) {
        return shell.call("fsContentsRootPath").then(function (a) {
            E.equal(a.name, "fsContentsRootPathFinish", "callback");
            ["home_path", "download_path", "contents_root_path", "wrapper_access_path", "documents_path"]
                .forEach(function (k) { E.check(typeof a.data[k] === "string", k + " missing"); });
            E.check(a.data.contents_root_path.length > 1, "empty contents root");
        });
    } });

    E.addCase({ name: "fs-batch", run: function (shell) {
        var root, dir;
        return shell.call("fsContentsRootPath").then(function (a) {
            root = a.data.contents_root_path;
            dir = E.joinPath(root, "e2e");
            return shell.call("fsItemsCopy", {
                a_text: { from: "/wrapper/wrapper/data/text.txt", to: "e2e/copied.txt", location: "local", type: "normal" },
                b_missing: { from: "/wrapper/wrapper/data/no-such-member.txt", to: "e2e/missing.txt", location: "local", type: "normal" },
                c_bad_args: { from: "", to: "e2e/nothing.txt", location: "local", type: "normal" },
                d_json: { from: "/wrapper/wrapper/data/data.json", to: "e2e/sub/data.json", location: "local", type: "normal" }
            });
        }).then(function (a) {
            E.equal(a.name, "fsItemsCopyFinish", "copy callback");
            E.equal(a.data.a_text.code, 0, "a_text code");
            E.equal(a.data.a_text.filename, "copied.txt", "a_text filename");
            E.equal(a.data.a_text.size, 18, "a_text size");
            E.equal(a.data.a_text.filedir.replace(/\/+$/, ""), dir, "a_text filedir");
            E.equal(a.data.b_missing.code, 605, "b_missing code");
            E.equal(a.data.c_bad_args.code, 606, "c_bad_args code");
            E.equal(a.data.d_json.code, 0, "d_json code (after a failing key)");
            return shell.call("fsItemsList", {
                here: { path: dir },
                absent: { path: E.joinPath(root, "no-such-folder") },
                no_path: {}
            });
        }).then(function (a) {
            E.equal(a.name, "fsItemsListDone", "list callback");
            var entries = a.data.here.entries.map(function (e) {
                return [e.file_path.replace(/^.*\//, ""), e.isDir, e.isDir ? null : e.size];
            }).sort();
            E.equal(entries, [["copied.txt", false, 18], ["sub", true, null]], "entries of " + dir);
            E.equal(a.data.absent.entries, [], "entries of a missing folder");
            E.equal(a.data.no_path, {}, "request without path");
            return shell.call("fsItemsInfo", {
                file: E.joinPath(dir, "copied.txt"),
                folder: E.joinPath(dir, "sub"),
                missing: E.joinPath(dir, "missing.txt")
            });
        }).then(function (a) {
            E.equal(a.name, "fsItemsInfoFinish", "info callback");
            E.equal([a.data.file.exists, a.data.file.isDir, a.data.file.size, a.data.file.isReadable],
                    [true, false, 18, true], "file info");
            E.equal([a.data.folder.exists, a.data.folder.isDir], [true, true], "folder info");
            E.equal(a.data.missing.exists, false, "missing exists");
            E.equal(a.data.missing.file_path, E.joinPath(dir, "missing.txt"), "missing file_path");
            return shell.call("fsItemsDelete", {
                a_file: E.joinPath(dir, "copied.txt"),
                b_missing: E.joinPath(dir, "missing.txt"),
                c_folder: E.joinPath(dir, "sub")
            });
        }).then(function (a) {
            E.equal(a.name, "fsItemsDeleteFinish", "delete callback");
            E.equal([a.data.a_file.existed, a.data.a_file.isDir, a.data.a_file.isDeleted], [true, false, true], "file delete");
            E.equal(a.data.b_missing, { existed: false, file_path: E.joinPath(dir, "missing.txt") }, "missing delete");
            E.equal([a.data.c_folder.existed, a.data.c_folder.isDir, a.data.c_folder.isDeleted], [true, true, true], "folder delete");
            return shell.call("fsItemsList", { here: { path: dir } });
        }).then(function (a) {
            E.equal(a.data.here.entries, [], "entries after the deletes");
            return shell.call("fsItemsDelete", { dir: dir });
        });
    } });
    // The driver made e2e-edges/ with a pipe, a folder and two links to it.
    E.addCase({ name: "fs-edges", run: function (shell) {
        var room;
        return shell.call("fsContentsRootPath").then(function (a) {
            room = E.joinPath(a.data.contents_root_path, "e2e-edges");
            return shell.call("fsItemsCopy", {
                a_zero: { from: "/dev/zero", to: "e2e-edges/zero.bin", location: "local", type: "normal" },
                b_pipe: { from: E.joinPath(room, "pipe"), to: "e2e-edges/pipe.bin", location: "local", type: "normal" }
            });
        }).then(function (a) {
            E.equal(a.name, "fsItemsCopyFinish", "copy callback");
            E.equal(a.data.a_zero, { code: 605 }, "copy from /dev/zero");
            E.equal(a.data.b_pipe, { code: 605 }, "copy from a pipe");
            return shell.call("fsItemsDelete", {
                a_slash: E.joinPath(room, "link-slash") + "/",
                b_plain: E.joinPath(room, "link-plain"),
                c_file_slash: E.joinPath(room, "folder/keep.txt") + "/"
            });
        }).then(function (a) {
            E.equal(a.name, "fsItemsDeleteFinish", "delete callback");
            // A link to a folder answers as the folder; only the link goes.
            ["a_slash", "b_plain"].forEach(function (k) {
                E.equal([a.data[k].existed, a.data[k].isDir, a.data[k].isDeleted], [true, true, true], k + " delete");
            });
            // A file named as a folder is not there, and stays.
            E.equal(a.data.c_file_slash, { existed: false, file_path: E.joinPath(room, "folder/keep.txt") + "/" },
                    "a file named with a trailing slash");
            return shell.call("fsItemsList", {
                folder: { path: E.joinPath(room, "folder") },
                room: { path: room }
            });
        }).then(function (a) {
            function names(list) {
                return list.entries.map(function (e) { return e.file_path.replace(/^.*\//, ""); }).sort();
            }
            E.equal(names(a.data.folder), ["keep.txt", "sub"], "the linked folder after the deletes");
            // (The pipe is a system entry, which listings leave out.)
            E.equal(names(a.data.room), ["folder"], "e2e-edges after the copies and deletes");
        });
    } });
})();
