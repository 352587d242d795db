// The page's own title bar, for windows whose native buttons are hidden:
// drag to move, double-click to maximise, and the three window buttons.

import { appWindow } from "../api/rilo.js";
import { byId, showError } from "./dom.js";

export function setUpTitleBar({ requestClose, problems }) {
  if (globalThis.__RILO_WINDOW_CONTROLS__ !== true) return false;
  const bar = byId("titlebar");
  bar.hidden = false;
  document.body.classList.add("with-titlebar");

  const report = (error) => showError(problems, error);
  const drag = byId("titlebar-drag");
  // A move starts once the pressed pointer really moves: a click or a
  // double-click alone never hands the pointer to the window manager.
  let pressedAt = null;
  drag.addEventListener("mousedown", (event) => {
    pressedAt = event.button === 0 ? [event.screenX, event.screenY] : null;
  });
  drag.addEventListener("mousemove", (event) => {
    if (!pressedAt || (event.buttons & 1) === 0) {
      pressedAt = null;
      return;
    }
    if (Math.hypot(event.screenX - pressedAt[0], event.screenY - pressedAt[1]) < 4) return;
    pressedAt = null;
    appWindow.startDragging().catch(report);
  });
  drag.addEventListener("mouseup", () => (pressedAt = null));
  drag.addEventListener("dblclick", (event) => {
    if (event.button === 0) appWindow.toggleMaximize().catch(report);
  });
  byId("window-minimize").addEventListener("click", () => appWindow.minimize().catch(report));
  byId("window-maximize").addEventListener("click", () => appWindow.toggleMaximize().catch(report));
  byId("window-close").addEventListener("click", () => requestClose());
  return true;
}
