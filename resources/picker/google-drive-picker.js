// Runs inside a sandboxed frame with an opaque origin: it has no storage and
// no native commands, and talks to the web client only with window messages.
(function () {
  "use strict";

  var ERROR_MESSAGE = "Google Picker could not be loaded. Try again.";
  var API_SCRIPT_URL = "{{GOOGLE_API_SCRIPT_URL}}";
  var FILE_ID = /^[A-Za-z0-9_-]{1,1000}$/;

  var parentWindow = window.parent;
  var nonce;

  function post(message) {
    parentWindow.postMessage(message, "*");
  }

  function fail() {
    post({ type: "rilo-picker-error", nonce: nonce, message: ERROR_MESSAGE });
  }

  function picked(data) {
    try {
      var picker = window.google.picker;
      var action = data && data[picker.Response.ACTION];
      if (action === picker.Action.CANCEL) {
        post({ type: "rilo-picker-result", nonce: nonce, fileIds: [] });
        return;
      }
      if (action !== picker.Action.PICKED) return;
      var documents = data[picker.Response.DOCUMENTS];
      if (!Array.isArray(documents)) return fail();
      var ids = [];
      for (var i = 0; i < documents.length; i++) {
        var id = documents[i] ? documents[i][picker.Document.ID] : undefined;
        if (typeof id !== "string" || !FILE_ID.test(id)) return fail();
        ids.push(id);
      }
      if (ids.length === 0) return fail();
      post({ type: "rilo-picker-result", nonce: nonce, fileIds: ids });
    } catch (e) {
      fail();
    }
  }

  function show(session, origin) {
    try {
      var picker = window.google.picker;
      var view = new picker.DocsView(picker.ViewId.DOCS).setIncludeFolders(false).setSelectFolderEnabled(false);
      new picker.PickerBuilder()
        .addView(view)
        .setAppId(session.appId)
        .setDeveloperKey(session.developerKey)
        .setOAuthToken(session.oauthToken)
        .setOrigin(origin)
        .enableFeature(picker.Feature.MULTISELECT_ENABLED)
        .setCallback(picked)
        .build()
        .setVisible(true);
    } catch (e) {
      fail();
    }
  }

  function start(session, origin) {
    var script = document.createElement("script");
    script.src = API_SCRIPT_URL;
    script.onerror = fail;
    script.onload = function () {
      if (!window.gapi || typeof window.gapi.load !== "function") return fail();
      try {
        window.gapi.load("picker", {
          callback: function () {
            show(session, origin);
          },
          onerror: fail,
        });
      } catch (e) {
        fail();
      }
    };
    document.head.appendChild(script);
  }

  function onMessage(event) {
    if (event.source !== parentWindow || !event.data || event.data.type !== "rilo-picker-init") return;
    window.removeEventListener("message", onMessage);
    nonce = event.data.nonce;
    start(event.data.session || {}, event.data.origin);
  }

  window.addEventListener("message", onMessage);
  post({ type: "rilo-picker-ready" });
})();
