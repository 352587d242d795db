// Test web client: helpers that the end-to-end tests call through the
// control channel, and a record of every event the page receives.
(function () {
  "use strict";
  const rilo = window.__RILO__;
  const status = document.getElementById("status");
  const events = [];

  async function call(command, args) {
    try {
      return { ok: await rilo.invoke(command, args) };
    } catch (error) {
      return { err: error };
    }
  }

  async function raw(path, init) {
    try {
      const response = await fetch("ipc://localhost/" + path, init);
      return { status: response.status, body: await response.text() };
    } catch (error) {
      return { error: String(error) };
    }
  }

  function open(url) {
    return window.open(url, "_blank", "width=600,height=760") !== null;
  }

  function picker(init) {
    return new Promise((resolve) => {
      const frame = document.createElement("iframe");
      const messages = [];
      frame.setAttribute("sandbox", "allow-scripts");
      frame.src = "rilo-picker://localhost/google-drive-picker.html";
      window.addEventListener("message", (event) => {
        if (event.source !== frame.contentWindow) return;
        messages.push(event.data);
        if (event.data && event.data.type === "rilo-picker-ready") frame.contentWindow.postMessage(init, "*");
        if (event.data && (event.data.type === "rilo-picker-error" || event.data.type === "rilo-picker-result"))
          resolve(messages);
      });
      setTimeout(() => resolve(messages), 20000);
      document.body.appendChild(frame);
    });
  }

  async function sha256(bytes) {
    const digest = await crypto.subtle.digest("SHA-256", bytes);
    return Array.from(new Uint8Array(digest), (b) => b.toString(16).padStart(2, "0")).join("");
  }

  // Files dropped onto the page, as a web client that accepts them sees
  // them. The page cancels nothing itself.
  const drops = [];
  document.addEventListener("drop", (event) => {
    drops.push({
      files: Array.from(event.dataTransfer.files, (file) => ({ name: file.name, size: file.size })),
      types: Array.from(event.dataTransfer.types),
      uris: event.dataTransfer.getData("text/uri-list"),
    });
  });

  // Keys and mouse buttons the page saw.
  const keys = [];
  const presses = [];
  document.addEventListener("keydown", (event) => keys.push(event.key));
  document.addEventListener("mousedown", (event) => presses.push(event.button));

  window.e2e = { events, call, raw, open, picker, sha256, drops, keys, presses };

  Promise.all([
    rilo.listen("rilo:quit-requested", (event) => events.push(event)),
    rilo.listen("rilo:original-save-recovery", (event) => events.push(event)),
  ])
    .then(() => rilo.invoke("app|version"))
    .then(
      (version) => {
        status.textContent = "Rilo " + version + " · bridge ready";
        window.e2eReady = true;
      },
      (error) => {
        status.textContent = "Bridge error: " + JSON.stringify(error);
        window.e2eReady = true;
      });
})();
