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

/** The member scope of an account key: "member-" and the key's digits. */
export function memberScope(accountKey) {
  return `member-${accountKey}`;
}
