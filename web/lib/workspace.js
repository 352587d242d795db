// The workspace document as the page edits it: the local storage limit and
// the checks the program makes when it stores one.

export const WORKSPACE_LIMIT_BYTES = 15 * 1024 * 1024;

export const SAMPLE_WORKSPACE = JSON.stringify({ schemaVersion: 1, tenantId: "sample-tenant", notes: [] }, null, 2);

/** UTF-8 length of a text. */
export function utf8Length(text) {
  return new TextEncoder().encode(text).byteLength;
}

/** A note on the document before saving, or null when it looks storable. */
export function workspaceProblem(text) {
  if (utf8Length(text) > WORKSPACE_LIMIT_BYTES) return "The document is larger than the local storage limit.";
  let value;
  try {
    value = JSON.parse(text);
  } catch (error) {
    return `The document is not JSON: ${error.message}`;
  }
  if (!value || typeof value !== "object" || Array.isArray(value)) return "The document must be a JSON object.";
  if (value.schemaVersion !== 1) return 'The document needs "schemaVersion": 1.';
  if (typeof value.tenantId !== "string") return 'The document needs a "tenantId" text.';
  return null;
}

// A text box lays out each line whole: in the window one line of 1 MiB takes
// about 15 seconds and one of 2 MiB more than 30, while the same bytes in
// short lines show at once. A document with a longer line than this (a
// compact JSON text is one line) is shown only in part.
export const LONGEST_SHOWN_LINE = 20000;

/** Whether a text has a line longer than `limit` characters. */
export function hasOverlongLine(text, limit = LONGEST_SHOWN_LINE) {
  for (let start = 0; start <= text.length; ) {
    let end = text.indexOf("\n", start);
    if (end === -1) end = text.length;
    if (end - start > limit) return true;
    start = end + 1;
  }
  return false;
}

/** The start of a text, at most `length` characters, never ending inside a character. */
export function previewOf(text, length = 4000) {
  if (text.length <= length) return text;
  const last = text.charCodeAt(length - 1);
  return text.slice(0, last >= 0xd800 && last <= 0xdbff ? length - 1 : length);
}

/** The member scope of an account key: "member-" and the key's digits. */
export function memberScope(accountKey) {
  return `member-${accountKey}`;
}
