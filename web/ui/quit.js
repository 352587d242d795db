// The quit handshake and the close button: go ahead at once when no save is
// open, otherwise ask first and name what would be lost.

import { appWindow, finishQuit, listen } from "../api/rilo.js";
import { quitDecision } from "../lib/quit.js";
import { byId, h, showError } from "./dom.js";

export async function setUpQuit({ saves, problems }) {
  const dialog = byId("quit-dialog");
  const title = byId("quit-title");
  const text = byId("quit-text");
  const items = byId("quit-items");
  const confirm = byId("quit-confirm");
  let pending = null; // what the open question leads to: "quit" or "close"

  const go = (what) => {
    pending = null;
    if (dialog.open) dialog.close();
    const done = what === "quit" ? finishQuit() : appWindow.close();
    done.catch((error) => showError(problems, error));
  };

  function render(decision) {
    text.textContent = decision.title;
    items.replaceChildren(...decision.items.map((item) => h("li", { text: item })));
  }

  function ask(what) {
    const decision = quitDecision(saves.list());
    if (decision.action === "proceed") return go(what);
    pending = what;
    title.textContent = what === "quit" ? "Quit Rilo?" : "Close Rilo?";
    confirm.textContent = what === "quit" ? "Quit anyway" : "Close anyway";
    render(decision);
    if (!dialog.open) dialog.showModal();
  }

  // While the question is open, the list follows the saves; once the last
  // one is done nothing is at stake any more and the request goes ahead.
  saves.observe((list) => {
    if (!pending) return;
    const decision = quitDecision(list);
    if (decision.action === "proceed") go(pending);
    else render(decision);
  });

  confirm.addEventListener("click", () => pending && go(pending));
  byId("quit-stay").addEventListener("click", () => {
    pending = null;
    dialog.close();
  });
  dialog.addEventListener("cancel", () => {
    pending = null;
  });

  await listen("rilo:quit-requested", () => ask("quit"));
  return { requestClose: () => ask("close") };
}
