// What to do when the program asks to quit, or the person closes the
// window: go ahead when nothing is open, otherwise ask and name what would
// be lost.

import { formatBytes } from "./bytes.js";

/** One open save as the question names it: "report.pdf (original, 3.0 MiB of 30.0 MiB)". */
export function describeOpenSave(save) {
  return `${save.name} (${save.kind}, ${formatBytes(save.done)} of ${formatBytes(save.total)} written)`;
}

/**
 * openSaves: the list of OpenSaves. Answers
 *   {action: "proceed"} when nothing is open, or
 *   {action: "ask", title, items} naming each open save.
 */
export function quitDecision(openSaves) {
  if (!openSaves || openSaves.length === 0) return { action: "proceed" };
  const count = openSaves.length;
  return {
    action: "ask",
    title:
      count === 1
        ? "A save is still in progress. Quitting now cancels it and removes the partly written file."
        : `${count} saves are still in progress. Quitting now cancels them and removes the partly written files.`,
    items: openSaves.map(describeOpenSave),
  };
}
