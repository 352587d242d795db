// The reference web client's logic over a fake bridge: saves in 1 MiB
// chunks with progress, cancelled or failed saves aborted, hashes, how
// failures are shown, the quit decision, polling, the remembered sign-in
// configuration and update progress.
import { test, beforeEach } from "node:test";
import assert from "node:assert/strict";
import { createHash } from "node:crypto";

import { BrokerError } from "../../web/api/rilo.js";
import { chunkRanges, formatBytes, percentDone, progressText } from "../../web/lib/bytes.js";
import { sha256Hex } from "../../web/lib/digest.js";
import { errorFields, errorText } from "../../web/lib/errors.js";
import { pollUntilFinished } from "../../web/lib/poll.js";
import { quitDecision } from "../../web/lib/quit.js";
import { OpenSaves, blobSource, bytesSource, saveThroughPanel } from "../../web/lib/saves.js";
import { describeGrant, describeNativeToken } from "../../web/lib/session.js";
import { CONFIG_KEY, accountKeyOf, configProblem, loadConfig, saveConfig } from "../../web/lib/settings.js";
import { NO_UPDATER, initialDownload, isNoUpdater, nextDownload } from "../../web/lib/updates.js";
import { LONGEST_SHOWN_LINE, hasOverlongLine, previewOf, workspaceProblem } from "../../web/lib/workspace.js";

const MiB = 1024 * 1024;

// The bridge as the desktop program installs it, answering the save
// commands like a registry that keeps what it was sent.
class FakeBridge {
  constructor() {
    this.calls = [];
    this.written = [];
    this.panel = "session-1"; // what the save panel answers: a session id or null
    this.failWriteAt = -1;
  }
  invoke(command, args) {
    this.calls.push({ command, args });
    switch (command) {
      case "begin_original_save":
      case "begin_export_save":
        return Promise.resolve(this.panel);
      case "write_original_save":
      case "write_export_save":
        if (this.written.length === this.failWriteAt) return Promise.reject("No space left on device (os error 28)");
        this.written.push(Uint8Array.from(args.bytes));
        return Promise.resolve(null);
      case "finish_original_save":
      case "finish_export_save":
        return Promise.resolve("/home/someone/saved.bin");
      default:
        return Promise.resolve(null);
    }
  }
  listen() {
    return Promise.resolve(1);
  }
  unlisten() {
    return Promise.resolve(null);
  }
  commands() {
    return this.calls.map((c) => c.command);
  }
}

let bridge;
beforeEach(() => {
  bridge = new FakeBridge();
  globalThis.__RILO__ = bridge;
});

function patterned(length) {
  const bytes = new Uint8Array(length);
  for (let i = 0; i < length; i++) bytes[i] = (i * 31 + (i >> 11)) & 255;
  return bytes;
}

const sha256 = (bytes) => createHash("sha256").update(bytes).digest("hex");

test("chunk ranges cover every byte once, in order, 1 MiB at most", () => {
  const cases = [
    [0, []],
    [1, [[0, 1]]],
    [MiB, [[0, MiB]]],
    [MiB + 1, [[0, MiB], [MiB, MiB + 1]]],
    [3 * MiB - 5, [[0, MiB], [MiB, 2 * MiB], [2 * MiB, 3 * MiB - 5]]],
  ];
  for (const [total, ranges] of cases) assert.deepEqual(chunkRanges(total), ranges, `total ${total}`);
  assert.deepEqual(chunkRanges(10, 4), [[0, 4], [4, 8], [8, 10]]);
  assert.throws(() => chunkRanges(-1), RangeError);
  assert.throws(() => chunkRanges(10, 0), RangeError);
});

test("progress reads in whole percent and says 100 only when done", () => {
  const cases = [
    [0, 100, 0],
    [1, 3, 33],
    [999, 1000, 99],
    [1000, 1000, 100],
    [0, 0, 0],
  ];
  for (const [done, total, percent] of cases) assert.equal(percentDone(done, total), percent, `${done}/${total}`);
  assert.equal(formatBytes(1), "1 byte");
  assert.equal(formatBytes(1023), "1023 bytes");
  assert.equal(formatBytes(1536), "1.5 KiB");
  assert.equal(formatBytes(30 * MiB), "30.0 MiB");
  assert.equal(progressText(15 * MiB, 30 * MiB), "15.0 MiB of 30.0 MiB (50 %)");
  assert.equal(progressText(2048, null), "2.0 KiB");
});

