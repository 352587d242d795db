// The native sign-in's identity-provider configuration, remembered in the
// page's storage.

import { sha256Hex } from "./digest.js";

export const CONFIG_KEY = "rilo.nativeOidcConfig";

export const EMPTY_CONFIG = Object.freeze({ authority: "", clientId: "", scope: "" });

/** The remembered configuration, or the empty one. */
export function loadConfig(storage) {
  try {
    const saved = JSON.parse(storage.getItem(CONFIG_KEY) || "null");
    if (saved && typeof saved === "object") {
      return {
        authority: String(saved.authority || ""),
        clientId: String(saved.clientId || ""),
        scope: String(saved.scope || ""),
      };
    }
  } catch {
    // A damaged entry is forgotten.
  }
  return { ...EMPTY_CONFIG };
}

export function saveConfig(storage, config) {
  storage.setItem(
    CONFIG_KEY,
    JSON.stringify({ authority: config.authority, clientId: config.clientId, scope: config.scope }));
}

/** What is missing before the configuration can be used, or null. */
export function configProblem(config) {
  if (!config.authority.trim()) return "Enter the authority (an https address).";
  if (!config.clientId.trim()) return "Enter the client id.";
  if (!config.scope.trim()) return "Enter the scope.";
  return null;
}

/** The configuration as the commands take it: trimmed values. */
export function trimmedConfig(config) {
  return { authority: config.authority.trim(), clientId: config.clientId.trim(), scope: config.scope.trim() };
}

/** The account key of a configuration: SHA-256 over authority, NUL, client id, NUL, scope. */
export function accountKeyOf(config, subtle) {
  const text = `${config.authority}\u0000${config.clientId}\u0000${config.scope}`;
  return sha256Hex(new TextEncoder().encode(text), subtle);
}
