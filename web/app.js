// Placeholder web client: shows that the page loaded and that the native
// bridge answers.
(function () {
  const status = document.getElementById("status");
  const native = window.__RILO__;
  if (!native) {
    status.textContent = "Ready.";
    return;
  }
  native.invoke("app|version").then(
    (version) => { status.textContent = "Rilo " + version; },
    () => { status.textContent = "Ready."; });
  native.listen("rilo:quit-requested", () => native.invoke("finish_quit"));
})();
