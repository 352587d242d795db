// Sign-in: the native sign-in through the system browser, the workforce
// sign-in by e-mail code or Google, and the saved account choice. Tokens are
// never shown, only whether there is one and until when.

import {
  oidcPairingReauthenticate,
  oidcRefresh,
  oidcSignIn,
  oidcSignOut,
  workforceAccountChoose,
  workforceAccountState,
  workforceSessionRefresh,
  workforceSignInCancel,
  workforceSignInFinish,
  workforceSignInStart,
  workforceSignOut,
} from "../api/rilo.js";
import { pollUntilFinished } from "../lib/poll.js";
import { describeGrant, describeNativeToken, shortKey } from "../lib/session.js";
import { accountKeyOf, configProblem, loadConfig, saveConfig, trimmedConfig } from "../lib/settings.js";
import { busy, byId, clearResult, showError, showResult } from "./dom.js";

function randomNonce() {
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  return btoa(String.fromCharCode(...bytes)).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
}

export function setUpAccount({ onNativeAccount }) {
  const account = { nativeKey: null };
  const config = setUpNativeForm();
  setUpNative(config, account, onNativeAccount);
  setUpWorkforce();
  setUpChoice(config, account);
  return account;
}

function setUpNativeForm() {
  const fields = {
    authority: byId("native-authority"),
    clientId: byId("native-client"),
    scope: byId("native-scope"),
  };
  const saved = loadConfig(localStorage);
  for (const [key, input] of Object.entries(fields)) {
    input.value = saved[key];
    input.addEventListener("input", () => saveConfig(localStorage, current()));
  }
  const current = () => ({
    authority: fields.authority.value,
    clientId: fields.clientId.value,
    scope: fields.scope.value,
  });
  // The configuration for a call, or a thrown message naming what is missing.
  return () => {
    const problem = configProblem(current());
    if (problem) throw problem;
    return trimmedConfig(current());
  };
}

function setUpNative(config, account, onNativeAccount) {
  const state = byId("native-state");
  const result = byId("native-result");
  const hint = byId("native-hint");
  const card = state.closest(".card");
  const buttons = ["native-sign-in", "native-refresh", "native-sign-out", "native-pairing"].map(byId);
  const [signIn, refresh, signOut, pairing] = buttons;
  const loginHint = () => hint.value.trim() || null;
  const run = (work) => busy({ controls: buttons, card, result }, work);

  const signedIn = (token) => {
    state.textContent = `${describeNativeToken(token)} Account ${shortKey(token.accountKey)}.`;
    account.nativeKey = token.accountKey;
    onNativeAccount(token.accountKey);
  };

  signIn.addEventListener("click", async () => {
    state.textContent = "Finish signing in in your browser…";
    const outcome = await run(() => oidcSignIn({ config: config(), loginHint: loginHint() }));
    if (outcome.ok) signedIn(outcome.value);
    else state.textContent = "Not signed in.";
  });
  refresh.addEventListener("click", async () => {
    const outcome = await run(() => oidcRefresh({ config: config() }));
    if (outcome.ok) signedIn(outcome.value);
  });
  signOut.addEventListener("click", async () => {
    const outcome = await run(() => oidcSignOut({ config: config() }));
    if (!outcome.ok) return;
    state.textContent = "Signed out.";
    account.nativeKey = null;
    showResult(result, "Signed out of the native sign-in.");
  });
  pairing.addEventListener("click", async () => {
    const nonce = randomNonce();
    const outcome = await run(() => oidcPairingReauthenticate({ config: config(), nonce, loginHint: loginHint() }));
    if (outcome.ok) showResult(result, `Fresh sign-in proved: an ID token of ${outcome.value.length} characters for nonce ${nonce}.`);
  });
}

