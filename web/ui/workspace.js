// The local workspace copies: the unscoped sample workspace and, once
// signed in, the sealed workspace of the member.

import { loadWorkspace, purgeWorkspaces, saveWorkspace } from "../api/rilo.js";
import { formatBytes } from "../lib/bytes.js";
import { SAMPLE_WORKSPACE, WORKSPACE_LIMIT_BYTES, utf8Length, workspaceProblem } from "../lib/workspace.js";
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
  const controls = [save, load, purge, which];
  const card = save.closest(".card");
  text.value = SAMPLE_WORKSPACE;

  function describe() {
    const problem = workspaceProblem(text.value);
    size.textContent =
      `${formatBytes(utf8Length(text.value))} of the ${formatBytes(WORKSPACE_LIMIT_BYTES)} local storage limit.` +
      (problem ? ` ${problem}` : "");
    size.classList.toggle("warning", problem !== null);
  }
  text.addEventListener("input", describe);
  describe();

  function syncScope() {
    const member = which.value === "member";
    scope.disabled = !member;
    if (member && !scope.value) scope.value = memberScope() || "";
  }
  which.addEventListener("change", syncScope);

  const scopeArg = () => (which.value === "member" ? { scope: scope.value.trim() } : {});
  const label = () => (which.value === "member" ? `member workspace ${scope.value.trim()}` : "sample workspace");

  save.addEventListener("click", async () => {
    const outcome = await busy({ controls, card, result }, () => saveWorkspace({ data: text.value, ...scopeArg() }));
    if (outcome.ok) showResult(result, `Saved the ${label()}.`);
  });
  load.addEventListener("click", async () => {
    const outcome = await busy({ controls, card, result }, () => loadWorkspace(scopeArg()));
    if (!outcome.ok) return;
    if (outcome.value === null) {
      showResult(result, `There is no saved ${label()} yet.`);
      return;
    }
    text.value = outcome.value;
    describe();
    showResult(result, `Loaded the ${label()}.`);
  });
  purge.addEventListener("click", async () => {
    const outcome = await busy({ controls, card, result }, () => purgeWorkspaces());
    if (outcome.ok) showResult(result, "Removed every local workspace copy and its key.");
  });

  return {
    text: () => text.value,
    signedInAs: (key) => {
      if (key && !scope.value) scope.value = memberScope();
    },
  };
}
