// Notices about saves that an earlier run left behind or that were cut
// short, in a list the person dismisses one by one.

import { listen } from "../api/rilo.js";
import { byId, h } from "./dom.js";

export async function setUpRecovery() {
  const section = byId("recovery");
  const list = byId("recovery-list");

  function add(notice) {
    const item = h("li", {}, h("span", { text: notice }));
    const dismiss = h("button", { type: "button", className: "small", text: "Dismiss", "aria-label": `Dismiss: ${notice}` });
    dismiss.addEventListener("click", () => {
      item.remove();
      section.hidden = list.childElementCount === 0;
    });
    item.append(dismiss);
    list.append(item);
    section.hidden = false;
  }

  // Notices sent before this listener existed are kept by the program and
  // delivered now.
  await listen("rilo:original-save-recovery", (event) => {
    for (const notice of Array.isArray(event.payload) ? event.payload : []) add(String(notice));
  });
}
