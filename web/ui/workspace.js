// The local workspace copies: the unscoped sample workspace and, once
// signed in, the sealed workspace of the member.

import { loadWorkspace, purgeWorkspaces, saveWorkspace } from "../api/rilo.js";
import { formatBytes } from "../lib/bytes.js";
import {
  SAMPLE_WORKSPACE,
  WORKSPACE_LIMIT_BYTES,
  hasOverlongLine,
  previewOf,
  utf8Length,
  workspaceProblem,
} from "../lib/workspace.js";
import { busy, byId, showResult } from "./dom.js";

export function setUpWorkspace({ memberScope }) {
  const which = byId("workspace-which");
  const scope = byId("workspace-scope");
  const text = byId("workspace-text");
  const size = byId("workspace-size");
  const result = byId("workspace-result");
  const save = byId("workspace-save");
  const load = byId("workspace-load");
  const purge = byId("workspace-purge");
  const reformat = byId("workspace-reformat");
  const controls = [save, load, purge, which, reformat];
  const card = save.closest(".card");
  // A document, loaded or pasted, with a line too long for the text box (see
  // LONGEST_SHOWN_LINE) is held here whole while the box shows its start,
  // read-only; Save and the Files panel use the whole document.
  let held = null;
  const documentText = () => held ?? text.value;

  function describe() {
    const current = documentText();
    const problem = workspaceProblem(current);
    size.textContent =
      `${formatBytes(utf8Length(current))} of the ${formatBytes(WORKSPACE_LIMIT_BYTES)} local storage limit.` +
      (held === null ? "" : " Shown in part: its lines are too long to edit here; Save stores the whole document.") +
      (problem ? ` ${problem}` : "");
    size.classList.toggle("warning", problem !== null);
  }
  text.addEventListener("input", describe);

  function show(value) {
    held = hasOverlongLine(value) ? value : null;
    text.value = held === null ? value : `${previewOf(value)}…`;
    text.readOnly = held !== null;
    reformat.hidden = held === null;
    describe();
  }
  show(SAMPLE_WORKSPACE);

  // A pasted text with a line too long for the box goes into the document
  // where a paste would put it, and the document is then shown in part.
  text.addEventListener("paste", (event) => {
    // The box shows only part of a held document: nothing goes into it.
    if (held !== null) return;
    const pasted = (event.clipboardData?.getData("text/plain") ?? "").replace(/\r\n?/g, "\n");
    if (!hasOverlongLine(pasted)) return;
    event.preventDefault();
    const value = text.value;
    show(value.slice(0, text.selectionStart) + pasted + value.slice(text.selectionEnd));
  });

  // Rewritten with a member a line, the document can be edited; what is
  // saved after that is the rewritten text.
  reformat.addEventListener("click", () => {
    let value;
    try {
      value = JSON.parse(held);
    } catch {
      showResult(result, "The document is not JSON, so it cannot be reformatted.");
      return;
    }
    show(JSON.stringify(value, null, 2));
    // The button that had the focus is gone: the document takes it.
    if (held === null) text.focus();
    showResult(
      result,
      held === null
        ? "Reformatted the document, a member a line. Saving stores it as it now stands."
        : "Reformatted the document, but a single value in it is still too long to show whole.",
    );
  });

  function syncScope() {
    const member = which.value === "member";
    scope.disabled = !member;
    if (member && !scope.value) scope.value = memberScope() || "";
  }
  which.addEventListener("change", syncScope);

  const scopeArg = () => (which.value === "member" ? { scope: scope.value.trim() } : {});
  const label = () => (which.value === "member" ? `member workspace ${scope.value.trim()}` : "sample workspace");

  save.addEventListener("click", async () => {
    const outcome = await busy({ controls, card, result }, () =>
      saveWorkspace({ data: documentText(), ...scopeArg() }),
    );
    if (outcome.ok) showResult(result, `Saved the ${label()}.`);
  });
  load.addEventListener("click", async () => {
    const outcome = await busy({ controls, card, result }, () => loadWorkspace(scopeArg()));
    if (!outcome.ok) return;
    if (outcome.value === null) {
      showResult(result, `There is no saved ${label()} yet.`);
      return;
    }
    show(outcome.value);
    showResult(result, `Loaded the ${label()}.`);
  });
  purge.addEventListener("click", async () => {
    const outcome = await busy({ controls, card, result }, () => purgeWorkspaces());
    if (outcome.ok) showResult(result, "Removed every local workspace copy and its key.");
  });

  return {
    text: documentText,
    signedInAs: (key) => {
      if (key && !scope.value) scope.value = memberScope();
    },
  };
}
