// Saving files where the person chooses: a copy of a picked file, the
// workspace as an export, and the quick exports into the exports folder.

import { exportBinary, exportText } from "../api/rilo.js";
import { formatBytes, percentDone, progressText } from "../lib/bytes.js";
import { blobSource, bytesSource, saveThroughPanel } from "../lib/saves.js";
import { busy, byId, clearResult, h, showError, showResult } from "./dom.js";

const ORIGINAL_LIMIT = 100 * 1024 * 1024;

const STAGES = {
  hashing: "Computing the file's SHA-256…",
  choosing: "Choose where to save it in the save panel…",
  writing: "Writing…",
  finishing: "Checking the saved file…",
};

export function setUpFiles({ saves, workspaceText }) {
  setUpCopy(saves);
  setUpExport(saves, workspaceText);
  setUpQuickExports();
}

function setUpCopy(saves) {
  const input = byId("copy-file");
  const save = byId("copy-save");
  const cancel = byId("copy-cancel");
  const progress = byId("copy-progress");
  const state = byId("copy-state");
  const result = byId("copy-result");
  let controller = null;

  function picked() {
    const file = input.files && input.files[0];
    clearResult(result);
    progress.value = 0;
    if (!file) {
      state.textContent = "Pick a file.";
      save.disabled = true;
      return;
    }
    state.textContent = `${file.name}, ${formatBytes(file.size)}.`;
    save.disabled = controller !== null;
    if (file.size > ORIGINAL_LIMIT) state.textContent += " Larger than 100 MiB: Rilo will refuse it.";
  }
  input.addEventListener("change", picked);

  save.addEventListener("click", async () => {
    const file = input.files && input.files[0];
    if (!file) return;
    controller = new AbortController();
    save.disabled = true;
    input.disabled = true;
    cancel.disabled = false;
    progress.value = 0;
    progress.max = 100;
    clearResult(result);
    const section = save.closest(".card");
    section.setAttribute("aria-busy", "true");
    try {
      const outcome = await saveThroughPanel({
        kind: "original",
        name: file.name,
        source: blobSource(file),
        signal: controller.signal,
        saves,
        onStage: (stage) => (state.textContent = STAGES[stage]),
        onProgress: (done, total) => {
          progress.value = percentDone(done, total);
          state.textContent = `Writing: ${progressText(done, total)}`;
        },
      });
      if (outcome.status === "saved") {
        progress.value = 100;
        state.textContent = `Saved ${formatBytes(file.size)}, SHA-256 ${outcome.sha256}.`;
        result.replaceChildren(h("p", { className: "ok" }, "Saved to ", h("code", { className: "path", text: outcome.path })));
      } else {
        progress.value = 0;
        state.textContent =
          outcome.at === "panel" ? "Not saved: the save panel was cancelled." : "Cancelled: nothing was left behind.";
      }
    } catch (error) {
      progress.value = 0;
      state.textContent = "Not saved.";
      showError(result, error);
    } finally {
      controller = null;
      section.removeAttribute("aria-busy");
      cancel.disabled = true;
      input.disabled = false;
      save.disabled = !(input.files && input.files[0]);
    }
  });

  cancel.addEventListener("click", () => {
    if (!controller) return;
    controller.abort();
    cancel.disabled = true;
    state.textContent = "Cancelling…";
  });
}

function setUpExport(saves, workspaceText) {
  const button = byId("export-save");
  const result = byId("export-result");
  button.addEventListener("click", async () => {
    const bytes = new TextEncoder().encode(workspaceText());
    const outcome = await busy({ controls: [button], card: button.closest(".card"), result }, () =>
      saveThroughPanel({ kind: "export", name: "rilo-workspace.json", source: bytesSource(bytes), saves }));
    if (!outcome.ok) return;
    if (outcome.value.status === "saved") {
      result.replaceChildren(h("p", { className: "ok" }, "Exported to ", h("code", { className: "path", text: outcome.value.path })));
    } else {
      showResult(result, "Not exported: the save panel was cancelled.");
    }
  });
}

function setUpQuickExports() {
  const name = byId("quick-name");
  const text = byId("quick-text");
  const result = byId("quick-result");
  const textButton = byId("quick-text-export");
  const bytesButton = byId("quick-binary-export");
  const controls = [textButton, bytesButton];

  const shown = (path) =>
    result.replaceChildren(h("p", { className: "ok" }, "Written to ", h("code", { className: "path", text: path })));

  textButton.addEventListener("click", async () => {
    const outcome = await busy({ controls, result }, () => exportText({ name: name.value, content: text.value }));
    if (outcome.ok) shown(outcome.value);
  });
  bytesButton.addEventListener("click", async () => {
    // The text's bytes behind a small binary header, so the file is not plain text.
    const body = new TextEncoder().encode(text.value);
    const bytes = new Uint8Array(4 + body.byteLength);
    bytes.set([0x52, 0x49, 0x4c, 0x00]);
    bytes.set(body, 4);
    const binaryName = name.value.replace(/\.txt$/, "") + ".bin";
    const outcome = await busy({ controls, result }, () => exportBinary({ name: binaryName, bytes }));
    if (outcome.ok) shown(outcome.value);
  });
}
