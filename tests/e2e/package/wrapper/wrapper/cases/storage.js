// Key/value and SQL storage through "shellInterface": saved values come back,
// keys are stored shifted and values encrypted, the page's own SQL runs with
// transactions and batches, and both are still there in the second run.
(function () {
    "use strict";
    var E = window.E2E;

    // The stored form of a page key: every UTF-16 unit plus 3.
    function shifted(key) {
        return key.split("").map(function (c) {
            return String.fromCharCode((c.charCodeAt(0) + 3) & 0xffff);
        }).join("");
    }
    function expectName(a, name) { E.equal(a.name, name, "callback"); return a; }

    E.addCase({ name: "db-key-value", run: function (shell) {
        return shell.call("initialize").then(function (a) {
            expectName(a, "initializeDone");
            return shell.call("saveDBItem", "e2e abc", "abc");
        }).then(function (a) {
            expectName(a, "saveDBItemDone");
            E.equal(Object.keys(a.data), ["uuid"], "save answer keys");
            return shell.call("loadDBItem", "e2e abc");
        }).then(function (a) {
            expectName(a, "loadDBItemDone");
            E.equal(a.data.data, "abc", "loaded value");
            return shell.call("loadDBItem", "e2e missing");
        }).then(function (a) {
            expectName(a, "loadDBItemDone");
            E.check(!("data" in a.data), "a missing key answers without data");
            return shell.call("saveDBItem", "e2e empty", "");
        }).then(function (a) {
            expectName(a, "saveDBItemDone");
            return shell.call("loadDBItem", "e2e empty");
        }).then(function (a) {
            E.equal(a.data.data, "", "an empty value answers an empty string");
            return shell.call("saveDBItems", { "e2e n": 3, "e2e b": true, "e2e $": "dollar", "e2e it's": "quote" });
        }).then(function (a) {
            expectName(a, "saveDBItemsDone");
            return shell.call("loadDBItems", ["e2e n", "e2e b", "e2e $", "e2e it's", "e2e missing"]);
        }).then(function (a) {
            expectName(a, "loadDBItemsDone");
            E.equal(a.data.data, { "e2e n": "3", "e2e b": "true", "e2e $": "dollar", "e2e it's": "quote" },
                    "loaded values");
            return shell.call("getDBKeys", "e2e ");
        }).then(function (a) {
            expectName(a, "getDBKeysFinish");
            E.equal(a.data.data.slice().sort(),
                    ["e2e $", "e2e abc", "e2e b", "e2e empty", "e2e it's", "e2e n"], "keys");
            return shell.call("removeDBItems", ["e2e n", "e2e $", "e2e it's"]);
        }).then(function (a) {
            expectName(a, "removeDBItemsFinish");
            return shell.call("getDBKeys", "e2e ");
        }).then(function (a) {
            E.equal(a.data.data.slice().sort(), ["e2e abc", "e2e b", "e2e empty"], "keys after removal");
            // The stored form, read with the page's own SQL.
            return shell.call("dbSql", "select key, value from stored_values where key = ?", [shifted("e2e abc")]);
        }).then(function (a) {
            expectName(a, "dbSqlDone");
            E.equal(a.data.data, [{ key: shifted("e2e abc"), value: "AwKAOFbu/ZA=" }], "stored row");
        });
    } });

    E.addCase({ name: "db-sql", run: function (shell) {
        function count() {
            return shell.call("dbSql", "select count(*) as n from e2e_notes", []).then(function (a) {
                return a.data.data[0].n;
            });
        }
        var insert = "insert into e2e_notes values (?, ?, ?)";
        return shell.call("dbSql", "create table if not exists e2e_notes (id integer primary key, body text, score real)", [])
            .then(function (a) {
                expectName(a, "dbSqlDone");
                E.equal(a.data.data, [], "create answers no rows");
                return shell.call("dbSqlBatch", insert, [[1, "one", 0.5], [2, "two", 2]]);
            }).then(function (a) {
                expectName(a, "dbSqlBatchDone");
                E.equal(a.data.data, [[], []], "batch of inserts");
                return shell.call("dbSql", "select id, body, score from e2e_notes where id >= ? order by id", [1]);
            }).then(function (a) {
                expectName(a, "dbSqlDone");
                E.equal(a.data.data, [{ id: 1, body: "one", score: 0.5 }, { id: 2, body: "two", score: 2 }], "rows");
                return shell.call("dbTransaction");
            }).then(function (a) {
                expectName(a, "dbTransactionFinish");
                return shell.call("dbSql", insert, [3, "three", 3]);
            }).then(function (a) {
                expectName(a, "dbSqlDone");
                return shell.call("dbRollback");
            }).then(function (a) {
                expectName(a, "dbRollbackFinish");
                return count();
            }).then(function (n) {
                E.equal(n, 2, "rows after rollback");
                return shell.call("dbTransaction");
            }).then(function () {
                return shell.call("dbSql", insert, [3, "three", 3]);
            }).then(function () {
                return shell.call("dbCommit");
            }).then(function (a) {
                expectName(a, "dbCommitFinish");
                return shell.call("dbCommit");
            }).then(function (a) {
                expectName(a, "dbCommitError");
                E.equal(Object.keys(a.data), ["uuid"], "failure answer keys");
                // The second run breaks the primary key; the first one's row stays.
                return shell.call("dbSqlBatch", insert, [[4, "four", 4], [1, "again", 1]]);
            }).then(function (a) {
                expectName(a, "dbSqlBatchFail");
                return count();
            }).then(function (n) {
                E.equal(n, 4, "rows after a failing batch");
                return shell.call("dbSql", "select from nowhere", []);
            }).then(function (a) {
                expectName(a, "dbSqlFail");
                E.equal(Object.keys(a.data), ["uuid"], "failure answer keys");
            });
    } });

    E.addCase({ name: "db-kept", phase: "second", run: function (shell) {
        return shell.call("initialize").then(function () {
            return shell.call("loadDBItem", "e2e abc");
        }).then(function (a) {
            E.equal(a.data.data, "abc", "value from the first run");
            return shell.call("dbSql", "select count(*) as n from e2e_notes", []);
        }).then(function (a) {
            E.equal(a.data.data, [{ n: 4 }], "table from the first run");
        });
    } });
})();
