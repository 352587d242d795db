// The Rilo desktop bridge for web pages: one function per command, the
// events, and the host's window, app and updater commands, over the bridge
// that the desktop program installs as window.__RILO__. Types and the
// reference of every command: rilo-api.d.ts, docs/commands.md.
//
//   import { beginOriginalSave, listen, isBrokerError } from "./api/rilo.js";
//   const sessionId = await beginOriginalSave({ name, sha256, byteLength });
//
// A failed call rejects with the message string the native side sent, or,
// for the sign-in commands, with a BrokerError that keeps every field.
// Plain ES module, no dependencies, no eval.

const NO_BRIDGE = "The Rilo desktop bridge is not available in this page.";

function bridge() {
  const native = globalThis.__RILO__;
  return native && typeof native.invoke === "function" ? native : null;
}

/** True when the page runs inside the desktop program. */
export function available() {
  return bridge() !== null;
}

/** The structured error of the sign-in commands. */
export class BrokerError extends Error {
  constructor(data) {
    super(data.message);
    this.name = "BrokerError";
    this.kind = data.kind;
    this.code = data.code;
    if (data.status !== undefined && data.status !== null) this.status = data.status;
    if (data.requestId !== undefined && data.requestId !== null) this.requestId = data.requestId;
  }

  toJSON() {
    const data = { kind: this.kind, code: this.code };
    if (this.status !== undefined) data.status = this.status;
    data.message = this.message;
    if (this.requestId !== undefined) data.requestId = this.requestId;
    return data;
  }
}

export function isBrokerError(value) {
  return value instanceof BrokerError;
}

function looksStructured(value) {
  return (
    value !== null &&
    typeof value === "object" &&
    (value.kind === "api" || value.kind === "local") &&
    typeof value.code === "string" &&
    typeof value.message === "string"
  );
}

// Structured errors become BrokerError objects; messages stay strings.
function typedError(value) {
  return looksStructured(value) ? new BrokerError(value) : value;
}

/** Calls a command by name. */
export function invoke(command, args) {
  const native = bridge();
  if (!native) return Promise.reject(NO_BRIDGE);
  let pending;
  try {
    pending = Promise.resolve(native.invoke(command, args || {}));
  } catch (error) {
    pending = Promise.reject(error);
  }
  return pending.catch((error) => {
    throw typedError(error);
  });
}

/** Delivers an event to the handler until unlisten; resolves with its id. */
export function listen(event, handler) {
  const native = bridge();
  if (!native) return Promise.reject(NO_BRIDGE);
  if (typeof handler !== "function") return Promise.reject("listen needs a handler function.");
  return Promise.resolve(native.listen(event, handler)).catch((error) => {
    throw typedError(error);
  });
}

/** Stops a listener. */
export function unlisten(id) {
  const native = bridge();
  if (!native) return Promise.reject(NO_BRIDGE);
  return Promise.resolve(native.unlisten(id)).then(
    () => undefined,
    (error) => {
      throw typedError(error);
    });
}

const call = (command) => (args) => invoke(command, args);

// ---- The program's commands ---------------------------------------------------

export const loadWorkspace = call("load_workspace");
export const saveWorkspace = call("save_workspace");
export const purgeWorkspaces = call("purge_workspaces");
export const exportText = call("export_text");
export const exportBinary = call("export_binary");
export const beginOriginalSave = call("begin_original_save");
export const beginImportOriginalSave = call("begin_import_original_save");
export const writeOriginalSave = call("write_original_save");
export const finishOriginalSave = call("finish_original_save");
export const abortOriginalSave = call("abort_original_save");
export const beginExportSave = call("begin_export_save");
export const writeExportSave = call("write_export_save");
export const finishExportSave = call("finish_export_save");
export const abandonExportSave = call("abandon_export_save");
export const finishQuit = call("finish_quit");
export const oidcSignIn = call("oidc_sign_in");
export const oidcPairingReauthenticate = call("oidc_pairing_reauthenticate");
export const oidcRefresh = call("oidc_refresh");
export const oidcSignOut = call("oidc_sign_out");
export const workforceSignInStart = call("workforce_sign_in_start");
export const workforceAccountState = call("workforce_account_state");
export const workforceAccountChoose = call("workforce_account_choose");
export const workforceSignInFinish = call("workforce_sign_in_finish");
export const workforceSignInCancel = call("workforce_sign_in_cancel");
export const workforceSessionRefresh = call("workforce_session_refresh");
export const workforceSignOut = call("workforce_sign_out");
export const openExternalUrl = call("open_external_url");
export const nativeWindowVisibility = call("native_window_visibility");

// ---- The host's commands -----------------------------------------------------

export const app = Object.freeze({
  version: call("app|version"),
  restart: call("process|restart"),
});

export const appWindow = Object.freeze({
  close: call("window|close"),
  currentMonitor: call("window|current_monitor"),
  destroy: call("window|destroy"),
  innerSize: call("window|inner_size"),
  isFullscreen: call("window|is_fullscreen"),
  minimize: call("window|minimize"),
  scaleFactor: call("window|scale_factor"),
  setFullscreen: call("window|set_fullscreen"),
  setMinSize: call("window|set_min_size"),
  setSize: call("window|set_size"),
  startDragging: call("window|start_dragging"),
  toggleMaximize: call("window|toggle_maximize"),
  setWebviewZoom: call("webview|set_webview_zoom"),
});

/** Download progress arrives as "rilo:updater-progress" events. */
export const updater = Object.freeze({
  check: call("updater|check"),
  download: call("updater|download"),
  downloadAndInstall: call("updater|download_and_install"),
  install: call("updater|install"),
});
