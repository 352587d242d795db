// Small DOM helpers shared by the panels.

import { errorFields, errorText } from "../lib/errors.js";

export const byId = (id) => document.getElementById(id);

/** An element with text or children. */
export function h(tag, props = {}, ...children) {
  const element = document.createElement(tag);
  for (const [key, value] of Object.entries(props)) {
    if (key === "className") element.className = value;
    else if (key === "text") element.textContent = value;
    else element.setAttribute(key, value);
  }
  for (const child of children) element.append(child);
  return element;
}

/** Shows a success line in a result area. */
export function showResult(target, text) {
  target.replaceChildren(h("p", { className: "ok", text }));
}

/** Shows a failure exactly as the program answered it, with its fields. */
export function showError(target, error) {
  const message = h("p", { className: "error", role: "alert", text: errorText(error) });
  const fields = errorFields(error);
  if (fields.length === 0) {
    target.replaceChildren(message);
    return;
  }
  const list = h("dl", { className: "error-fields" });
  for (const [label, value] of fields) list.append(h("dt", { text: label }), h("dd", { text: value }));
  target.replaceChildren(message, list);
}

export function clearResult(target) {
  target.replaceChildren();
}

/**
 * Runs a call while its controls are disabled and its card says it is busy;
 * a failure lands in `result`. Answers {ok: true, value} or {ok: false}.
 */
export async function busy({ controls = [], card = null, result = null }, work) {
  const wereDisabled = controls.map((control) => control.disabled);
  for (const control of controls) control.disabled = true;
  if (card) card.setAttribute("aria-busy", "true");
  if (result) result.replaceChildren(h("p", { className: "muted", text: "Working…" }));
  try {
    const value = await work();
    if (result && result.firstChild && result.firstChild.textContent === "Working…") clearResult(result);
    return { ok: true, value };
  } catch (error) {
    if (result) showError(result, error);
    return { ok: false, error };
  } finally {
    controls.forEach((control, i) => (control.disabled = wereDisabled[i]));
    if (card) card.removeAttribute("aria-busy");
  }
}
