// ukey sample extension, background part (Chromium service worker, Firefox
// background script). It owns the one connection to the native host.
//
// The host answers strictly in order and keeps the unsent rest of a long
// result process-wide, so exactly one request is on the wire at a time: a
// request of another tab waits until every "GetDataPackage" of the current
// one has been answered.

"use strict";

const UKEY_HOST_NAME = "cn.ktqelm.ukeyhost";
const PAGE_PORT_NAME = "ukey-page";

const api = globalThis.browser || globalThis.chrome;

let g_native = null;        // the connectNative port, null while closed
let g_nativeAnswered = false; // the current port delivered at least one reply
let g_current = null;       // the job on the wire
const g_queue = [];         // jobs waiting for the wire
const g_pages = new Set();  // connected content scripts

function reply(job, msg) {
  if (!job.page) return;    // its page has gone; the result is dropped
  msg.id = job.id;
  try {
    job.page.postMessage(msg);
  } catch (e) {
    job.page = null;
  }
}

function fail(job, code, message) {
  reply(job, { type: "error", code: code, message: message });
}

function openNative() {
  g_nativeAnswered = false;
  const port = api.runtime.connectNative(UKEY_HOST_NAME);
  port.onMessage.addListener((msg) => onNativeMessage(port, msg));
  port.onDisconnect.addListener((p) => onNativeGone(port, p));
  return port;
}

function closeNative(reason) {
  if (!g_native) return;
  const port = g_native;
  g_native = null;
  try {
    port.disconnect();
  } catch (e) {
    // already gone
  }
  if (g_current) {
    fail(g_current, "protocol", reason);
    g_current = null;
  }
}

function sendToHost(obj) {
  g_native.postMessage(obj);
}

function runNext() {
  if (g_current) return;
  while (g_queue.length && !g_queue[0].page) g_queue.shift();
  if (!g_queue.length) {
    // Nobody left to serve: let the host see end of input and exit, rather
    // than leave it running after the last page has closed.
    if (g_pages.size === 0) closeNative("no page connected");
    return;
  }
  const job = g_queue.shift();
  if (!g_native) {
    try {
      g_native = openNative();
    } catch (e) {
      g_native = null;
      fail(job, "host-unavailable", "ukey host cannot be started: " + e.message);
      runNext();
      return;
    }
  }
  g_current = job;
  job.parts = [];
  job.received = 0;
  // "CmdType" first; the page's members cannot override it (checked on entry).
  const request = Object.assign({ CmdType: job.cmd }, job.params);
  try {
    sendToHost(request);
  } catch (e) {
    g_current = null;
    fail(job, "host-unavailable", "ukey host cannot be reached: " + e.message);
    closeNative("send failed");
    runNext();
  }
}

function finish(job, text) {
  g_current = null;
  reply(job, { type: "result", resp: text });
  runNext();
}

function onNativeMessage(port, msg) {
  if (port !== g_native) return;
  g_nativeAnswered = true;
  const job = g_current;
  if (!job) {
    closeNative("reply without request");
    return;
  }
  const wanted = job.parts.length ? "GetDataPackage" : job.cmd;
  if (!msg || typeof msg !== "object" || msg.CmdType !== wanted) {
    // Out of step with the host: start over with a fresh one.
    closeNative("unexpected reply from the ukey host");
    runNext();
    return;
  }
  const resp = msg.Resp;
  if (typeof resp === "string") {
    if (job.parts.length) {
      closeNative("long result broken off by the ukey host: " + resp);
      runNext();
      return;
    }
    finish(job, resp);
    return;
  }
  if (!resp || typeof resp !== "object" || typeof resp.content !== "string" ||
      typeof resp.leftsize !== "number" || resp.leftsize < 0) {
    closeNative("malformed package from the ukey host");
    runNext();
    return;
  }
  job.parts.push(resp.content);
  job.received += resp.content.length;
  if (resp.leftsize === 0) {
    finish(job, job.parts.join(""));
    return;
  }
  reply(job, { type: "progress", leftsize: resp.leftsize, received: job.received,
               packages: job.parts.length });
  try {
    sendToHost({ CmdType: "GetDataPackage" });
  } catch (e) {
    closeNative("ukey host cannot be reached: " + e.message);
    runNext();
  }
}

function onNativeGone(port, p) {
  if (port !== g_native) return;
  // Chromium reports the reason in runtime.lastError, Firefox in port.error.
  const err = (api.runtime.lastError && api.runtime.lastError.message) ||
              (p && p.error && p.error.message) || "the ukey host has exited";
  g_native = null;
  const job = g_current;
  g_current = null;
  if (job) {
    if (g_nativeAnswered) {
      fail(job, "host-exited", "ukey host exited during the request: " + err);
    } else {
      fail(job, "host-unavailable", "ukey host unavailable: " + err);
    }
  }
  runNext();
}

function badRequest(msg) {
  if (typeof msg.cmd !== "string" || msg.cmd === "") return "command name missing";
  // Packages are fetched here; a page asking for them would take another
  // request's rest.
  if (msg.cmd === "GetDataPackage") return "GetDataPackage is fetched by the extension";
  if (msg.params === null || typeof msg.params !== "object" || Array.isArray(msg.params)) {
    return "parameters must be an object";
  }
  // The host finds members regardless of letter case.
  for (const k of Object.keys(msg.params)) {
    if (k.toLowerCase() === "cmdtype") return "parameters must not hold CmdType";
  }
  return null;
}

api.runtime.onConnect.addListener((page) => {
  if (page.name !== PAGE_PORT_NAME) return;
  g_pages.add(page);
  page.onMessage.addListener((msg) => {
    if (!msg || msg.type !== "call") return;
    const job = { id: msg.id, cmd: msg.cmd, params: msg.params || {}, page: page };
    const why = badRequest(job);
    if (why) {
      fail(job, "bad-request", why);
      return;
    }
    g_queue.push(job);
    runNext();
  });
  page.onDisconnect.addListener(() => {
    g_pages.delete(page);
    // Its queued jobs are dropped; a job on the wire runs to its end so the
    // host stays in step, and its answer is discarded.
    if (g_current && g_current.page === page) g_current.page = null;
    for (const job of g_queue) if (job.page === page) job.page = null;
    runNext();
  });
});
