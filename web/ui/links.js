// Addresses that leave the application through the system browser.

import { openExternalUrl } from "../api/rilo.js";
import { busy, byId, h, showResult } from "./dom.js";

export const EXAMPLE_LINKS = [
  { url: "https://www.dropbox.com/home", path: "Trusted site: opens at once." },
  { url: "https://example.org/", path: "Other site: Rilo asks before opening it." },
  { url: "https://www.dropbox.com:8443/", path: "Trusted site on another port: Rilo asks, showing the port." },
  { url: "http://example.org/", path: "Not https: Rilo refuses it." },
];

export function setUpLinks() {
  const list = byId("link-list");
  const result = byId("link-result");
  const buttons = [];

  async function open(url, button) {
    const outcome = await busy({ controls: buttons, result }, () => openExternalUrl({ url }));
    if (outcome.ok) showResult(result, `${url}: opened in the browser, or the confirmation was declined.`);
    button.focus();
  }

  for (const link of EXAMPLE_LINKS) {
    const button = h("button", { type: "button", className: "link-button", text: link.url });
    button.addEventListener("click", () => open(link.url, button));
    buttons.push(button);
    list.append(h("li", {}, button, h("span", { className: "muted", text: link.path })));
  }
  const custom = byId("link-custom-open");
  buttons.push(custom);
  custom.addEventListener("click", () => open(byId("link-custom").value.trim(), custom));
}
