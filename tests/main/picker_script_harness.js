// Runs the picker script (path in argv[2]) in a stand-in frame, once per
// case, and checks the messages it posts. Exits non-zero on a failure.
"use strict";
const fs = require("fs");
const vm = require("vm");
const assert = require("assert");

const source = fs.readFileSync(process.argv[2], "utf8");
const ERROR = "Google Picker could not be loaded. Try again.";

function frame() {
  const posted = [];
  const listeners = [];
  const appended = [];
  const parent = { postMessage: (data, target) => posted.push({ data, target }) };
  const built = [];
  const window = {
    parent,
    addEventListener: (type, f) => type === "message" && listeners.push(f),
    removeEventListener: (type, f) => {
      const at = listeners.indexOf(f);
      if (at >= 0) listeners.splice(at, 1);
    },
  };
  const document = {
    createElement: (tag) => ({ tag }),
    head: { appendChild: (element) => appended.push(element) },
  };
  window.document = document;
  const context = vm.createContext({ window, document, Array });
  vm.runInContext(source, context);
  const env = {
    parent,
    posted: () => JSON.parse(JSON.stringify(posted.map((p) => p.data))),
    targets: () => posted.map((p) => p.target),
    appended,
    built,
    send: (from, data) => listeners.slice().forEach((f) => f({ source: from, data })),
    init: (extra) =>
      env.send(parent, Object.assign({ type: "rilo-picker-init", nonce: "n1", session: { appId: "app", developerKey: "key", oauthToken: "tok" }, origin: "rilo://localhost" }, extra || {})),
    // Google's loader and picker, as far as the script uses them.
    loadGoogle: (options) => {
      options = options || {};
      const picker = {
        ViewId: { DOCS: "docs" },
        Feature: { MULTISELECT_ENABLED: "multi" },
        Response: { ACTION: "action", DOCUMENTS: "docs" },
        Action: { CANCEL: "cancel", PICKED: "picked", LOADED: "loaded" },
        Document: { ID: "id" },
        DocsView: function (id) {
          this.id = id;
          this.setIncludeFolders = (v) => ((this.folders = v), this);
          this.setSelectFolderEnabled = (v) => ((this.selectFolders = v), this);
        },
        PickerBuilder: function () {
          if (options.builderThrows) throw new Error("no");
          const state = { views: [], features: [] };
          built.push(state);
          this.addView = (v) => (state.views.push(v), this);
          this.setAppId = (v) => ((state.appId = v), this);
          this.setDeveloperKey = (v) => ((state.key = v), this);
          this.setOAuthToken = (v) => ((state.token = v), this);
          this.setOrigin = (v) => ((state.origin = v), this);
          this.enableFeature = (v) => (state.features.push(v), this);
          this.setCallback = (f) => ((state.callback = f), this);
          this.build = () => ({ setVisible: (v) => (state.visible = v) });
        },
      };
      if (!options.noLoader) {
        window.gapi = {
          load: (name, callbacks) => {
            assert.strictEqual(name, "picker");
            window.google = { picker };
            callbacks.callback();
          },
        };
      }
      appended[0].onload();
      return picker;
    },
  };
  return env;
}

const cases = {
  "ready first, then waits for the parent's init"() {
    const f = frame();
    assert.deepStrictEqual(f.posted(), [{ type: "rilo-picker-ready" }]);
    assert.deepStrictEqual(f.targets(), ["*"]);
    f.send({}, { type: "rilo-picker-init", nonce: "x" }); // not the parent
    f.send(f.parent, undefined);
    f.send(f.parent, null);
    f.send(f.parent, { type: "something-else" });
    assert.strictEqual(f.appended.length, 0);
    f.init();
    assert.strictEqual(f.appended.length, 1);
    assert.strictEqual(f.appended[0].src, "https://apis.google.com/js/api.js");
  },
  "script that fails to load"() {
    const f = frame();
    f.init();
    f.appended[0].onerror();
    assert.deepStrictEqual(f.posted()[1], { type: "rilo-picker-error", nonce: "n1", message: ERROR });
  },
  "loader missing"() {
    const f = frame();
    f.init();
    f.loadGoogle({ noLoader: true });
    assert.deepStrictEqual(f.posted().slice(1), [{ type: "rilo-picker-error", nonce: "n1", message: ERROR }]);
  },
  "picker built from the session"() {
    const f = frame();
    f.init({ nonce: { any: "value" } });
    f.loadGoogle();
    const b = f.built[0];
    assert.deepStrictEqual(
      JSON.parse(JSON.stringify({ appId: b.appId, key: b.key, token: b.token, origin: b.origin, features: b.features, visible: b.visible })),
      { appId: "app", key: "key", token: "tok", origin: "rilo://localhost", features: ["multi"], visible: true });
    assert.strictEqual(b.views.length, 1);
    assert.deepStrictEqual(JSON.parse(JSON.stringify([b.views[0].id, b.views[0].folders, b.views[0].selectFolders])), ["docs", false, false]);
    b.callback({ action: "loaded" });
    assert.strictEqual(f.posted().length, 1);
    b.callback({ action: "cancel" });
    assert.deepStrictEqual(f.posted()[1], { type: "rilo-picker-result", nonce: { any: "value" }, fileIds: [] });
  },
  "picked ids in order"() {
    const f = frame();
    f.init();
    f.loadGoogle();
    f.built[0].callback({ action: "picked", docs: [{ id: "a-1_B" }, { id: "x".repeat(1000) }] });
    assert.deepStrictEqual(f.posted()[1], { type: "rilo-picker-result", nonce: "n1", fileIds: ["a-1_B", "x".repeat(1000)] });
  },
  "malformed picks are errors, never partial results"() {
    const bad = [
      [{ id: "ok" }, { id: "has space" }],
      [{ id: "a/b" }],
      [{ id: "x".repeat(1001) }],
      [{ id: "" }],
      [{ id: 7 }],
      [null],
      [],
      "not a list",
    ];
    for (const docs of bad) {
      const f = frame();
      f.init();
      f.loadGoogle();
      f.built[0].callback({ action: "picked", docs });
      assert.deepStrictEqual(f.posted().slice(1), [{ type: "rilo-picker-error", nonce: "n1", message: ERROR }], JSON.stringify(docs));
    }
  },
  "a builder that throws"() {
    const f = frame();
    f.init();
    f.loadGoogle({ builderThrows: true });
    assert.deepStrictEqual(f.posted().slice(1), [{ type: "rilo-picker-error", nonce: "n1", message: ERROR }]);
  },
  "only the first init counts"() {
    const f = frame();
    f.init();
    f.init({ nonce: "n2" });
    assert.strictEqual(f.appended.length, 1);
    f.appended[0].onerror();
    assert.strictEqual(f.posted()[1].nonce, "n1");
  },
};

let failed = 0;
for (const [name, run] of Object.entries(cases)) {
  try {
    run();
    console.log("ok   " + name);
  } catch (error) {
    failed++;
    console.log("FAIL " + name + "\n" + error.stack);
  }
}
process.exit(failed ? 1 : 0);
