// The Rilo reference web client: every native service of the desktop
// program, usable by hand. Plain ES modules over /api/rilo.js.

import { app, available } from "./api/rilo.js";
import { progressText } from "./lib/bytes.js";
import { OpenSaves } from "./lib/saves.js";
import { memberScope } from "./lib/workspace.js";
import { setUpAccount } from "./ui/account.js";
import { byId, showError } from "./ui/dom.js";
import { setUpEvidence } from "./ui/evidence.js";
import { setUpFiles } from "./ui/files.js";
import { setUpLinks } from "./ui/links.js";
import { setUpQuit } from "./ui/quit.js";
import { setUpRecovery } from "./ui/recovery.js";
import { setUpTabs } from "./ui/tabs.js";
import { setUpTitleBar } from "./ui/titlebar.js";
import { setUpUpdates } from "./ui/updates.js";
import { setUpWorkspace } from "./ui/workspace.js";

async function start() {
  const problems = byId("problems");
  const saves = new OpenSaves();
  const summary = byId("open-saves-summary");
  saves.observe((list) => {
    summary.textContent =
      list.length === 0
        ? "No save in progress."
        : list.map((s) => `Saving ${s.name}: ${progressText(s.done, s.total)}`).join("\n");
  });

  setUpTabs();
  if (!available()) {
    byId("bridge-missing").hidden = false;
    return;
  }

  const listening = [setUpRecovery(), setUpUpdates()];
  const quit = setUpQuit({ saves, problems });
  listening.push(quit);
  setUpTitleBar({ requestClose: () => quit.then((q) => q.requestClose()), problems });

  let workspace = null;
  const account = setUpAccount({ onNativeAccount: (key) => workspace && workspace.signedInAs(key) });
  workspace = setUpWorkspace({ memberScope: () => (account.nativeKey ? memberScope(account.nativeKey) : "") });
  setUpFiles({ saves, workspaceText: () => workspace.text() });
  setUpLinks();
  setUpEvidence();

  try {
    const version = await app.version();
    byId("app-version").textContent = `Version ${version}`;
    byId("titlebar-version").textContent = version;
  } catch (error) {
    showError(problems, error);
  }
  try {
    await Promise.all(listening);
  } catch (error) {
    showError(problems, error);
  }
  // Everything listens: tests and tools may go on.
  document.documentElement.dataset.ready = "true";
}

start();
