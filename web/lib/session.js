// What the page tells about a sign-in: whether it holds one and until when,
// never the token itself.

/** A time as the page shows it: local date and time to the second. */
export function formatTime(date) {
  if (!(date instanceof Date) || Number.isNaN(date.getTime())) return "an unknown time";
  const pad = (n) => String(n).padStart(2, "0");
  return (
    `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())} ` +
    `${pad(date.getHours())}:${pad(date.getMinutes())}:${pad(date.getSeconds())}`
  );
}

/** The native sign-in's token ({accessToken, expiresAt: RFC 3339, accountKey}). */
export function describeNativeToken(token) {
  if (!token) return "Signed out.";
  return `Signed in, expires at ${formatTime(new Date(token.expiresAt))}.`;
}

/** The workforce session's grant ({accessToken, expiresAt: ms since the epoch}), or null. */
export function describeGrant(grant) {
  if (!grant) return "Signed out.";
  return `Signed in, expires at ${formatTime(new Date(grant.expiresAt))}.`;
}

/** The first digits of an account key, enough to tell accounts apart. */
export function shortKey(accountKey) {
  return typeof accountKey === "string" && accountKey.length > 12 ? `${accountKey.slice(0, 12)}…` : accountKey || "";
}