test("the page's SHA-256 is the standard one", async () => {
  for (const bytes of [new Uint8Array(0), new TextEncoder().encode("abc"), patterned(3 * MiB + 7)])
    assert.equal(await sha256Hex(bytes), sha256(bytes));
  assert.equal(
    await sha256Hex(new TextEncoder().encode("abc")),
    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
});

test("a save declares name, digest and length, writes 1 MiB chunks with progress, and finishes", async () => {
  const bytes = patterned(5 * MiB + 123);
  const saves = new OpenSaves();
  const stages = [];
  const progress = [];
  const seenOpen = [];
  saves.observe((list) => seenOpen.push(list.length));
  const outcome = await saveThroughPanel({
    kind: "original",
    name: "report.pdf",
    source: blobSource(new Blob([bytes])),
    saves,
    onStage: (s) => stages.push(s),
    onProgress: (done, total) => progress.push([done, total]),
  });

  assert.deepEqual(outcome, { status: "saved", path: "/home/someone/saved.bin", sha256: sha256(bytes) });
  assert.deepEqual(bridge.calls[0], {
    command: "begin_original_save",
    args: { name: "report.pdf", sha256: sha256(bytes), byteLength: bytes.byteLength },
  });
  assert.deepEqual(bridge.commands(), [
    "begin_original_save",
    ...Array(6).fill("write_original_save"),
    "finish_original_save",
  ]);
  for (const call of bridge.calls.slice(1, -1)) {
    assert.equal(call.args.sessionId, "session-1");
    assert.ok(call.args.bytes instanceof Uint8Array, "chunks travel as bytes");
  }
  assert.deepEqual(bridge.written.map((c) => c.byteLength), [MiB, MiB, MiB, MiB, MiB, 123]);
  assert.equal(sha256(Buffer.concat(bridge.written)), sha256(bytes));
  assert.deepEqual(stages, ["hashing", "choosing", "writing", "finishing"]);
  assert.deepEqual(progress.map(([done]) => done), [0, MiB, 2 * MiB, 3 * MiB, 4 * MiB, 5 * MiB, 5 * MiB + 123]);
  assert.ok(progress.every(([, total]) => total === bytes.byteLength));
  assert.equal(saves.size, 0, "nothing stays open after the finish");
  assert.ok(seenOpen.includes(1), "the save was listed while it ran");
});

test("a given digest is declared as it is, and exports use the export commands", async () => {
  const bytes = new TextEncoder().encode('{"schemaVersion":1}');
  const outcome = await saveThroughPanel({ kind: "export", name: "w.json", source: bytesSource(bytes), sha256: "ab".repeat(32) });
  assert.equal(outcome.status, "saved");
  assert.deepEqual(bridge.commands(), ["begin_export_save", "write_export_save", "finish_export_save"]);
  assert.equal(bridge.calls[0].args.sha256, "ab".repeat(32));
});

test("a save cancelled in the panel writes nothing and leaves nothing open", async () => {
  bridge.panel = null;
  const saves = new OpenSaves();
  const outcome = await saveThroughPanel({ name: "a.bin", source: bytesSource(patterned(10)), saves });
  assert.deepEqual(outcome, { status: "cancelled", at: "panel" });
  assert.deepEqual(bridge.commands(), ["begin_original_save"]);
  assert.equal(saves.size, 0);
});

test("cancelling half way stops the chunks and aborts the session", async () => {
  const controller = new AbortController();
  const saves = new OpenSaves();
  const outcome = await saveThroughPanel({
    name: "big.bin",
    source: bytesSource(patterned(8 * MiB)),
    signal: controller.signal,
    saves,
    onProgress: (done) => done >= 4 * MiB && controller.abort(),
  });
  assert.deepEqual(outcome, { status: "cancelled", at: "writing" });
  assert.deepEqual(bridge.commands(), [
    "begin_original_save",
    ...Array(4).fill("write_original_save"),
    "abort_original_save",
  ]);
  assert.deepEqual(bridge.calls.at(-1).args, { sessionId: "session-1" });
  assert.equal(saves.size, 0);
});

test("a failed chunk aborts the session and rejects with the program's message", async () => {
  bridge.failWriteAt = 2;
  const saves = new OpenSaves();
  await assert.rejects(
    saveThroughPanel({ kind: "export", name: "x.json", source: bytesSource(patterned(4 * MiB)), saves }),
    (error) => error === "No space left on device (os error 28)");
  assert.deepEqual(bridge.commands(), [
    "begin_export_save",
    "write_export_save",
    "write_export_save",
    "write_export_save",
    "abandon_export_save",
  ]);
  assert.equal(saves.size, 0);
});

test("failures show the exact message, and structured ones every field", () => {
  const broker = new BrokerError({
    kind: "api",
    code: "AUTH_CODE_INVALID",
    status: 400,
    message: "Enter the code from your email.",
    requestId: "3f1c2a9e-0000-4000-8000-000000000001",
  });
  const cases = [
    ["Original length or SHA-256 is invalid.", "Original length or SHA-256 is invalid.", []],
    [broker, "Enter the code from your email.", [
      ["Kind", "api"],
      ["Code", "AUTH_CODE_INVALID"],
      ["HTTP status", "400"],
      ["Request id", "3f1c2a9e-0000-4000-8000-000000000001"],
    ]],
    [new BrokerError({ kind: "local", code: "NATIVE_REQUIRED", message: "Open the main Rilo window." }),
      "Open the main Rilo window.", [["Kind", "local"], ["Code", "NATIVE_REQUIRED"]]],
    [new TypeError("Load failed"), "Load failed", []],
    [{ unexpected: true }, '{"unexpected":true}', []],
    [undefined, "The call failed without a message.", []],
  ];
  for (const [error, text, fields] of cases) {
    assert.equal(errorText(error), text);
    assert.deepEqual(errorFields(error), fields);
  }
});

test("quit goes ahead when nothing is open and otherwise names every open save", () => {
  assert.deepEqual(quitDecision([]), { action: "proceed" });
  const saves = new OpenSaves();
  saves.add("s1", "photo.raw", "original", 30 * MiB);
  saves.progress("s1", 12 * MiB);
  const one = quitDecision(saves.list());
  assert.equal(one.action, "ask");
  assert.match(one.title, /^A save is still in progress\./);
  assert.deepEqual(one.items, ["photo.raw (original, 12.0 MiB of 30.0 MiB written)"]);
  saves.add("s2", "rilo-workspace.json", "export", 2048);
  const two = quitDecision(saves.list());
  assert.match(two.title, /^2 saves are still in progress\./);
  assert.equal(two.items.length, 2);
  saves.remove("s1");
  saves.remove("s2");
  assert.deepEqual(quitDecision(saves.list()), { action: "proceed" });
});

test("a sign-in finished elsewhere is asked again until it answers, fails or is stopped", async () => {
  const sleeps = [];
  const sleep = (ms) => (sleeps.push(ms), Promise.resolve());
  const answers = [null, null, { accessToken: "t", expiresAt: 1 }];
  assert.deepEqual(await pollUntilFinished(() => Promise.resolve(answers.shift()), { sleep, interval: 7 }), {
    accessToken: "t",
    expiresAt: 1,
  });
  assert.deepEqual(sleeps, [7, 7]);

  const expired = new BrokerError({ kind: "local", code: "AUTH_ATTEMPT_EXPIRED", message: "Google sign-in expired. Start again." });
  let calls = 0;
  await assert.rejects(
    pollUntilFinished(() => (++calls === 2 ? Promise.reject(expired) : Promise.resolve(null)), { sleep }),
    (error) => error === expired);

  const controller = new AbortController();
  calls = 0;
  const stopped = await pollUntilFinished(
    () => {
      if (++calls === 3) controller.abort();
      return Promise.resolve(null);
    },
    { sleep, signal: controller.signal });
  assert.equal(stopped, null);
  assert.equal(calls, 3);
});

test("sign-in state says until when, never the token", () => {
  const token = { accessToken: "eyJhbGciOi.secret-part.sig", expiresAt: "2030-01-02T03:04:05Z", accountKey: "a".repeat(64) };
  const native = describeNativeToken(token);
  assert.match(native, /^Signed in, expires at 2030-01-0\d \d\d:\d\d:05\.$/);
  assert.ok(!native.includes("secret"));
  const grant = describeGrant({ accessToken: "opaque-access-token", expiresAt: Date.UTC(2030, 0, 2, 3, 4, 5) });
  assert.match(grant, /^Signed in, expires at 2030-01-0\d \d\d:\d\d:05\.$/);
  assert.ok(!grant.includes("opaque"));
  assert.equal(describeGrant(null), "Signed out.");
});

test("the native configuration is remembered, checked and keyed like the program keys it", async () => {
  const store = new Map();
  const storage = { getItem: (k) => (store.has(k) ? store.get(k) : null), setItem: (k, v) => store.set(k, v) };
  assert.deepEqual(loadConfig(storage), { authority: "", clientId: "", scope: "" });
  const config = { authority: "https://127.0.0.1:8443/tenant", clientId: "rilo-desktop", scope: "openid offline_access" };
  saveConfig(storage, config);
  assert.deepEqual(loadConfig(storage), config);
  store.set(CONFIG_KEY, "{not json");
  assert.deepEqual(loadConfig(storage), { authority: "", clientId: "", scope: "" });

  assert.equal(configProblem(config), null);
  assert.equal(configProblem({ ...config, authority: " " }), "Enter the authority (an https address).");
  assert.equal(configProblem({ ...config, clientId: "" }), "Enter the client id.");
  assert.equal(configProblem({ ...config, scope: "" }), "Enter the scope.");

  const key = await accountKeyOf(config);
  assert.equal(key, sha256(Buffer.from("https://127.0.0.1:8443/tenant\0rilo-desktop\0openid offline_access")));
});

test("update progress adds up the chunks of one download", () => {
  let state = initialDownload();
  for (const payload of [
    { event: "Started", contentLength: 1000 },
    { event: "Progress", chunkLength: 400 },
    { event: "Progress", chunkLength: 600 },
    { event: "Finished" },
  ])
    state = nextDownload(state, payload);
  assert.deepEqual(state, { started: true, finished: true, total: 1000, received: 1000 });
  assert.deepEqual(nextDownload(initialDownload(), { event: "Started", contentLength: null }).total, null);
  assert.ok(isNoUpdater(NO_UPDATER));
  assert.ok(!isNoUpdater("The update manifest could not be read."));
});

test("the workspace note flags what the program would refuse", () => {
  const cases = [
    ['{"schemaVersion":1,"tenantId":"t"}', null],
    ['{"schemaVersion":2,"tenantId":"t"}', 'The document needs "schemaVersion": 1.'],
    ['{"schemaVersion":1}', 'The document needs a "tenantId" text.'],
    ["[1]", "The document must be a JSON object."],
    ["x".repeat(15 * MiB + 1), "The document is larger than the local storage limit."],
  ];
  for (const [text, problem] of cases) assert.equal(workspaceProblem(text), problem);
  assert.match(workspaceProblem("{"), /^The document is not JSON: /);
});

test("a document with a line too long for the text box is told apart, and its start cut between characters", () => {
  const line = (n) => "x".repeat(n);
  const cases = [
    ["", false],
    [line(LONGEST_SHOWN_LINE), false],
    [line(LONGEST_SHOWN_LINE + 1), true],
    [`${line(10)}\n${line(LONGEST_SHOWN_LINE)}\n${line(3)}`, false],
    [`${line(10)}\n${line(LONGEST_SHOWN_LINE + 1)}`, true],
    [`${line(LONGEST_SHOWN_LINE + 1)}\n`, true],
    [`${line(LONGEST_SHOWN_LINE)}\n`.repeat(50), false],
  ];
  for (const [text, overlong] of cases) assert.equal(hasOverlongLine(text), overlong, text.length);

  assert.equal(previewOf("short", 10), "short");
  assert.equal(previewOf("abcdef", 4), "abcd");
  // "😀" is two UTF-16 units: a cut between them moves before the pair.
  assert.equal(previewOf("abc😀def", 4), "abc");
  assert.equal(previewOf("abc😀def", 5), "abc😀");
});
