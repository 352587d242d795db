// Saving bytes to a place the person picks: the begin call shows the save
// panel, the bytes follow in chunks, then finish links the file into place.
// Every session that is open is listed in an OpenSaves, which the quit and
// close decisions read.

import {
  beginOriginalSave,
  writeOriginalSave,
  finishOriginalSave,
  abortOriginalSave,
  beginExportSave,
  writeExportSave,
  finishExportSave,
  abandonExportSave,
} from "../api/rilo.js";
import { chunkRanges, MiB } from "./bytes.js";
import { sha256Hex } from "./digest.js";

/** The save commands of each kind. */
export const SAVE_KINDS = Object.freeze({
  original: {
    label: "original",
    begin: beginOriginalSave,
    write: writeOriginalSave,
    finish: finishOriginalSave,
    abort: abortOriginalSave,
  },
  export: {
    label: "export",
    begin: beginExportSave,
    write: writeExportSave,
    finish: finishExportSave,
    abort: abandonExportSave,
  },
});

/** The save sessions that are open, with how far each has come. */
export class OpenSaves {
  constructor() {
    this.sessions = new Map();
    this.observers = new Set();
  }

  add(sessionId, name, kind, total) {
    this.sessions.set(sessionId, { sessionId, name, kind, total, done: 0 });
    this.notify();
  }

  progress(sessionId, done) {
    const session = this.sessions.get(sessionId);
    if (!session) return;
    session.done = done;
    this.notify();
  }

  remove(sessionId) {
    if (this.sessions.delete(sessionId)) this.notify();
  }

  list() {
    return Array.from(this.sessions.values(), (s) => ({ ...s }));
  }

  get size() {
    return this.sessions.size;
  }

  observe(observer) {
    this.observers.add(observer);
    return () => this.observers.delete(observer);
  }

  notify() {
    const list = this.list();
    for (const observer of this.observers) observer(list);
  }
}

/** Reads [start, end) of a File or Blob (or anything with slice) as bytes. */
export function blobSource(blob) {
  return {
    size: blob.size,
    read: async (start, end) => new Uint8Array(await blob.slice(start, end).arrayBuffer()),
    all: async () => new Uint8Array(await blob.arrayBuffer()),
  };
}

/** Bytes already in memory as a source. */
export function bytesSource(bytes) {
  return {
    size: bytes.byteLength,
    read: async (start, end) => bytes.subarray(start, end),
    all: async () => bytes,
  };
}

/**
 * Saves a source through the save panel and answers one of
 *   {status: "saved", path, sha256}
 *   {status: "cancelled", at: "panel" | "writing"}
 * or rejects with the program's error (the session is then aborted).
 *
 * options: kind ("original" or "export"), name, source ({size, read, all}),
 * sha256 (computed from the source when absent), chunkSize (1 MiB),
 * signal (an AbortSignal: stops between chunks and aborts the session),
 * onStage(stage) with "hashing", "choosing", "writing", "finishing",
 * onProgress(done, total), saves (an OpenSaves).
 */
export async function saveThroughPanel(options) {
  const kind = SAVE_KINDS[options.kind || "original"];
  if (!kind) throw new Error(`Unknown save kind ${options.kind}.`);
  const { name, source, signal, saves } = options;
  const onStage = options.onStage || (() => {});
  const onProgress = options.onProgress || (() => {});
  const total = source.size;

  let sha256 = options.sha256;
  if (!sha256) {
    onStage("hashing");
    sha256 = await sha256Hex(await source.all());
  }
  if (signal && signal.aborted) return { status: "cancelled", at: "panel" };

  onStage("choosing");
  const sessionId = await kind.begin({ name, sha256, byteLength: total });
  if (sessionId === null) return { status: "cancelled", at: "panel" };
  if (saves) saves.add(sessionId, name, kind.label, total);

  const giveUp = async () => {
    try {
      await kind.abort({ sessionId });
    } catch {
      // The session is gone either way: the program aborts what it cannot finish.
    }
    if (saves) saves.remove(sessionId);
  };

  try {
    onStage("writing");
    onProgress(0, total);
    for (const [start, end] of chunkRanges(total, options.chunkSize || MiB)) {
      if (signal && signal.aborted) {
        await giveUp();
        return { status: "cancelled", at: "writing" };
      }
      await kind.write({ sessionId, bytes: await source.read(start, end) });
      if (saves) saves.progress(sessionId, end);
      onProgress(end, total);
    }
    if (signal && signal.aborted) {
      await giveUp();
      return { status: "cancelled", at: "writing" };
    }
    onStage("finishing");
    const path = await kind.finish({ sessionId });
    if (saves) saves.remove(sessionId);
    return { status: "saved", path, sha256 };
  } catch (error) {
    await giveUp();
    throw error;
  }
}
