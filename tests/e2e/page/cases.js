// Drives ukey.js the way a bank's page does and posts what it saw to the
// test's loopback server, which does the checking.
"use strict";

const SIGN_XML = "<T><N>张三</N><A>100.00</A><M>转账 “测试” 汇款</M></T>";
const SIGN_KEY = "转账 100.00 元 给 张三";

function post(path, body) {
  return fetch(path, { method: "POST", body: typeof body === "string" ? body : JSON.stringify(body) });
}

function note(text) {
  return post("/log", String(text)).catch(() => {});
}

// A rejection becomes a value the server can look at.
function settle(p) {
  return p.then((v) => v, (e) => ({ error: { code: e.code, message: e.message } }));
}

async function full(res) {
  res.mediaid = await ukey.call("GetMediaID");
  res.certdn = await ukey.call("GMGetCertDN");
  res.sign = await ukey.call("GMUsbKeySign", {
    deSignerDN: res.certdn, HashName: "SM3", xmlMsg: SIGN_XML, keyMsg: SIGN_KEY,
  });
  res.pubkey = await ukey.call("GetPublicKeyC");
  res.signMissing = await ukey.call("GMUsbKeySign", {
    deSignerDN: res.certdn, HashName: "SM3", keyMsg: SIGN_KEY,
  });
  const bad = await settle(ukey.call("GetMediaID", { cmdtype: "GetDriverVersion" }));
  res.badRequest = bad.error ? bad.error.code : bad;
  const pkg = await settle(ukey.call("GetDataPackage"));
  res.pageDataPackage = pkg.error ? pkg.error.code : pkg;

  res.choose = await ukey.call("NSChooseFileExt");
  res.p7 = await ukey.call("GMUsbKeySignFileExt", {
    SignerDN: res.certdn, HashName: "SM3", xmlMsg: SIGN_XML, keyMsg: SIGN_KEY,
    chooseFileToken: res.choose,
  });
  res.progress = [];
  const read = { FileToken: res.p7, MaxLength: "8000000", FileOffset: "0" };
  // Another tab reads another long result at the same time.
  window.open("/e2e.html?role=second&scenario=full");
  // Distinct URLs: Chromium holds a second identical GET behind the first.
  await fetch("/start?tab=first", { cache: "no-store" });
  const t0 = Date.now();
  // A second request while the long one is fetched: it must wait its turn.
  const [content, mid2, again] = await Promise.all([
    ukey.call("GetSignFileContent", read, { onProgress: (p) => res.progress.push(p) }),
    ukey.call("GetMediaID"),
    ukey.call("GetSignFileContent", read),
  ]);
  res.mainSpan = [t0, Date.now()];
  res.content = content;
  for (let i = 0; i < 600 && !res.second; i++) {
    res.second = await (await fetch("/second-result")).json();
    if (!res.second) await new Promise((r) => setTimeout(r, 100));
  }
  res.parallelMediaid = mid2;
  res.parallelSame = again === content;

  const k = await (await fetch("/kill-host")).json();
  res.killed = k.killed;
  let after = await settle(ukey.call("GetMediaID"));
  if (after.error && after.error.code === "host-exited") after = await settle(ukey.call("GetMediaID"));
  res.afterKill = after;
}

async function second() {
  const info = await (await fetch("/info")).json();
  const res = {};
  try {
    const tok = await ukey.call("NSFileToTokenExt", { path: info.second });
    const dn = await ukey.call("GMGetCertDN");
    const p7 = await ukey.call("GMUsbKeySignFileExt", {
      SignerDN: dn, HashName: "SM3", xmlMsg: SIGN_XML, keyMsg: SIGN_KEY, chooseFileToken: tok,
    });
    await fetch("/start?tab=second", { cache: "no-store" });
    const t0 = Date.now();
    res.packages = 1;
    res.content = await ukey.call("GetSignFileContent", { FileToken: p7, MaxLength: "8000000", FileOffset: "0" },
                                  { onProgress: (p) => { res.packages = p.packages + 1; } });
    res.span = [t0, Date.now()];
  } catch (e) {
    res.exception = String(e && e.message || e);
  }
  await post("/result-second", res);
  window.close();
}

// Against the misbehaving test host: each fault is reported, and the next
// request is served by a new host.
async function faulty(res) {
  res.pid0 = await ukey.call("Pid");
  res.echo = await ukey.call("Echo", { a: "中文 \"引号\" \\ \u2028", b: "" });
  for (const key of ["exit", "mismatch", "badPackage", "halfLong"]) {
    const cmd = key[0].toUpperCase() + key.slice(1);
    const r = await settle(ukey.call(cmd));
    res[key] = r.error || { answer: r };
    res[key + "Pid"] = await ukey.call("Pid");
  }
  const prog = [];
  res.long3 = await ukey.call("Long3", {}, { onProgress: (p) => prog.push(p.leftsize) });
  res.long3Progress = prog;
  res.long3Pid = await ukey.call("Pid");
}

async function nohost(res) {
  const r = await settle(ukey.call("GetMediaID"));
  res.error = r.error || null;
  res.answer = r.error ? null : r;
  const frame = document.createElement("iframe");
  const loaded = new Promise((resolve) => { frame.onload = resolve; });
  frame.src = "/frame.html";
  document.body.appendChild(frame);
  await loaded;
  res.frame = await frame.contentWindow.ukeyProbe();
}

async function run() {
  const params = new URLSearchParams(location.search);
  const attempt = Number(params.get("attempt") || "0");
  const res = { ready: await ukey.ready(3000) };
  if (!res.ready && attempt < 10) {
    // The extension may still be starting when the first page loads.
    params.set("attempt", String(attempt + 1));
    location.search = params.toString();
    return;
  }
  try {
    if (res.ready && params.get("role") === "second") {
      await second();
      return;
    }
    if (res.ready) {
      if (params.get("scenario") === "faulty") await faulty(res);
      else if (params.get("scenario") === "full" || params.get("scenario") === "installed") await full(res);
      else await nohost(res);
    }
  } catch (e) {
    res.exception = String(e && e.stack || e);
    await note("exception: " + res.exception + " " + JSON.stringify(e));
  }
  await post("/result", res);
  // Leaving the page closes its connection to the extension (where the test
  // does not close the tab itself).
  if (params.get("leave")) location.href = "/bye";
}

run();
