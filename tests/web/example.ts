// A typed page script over the module: what a web developer writes. The
// lines marked @ts-expect-error must stay errors, so the declarations keep
// refusing wrong names, keys and types.
import {
  appWindow,
  beginOriginalSave,
  finishOriginalSave,
  finishQuit,
  invoke,
  isBrokerError,
  listen,
  oidcRefresh,
  unlisten,
  updater,
  workforceSessionRefresh,
  writeOriginalSave,
  type AccessGrant,
  type NativeToken,
  type RiloEvent,
} from "../../web/api/rilo.js";

export async function saveOriginal(name: string, sha256: string, bytes: Uint8Array): Promise<string | null> {
  const sessionId: string | null = await beginOriginalSave({ name, sha256, byteLength: bytes.byteLength });
  if (sessionId === null) return null;
  await writeOriginalSave({ sessionId, bytes });
  return finishOriginalSave({ sessionId });
}

export async function refreshToken(): Promise<NativeToken | string> {
  try {
    return await oidcRefresh({ config: { authority: "https://127.0.0.1/tenant", clientId: "id", scope: "openid" } });
  } catch (error: unknown) {
    if (isBrokerError(error)) {
      const status: number | undefined = error.status;
      return `${error.code} ${status ?? ""} ${error.message} ${error.requestId ?? ""}`;
    }
    return String(error);
  }
}

export async function watch(): Promise<void> {
  const quit = await listen("rilo:quit-requested", (event: RiloEvent<"rilo:quit-requested">) => {
    const nothing: null = event.payload;
    void nothing;
    void finishQuit();
  });
  const recovery = await listen("rilo:original-save-recovery", (event) => {
    const notices: string[] = event.payload;
    console.log(notices.join("\n"));
  });
  await listen("rilo:updater-progress", (event) => {
    const p = event.payload;
    if (p.event === "Started") console.log(p.contentLength ?? "unknown length");
    if (p.event === "Progress") console.log(p.chunkLength);
  });
  await unlisten(quit);
  await unlisten(recovery);
}

export async function windowAndUpdates(): Promise<void> {
  await appWindow.minimize();
  await appWindow.setSize({ width: 800, height: 600 });
  const fullscreen: boolean = await appWindow.isFullscreen();
  await appWindow.setFullscreen({ value: !fullscreen });
  const update = await updater.check();
  if (update !== null) console.log(update.version, update.currentVersion);
  const grant: AccessGrant | null = await workforceSessionRefresh();
  const version: string = await invoke("app|version");
  const path: string = await invoke("export_text", { name: "notes.txt", content: grant ? version : "" });
  console.log(path);
}

export async function mistakes(): Promise<void> {
  // @ts-expect-error byteLength is required
  await beginOriginalSave({ name: "a.pdf", sha256: "00" });
  // @ts-expect-error byteLength is a number
  await beginOriginalSave({ name: "a.pdf", sha256: "00", byteLength: "12" });
  // @ts-expect-error no such command
  await invoke("remove_everything");
  // @ts-expect-error the program sends no such event
  await listen("rilo:something-else", () => {});
  // @ts-expect-error the answer is a path string, not a number
  const n: number = await finishOriginalSave({ sessionId: "s" });
  void n;
}
