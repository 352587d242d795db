// What the system reports about the main window, read again when the
// window gains or loses the focus or is shown or hidden.

import { nativeWindowVisibility } from "../api/rilo.js";
import { formatTime } from "../lib/session.js";
import { busy, byId, clearResult, h } from "./dom.js";

const FIELDS = [
  ["supported", "Read from the system"],
  ["windowAttached", "Page attached to the window"],
  ["viewHiddenAncestor", "Page hidden"],
  ["windowVisible", "Window visible"],
  ["minimized", "Minimised"],
  ["keyWindow", "Has the keyboard focus"],
  ["appHidden", "Application hidden"],
  ["occlusionVisible", "Not covered"],
];

export function setUpEvidence() {
  const list = byId("evidence");
  const time = byId("evidence-time");
  const result = byId("evidence-result");
  const button = byId("evidence-refresh");
  let reading = null;

  function render(evidence) {
    list.replaceChildren();
    for (const [key, label] of FIELDS) {
      const value = evidence[key];
      const text = value === undefined ? "not reported" : value ? "yes" : "no";
      list.append(h("dt", { text: label }), h("dd", { text, "data-key": key, "data-value": String(value) }));
    }
    time.textContent = `Read at ${formatTime(new Date())}.`;
    clearResult(result);
  }

  async function read() {
    if (reading) return reading;
    reading = busy({ controls: [button], result }, async () => render(await nativeWindowVisibility()));
    try {
      return await reading;
    } finally {
      reading = null;
    }
  }

  button.addEventListener("click", read);
  window.addEventListener("focus", read);
  window.addEventListener("blur", read);
  document.addEventListener("visibilitychange", read);
  read();
  return { read };
}