function setUpWorkforce() {
  const state = byId("workforce-state");
  const result = byId("workforce-result");
  const email = byId("workforce-email");
  const code = byId("workforce-code");
  const codeRow = byId("workforce-code-row");
  const card = state.closest(".card");
  const emailStart = byId("workforce-email-start");
  const googleStart = byId("workforce-google-start");
  const finish = byId("workforce-finish");
  const cancel = byId("workforce-cancel");
  const refresh = byId("workforce-refresh");
  const signOut = byId("workforce-sign-out");
  const starters = [emailStart, googleStart, refresh, signOut];
  let attempt = null; // {id, google, waiting: AbortController}

  function showAttempt(next) {
    attempt = next;
    codeRow.hidden = !(attempt && !attempt.google);
    finish.hidden = !(attempt && !attempt.google);
    cancel.hidden = !attempt;
    cancel.disabled = false;
  }

  function signedIn(grant) {
    showAttempt(null);
    state.textContent = describeGrant(grant);
    code.value = "";
  }

  emailStart.addEventListener("click", async () => {
    const outcome = await busy({ controls: starters, card, result }, () =>
      workforceSignInStart({ method: "email", email: email.value.trim() }));
    if (!outcome.ok) return;
    showAttempt({ id: outcome.value.attemptId, google: false });
    state.textContent = `A code was sent to ${email.value.trim()}. Enter it below.`;
    code.focus();
  });

  finish.addEventListener("click", async () => {
    if (!attempt) return;
    const outcome = await busy({ controls: [...starters, finish], card, result }, () =>
      workforceSignInFinish({ attemptId: attempt.id, code: code.value.trim() }));
    if (outcome.ok && outcome.value) signedIn(outcome.value);
  });

  googleStart.addEventListener("click", async () => {
    const outcome = await busy({ controls: starters, card, result }, () => workforceSignInStart({ method: "google" }));
    if (!outcome.ok) return;
    const waiting = new AbortController();
    showAttempt({ id: outcome.value.attemptId, google: true, waiting });
    // The consent page opens in its own window, which the program creates
    // for https addresses.
    if (!window.open(outcome.value.url, "_blank", "width=600,height=760")) {
      showError(result, "The Google consent window could not be opened.");
    }
    state.textContent = "Waiting for you to finish in the Google window…";
    for (const b of starters) b.disabled = true;
    const attemptId = attempt.id;
    try {
      const grant = await pollUntilFinished(() => workforceSignInFinish({ attemptId }), { signal: waiting.signal });
      if (grant) signedIn(grant);
    } catch (error) {
      showError(result, error);
      showAttempt(null);
      state.textContent = "Not signed in.";
    } finally {
      for (const b of starters) b.disabled = false;
    }
  });

  cancel.addEventListener("click", async () => {
    if (!attempt) return;
    const { id, waiting } = attempt;
    if (waiting) waiting.abort();
    const outcome = await busy({ controls: [cancel], card, result }, () => workforceSignInCancel({ attemptId: id }));
    if (!outcome.ok) return;
    showAttempt(null);
    state.textContent = "Sign-in cancelled.";
    clearResult(result);
  });

  refresh.addEventListener("click", async () => {
    const outcome = await busy({ controls: starters, card, result }, () => workforceSessionRefresh({ force: true }));
    if (outcome.ok) state.textContent = describeGrant(outcome.value);
  });
  signOut.addEventListener("click", async () => {
    const outcome = await busy({ controls: starters, card, result }, () => workforceSignOut());
    if (!outcome.ok) return;
    state.textContent = "Signed out.";
    showResult(result, "Signed out of the workforce session.");
  });
}

const PROVIDER_NAMES = { workforce: "workforce", microsoft: "native" };

function setUpChoice(config, account) {
  const state = byId("choice-state");
  const result = byId("choice-result");
  const card = state.closest(".card");
  const read = byId("choice-read");
  const useWorkforce = byId("choice-workforce");
  const useNative = byId("choice-microsoft");
  const forget = byId("choice-forget");
  const buttons = [read, useWorkforce, useNative, forget];

  async function refresh() {
    const outcome = await busy({ controls: buttons, card, result }, () => workforceAccountState({ config: config() }));
    if (!outcome.ok) return;
    const { selected, available, accountKey } = outcome.value;
    const offered = available.length ? available.map((p) => PROVIDER_NAMES[p] || p).join(" and ") : "none";
    state.textContent =
      `Saved sign-ins: ${offered}. ` +
      (selected ? `Signs in with: ${PROVIDER_NAMES[selected] || selected}` : "No choice made") +
      (accountKey ? ` (account ${shortKey(accountKey)}).` : ".");
    useWorkforce.disabled = !available.includes("workforce");
    useNative.disabled = !available.includes("microsoft");
    forget.disabled = false;
  }

  async function choose(choice) {
    const outcome = await busy({ controls: buttons, card, result }, async () => {
      const chosen = config();
      const accountKey = account.nativeKey || (await accountKeyOf(chosen));
      return workforceAccountChoose({ config: chosen, choice, accountKey });
    });
    if (outcome.ok) await refresh();
  }

  read.addEventListener("click", refresh);
  useWorkforce.addEventListener("click", () => choose("workforce"));
  useNative.addEventListener("click", () => choose("microsoft"));
  forget.addEventListener("click", () => choose(null));
}
