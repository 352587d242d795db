// Checking for, downloading and installing an update, then restarting.

import { app, listen, updater } from "../api/rilo.js";
import { percentDone, progressText } from "../lib/bytes.js";
import { initialDownload, isNoUpdater, nextDownload } from "../lib/updates.js";
import { busy, byId, clearResult, showResult } from "./dom.js";

export async function setUpUpdates() {
  const state = byId("update-state");
  const result = byId("update-result");
  const progress = byId("update-progress");
  const progressLine = byId("update-progress-text");
  const check = byId("update-check");
  const download = byId("update-download");
  const install = byId("update-install");
  const restart = byId("update-restart");
  const all = [check, download, install, restart];
  let downloadState = initialDownload();

  function noService() {
    state.textContent = "This build has no update service: updates come with the package you installed.";
    for (const button of all) button.disabled = true;
    clearResult(result);
  }

  // A failure that only says there is no update service is the build's
  // nature, not an error.
  async function run(work) {
    const outcome = await busy({ controls: all, result }, work);
    if (!outcome.ok && isNoUpdater(outcome.error)) noService();
    return outcome;
  }

  await listen("rilo:updater-progress", (event) => {
    downloadState = nextDownload(downloadState, event.payload);
    if (downloadState.total) {
      progress.max = downloadState.total;
      progress.value = Math.min(downloadState.received, downloadState.total);
      progressLine.textContent = progressText(downloadState.received, downloadState.total);
    } else {
      progress.removeAttribute("value");
      progressLine.textContent = progressText(downloadState.received, null);
    }
    if (downloadState.finished) progressLine.textContent += " · downloaded and verified";
    progress.setAttribute("aria-valuetext", `${percentDone(downloadState.received, downloadState.total || 0)} %`);
  });

  check.addEventListener("click", async () => {
    const outcome = await run(() => updater.check());
    if (!outcome.ok) {
      if (!isNoUpdater(outcome.error)) state.textContent = "The check did not get an answer.";
      return;
    }
    const update = outcome.value;
    if (!update) {
      state.textContent = "Rilo is up to date.";
      download.disabled = true;
      install.disabled = true;
      return;
    }
    state.textContent =
      `Rilo ${update.version} is available (this is ${update.currentVersion}` +
      `${update.date ? `, released ${update.date}` : ""}).${update.body ? ` ${update.body}` : ""}`;
    download.disabled = false;
  });
  download.addEventListener("click", async () => {
    downloadState = initialDownload();
    progress.value = 0;
    const outcome = await run(() => updater.download());
    if (!outcome.ok) return;
    showResult(result, "The update is downloaded and its signature checked.");
    install.disabled = false;
  });
  install.addEventListener("click", async () => {
    const outcome = await run(() => updater.install());
    if (!outcome.ok) return;
    showResult(result, "The update is installed. Restart to use it.");
    restart.disabled = false;
  });
  restart.addEventListener("click", () => run(() => app.restart()));
}
