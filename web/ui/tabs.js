// The panel list: one panel shown at a time, arrow keys move between tabs.

import { byId } from "./dom.js";

export function setUpTabs() {
  const list = byId("panel-tabs");
  const tabs = Array.from(list.querySelectorAll('[role="tab"]'));

  function select(tab, focus) {
    for (const other of tabs) {
      const selected = other === tab;
      other.setAttribute("aria-selected", String(selected));
      other.tabIndex = selected ? 0 : -1;
      byId(other.getAttribute("aria-controls")).hidden = !selected;
    }
    if (focus) tab.focus();
    document.dispatchEvent(new CustomEvent("rilo-panel-shown", { detail: tab.getAttribute("aria-controls") }));
  }

  for (const tab of tabs) tab.addEventListener("click", () => select(tab, false));
  list.addEventListener("keydown", (event) => {
    const at = tabs.indexOf(document.activeElement);
    if (at < 0) return;
    const next = { ArrowDown: at + 1, ArrowRight: at + 1, ArrowUp: at - 1, ArrowLeft: at - 1, Home: 0, End: tabs.length - 1 }[
      event.key
    ];
    if (next === undefined) return;
    event.preventDefault();
    select(tabs[(next + tabs.length) % tabs.length], true);
  });
  return { show: (panelId) => select(tabs.find((t) => t.getAttribute("aria-controls") === panelId), false) };
}
