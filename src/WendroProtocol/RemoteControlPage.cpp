#include "WendroProtocol/RemoteControlPage.hpp"

#include "WendroProtocol/Sealing/SealingLabels.hpp"

namespace wendro {
namespace {

constexpr const char* pageHead = R"page(<!doctype html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1, maximum-scale=1, user-scalable=no, viewport-fit=cover">
<meta http-equiv="Content-Security-Policy" content="default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; connect-src 'self'; img-src 'self' data: blob:">
<title>远程操作</title>
<style>
:root { --bg:#121212; --panel:#1c1c1c; --fg:#e8e8e8; --dim:#8a8a8a; --accent:#d98c2b; --warn:#e07b5a; }
* { box-sizing:border-box; -webkit-tap-highlight-color:transparent; }
html, body { margin:0; height:100%; background:var(--bg); color:var(--fg); font:14px -apple-system, system-ui, sans-serif; }
body { display:flex; flex-direction:column; overflow:hidden; }
header { display:flex; align-items:center; gap:8px; padding:8px 10px; background:var(--panel); }
header h1 { font-size:15px; margin:0; font-weight:600; }
#pill { padding:2px 8px; border-radius:10px; background:#2a2a2a; font-size:12px; color:var(--dim); }
#pill.warn { color:var(--warn); } #pill.ok { color:var(--accent); }
header .spacer { flex:1; }
button { background:#2a2a2a; color:var(--fg); border:0; border-radius:6px; padding:6px 10px; font:inherit; }
button.on { background:var(--accent); color:#121212; }
#settings, #elements { display:none; background:var(--panel); padding:8px 10px; gap:8px; flex-wrap:wrap; align-items:center; }
#settings.open, #elements.open { display:flex; }
#elements { flex-direction:column; align-items:stretch; max-height:40vh; overflow:auto; }
#elements .row { padding:6px 4px; border-bottom:1px solid #2a2a2a; }
#elements .row.head { color:var(--dim); }
label { display:flex; gap:4px; align-items:center; font-size:12px; color:var(--dim); }
#stage { position:relative; flex:1; background:#000; overflow:hidden; touch-action:none; }
#screen { position:absolute; left:0; top:0; transform-origin:0 0; }
#fatal { position:absolute; inset:0; display:none; align-items:center; justify-content:center; padding:24px; text-align:center; color:var(--warn); }
#ring { position:absolute; width:30px; height:30px; margin:-15px 0 0 -15px; border:2px solid var(--accent); border-radius:50%; display:none; pointer-events:none; }
#dragTag { position:absolute; left:8px; top:8px; display:none; background:var(--accent); color:#121212; padding:2px 6px; border-radius:4px; font-size:12px; }
#zoomTag { position:absolute; right:8px; top:8px; display:none; background:#000a; padding:2px 6px; border-radius:4px; font-size:12px; }
#log { padding:4px 10px; font-size:12px; color:var(--dim); white-space:nowrap; overflow:hidden; text-overflow:ellipsis; min-height:22px; }
#keys { display:flex; gap:4px; padding:4px 10px; overflow-x:auto; }
#keys button { padding:6px 9px; }
footer { display:flex; gap:6px; padding:6px 10px calc(6px + env(safe-area-inset-bottom)); background:var(--panel); }
footer input { flex:1; background:#2a2a2a; border:0; border-radius:6px; color:var(--fg); padding:8px; font:inherit; }
</style>
</head>
<body>
<header>
  <h1 id="title">远程操作</h1>
  <span id="pill">…</span>
  <span class="spacer"></span>
  <button id="arm">解锁输入</button>
  <button id="elementsButton">元素</button>
  <button id="settingsButton">⚙</button>
</header>
<div id="settings">
  <label>画质 <input id="quality" type="range" min="500" max="6000" step="250" value="2000"></label>
  <label>宽度 <input id="width" type="range" min="800" max="2000" step="80" value="1280"></label>
  <label>帧率 <input id="fps" type="range" min="2" max="20" step="1" value="10"></label>
  <span id="stats"></span>
  <span id="displays"></span>
</div>
<div id="elements"></div>
<div id="stage">
  <canvas id="screen"></canvas>
  <div id="ring"></div>
  <div id="dragTag">拖拽</div>
  <div id="zoomTag"></div>
  <div id="fatal"></div>
</div>
<div id="log"></div>
<div id="keys">
  <button data-mod="cmd">⌘</button><button data-mod="shift">⇧</button><button data-mod="alt">⌥</button><button data-mod="ctrl">⌃</button>
  <button data-key="escape">esc</button><button data-key="tab">⇥</button><button data-key="delete">⌫</button>
  <button data-key="up">↑</button><button data-key="down">↓</button><button data-key="left">←</button><button data-key="right">→</button>
</div>
<footer>
  <input id="text" type="text" placeholder="输入文字，按发送" autocomplete="off">
  <button id="send">发送</button>
  <button data-key="return">↵</button>
</footer>
<script>
)page";

constexpr const char* pageScript = R"page(
"use strict";
const W = window.__wendro || {};
const $ = (id) => document.getElementById(id);
const enc = new TextEncoder(), dec = new TextDecoder();

// ---- Base64URL and sealing -----------------------------------------------------------------
function b64u(bytes) {
  let s = "";
  for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  return btoa(s).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
}
function unb64u(text) {
  let t = String(text).replace(/-/g, "+").replace(/_/g, "/");
  if (t.length % 4 === 1) throw new Error("base64url");
  while (t.length % 4) t += "=";
  const s = atob(t), out = new Uint8Array(s.length);
  for (let i = 0; i < s.length; i++) out[i] = s.charCodeAt(i);
  return out;
}
let keyPromise = null;
function cryptoKey() {
  if (!keyPromise) keyPromise = crypto.subtle.importKey("raw", unb64u(W.key), "AES-GCM", false, ["encrypt", "decrypt"]);
  return keyPromise;
}
const hasKey = () => typeof W.key === "string" && W.key.length > 0 && typeof W.agentId === "string" && W.agentId.length > 0;
const defaultAD = () => RC + ":" + W.agentId;
const replyAD = (channel, stamp) => RC + ":" + W.agentId + ":" + RSP + ":" + channel + ":" + String(stamp);
async function seal(plaintext, ad) {
  const nonce = crypto.getRandomValues(new Uint8Array(12));
  const body = new Uint8Array(await crypto.subtle.encrypt({ name: "AES-GCM", iv: nonce, additionalData: enc.encode(ad) }, await cryptoKey(), plaintext));
  const out = new Uint8Array(1 + 12 + body.length);
  out[0] = 1; out.set(nonce, 1); out.set(body, 13);
  return out;
}
async function open(bytes, ad) {
  if (bytes.length < 29 || bytes[0] !== 1) throw new Error("envelope");
  return new Uint8Array(await crypto.subtle.decrypt({ name: "AES-GCM", iv: bytes.subarray(1, 13), additionalData: enc.encode(ad) }, await cryptoKey(), bytes.subarray(13)));
}

// ---- State ---------------------------------------------------------------------------------
let channel = null, lastStamp = 0, armed = false, status = null;
let displays = [], chosenDisplay = null, displayWidth = 0, displayHeight = 0;
const mods = new Set();
let secureField = false;
const log = (text) => { $("log").textContent = text; };

function nextStamp() { lastStamp = Math.max(lastStamp + 1, Date.now()); return lastStamp; }

// A POST of the sealed envelope; null when there is no usable reply.
async function send(path, fields) {
  if (!hasKey()) return null;
  const stamp = nextStamp();
  const envelope = Object.assign({}, fields, { p: path, t: stamp });
  const usedChannel = channel;
  if (usedChannel) envelope.c = usedChannel;
  try {
    const sealed = b64u(await seal(enc.encode(JSON.stringify(envelope)), defaultAD()));
    const res = await fetch(path, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ sealed }) });
    if (!res.ok) return null;
    const reply = await res.json();
    if (!reply || typeof reply.sealed !== "string") return null;
    const ad = usedChannel ? replyAD(usedChannel, stamp) : defaultAD();
    return JSON.parse(dec.decode(await open(unb64u(reply.sealed), ad)));
  } catch (e) {
    return null;
  }
}

async function getSealed(path) {
  const res = await fetch(path, { cache: "no-store" });
  if (!res.ok) throw new Error("status " + res.status);
  const reply = await res.json();
  return JSON.parse(dec.decode(await open(unb64u(reply.sealed), defaultAD())));
}

// ---- Status --------------------------------------------------------------------------------
function setPill() {
  const pill = $("pill");
  pill.className = "";
  if (!status) { pill.textContent = "…"; }
  else if (status.screenCapture === false) { pill.textContent = "缺录屏权限"; pill.className = "warn"; }
  else if (status.accessibility === false) { pill.textContent = "只读 · 缺辅助功能权限"; pill.className = "warn"; }
  else if (!armed) { pill.textContent = "输入已锁定"; pill.className = "warn"; }
  else if (status.secureInput === true) { pill.textContent = "已解锁 · 密码框"; pill.className = "ok"; }
  else { pill.textContent = "已解锁"; pill.className = "ok"; }
  $("arm").textContent = armed ? "锁定输入" : "解锁输入";
  $("arm").className = armed ? "on" : "";
  showHint();
}
function showHint() {
  log(armed ? "单指点 = 点击 · 单指划 = 滚动 · 长按后拖 = 拖拽 · 双指缩放" : "输入已锁定：单指拖动画面 · 双指缩放 · 双击复原");
}
function renderDisplays() {
  const box = $("displays");
  box.replaceChildren();
  if (displays.length < 2) return;
  for (const d of displays) {
    const b = document.createElement("button");
    b.textContent = String(d.width) + "×" + String(d.height);
    if (chosenDisplay && d.id === chosenDisplay.id) b.className = "on";
    b.addEventListener("click", () => { chosenDisplay = d; takeDisplaySize(); renderDisplays(); openStream(); });
    box.appendChild(b);
  }
}
function takeDisplaySize() {
  if (chosenDisplay) { displayWidth = Number(chosenDisplay.width) || 0; displayHeight = Number(chosenDisplay.height) || 0; }
}
async function refreshStatus() {
  if (!hasKey()) return;
  try {
    const s = await getSealed("/status");
    status = s;
    if (!channel && Object.prototype.hasOwnProperty.call(s, "features")) channel = b64u(crypto.getRandomValues(new Uint8Array(16)));
    displays = Array.isArray(s.displays) ? s.displays : [];
    if (chosenDisplay) chosenDisplay = displays.find((d) => d.id === chosenDisplay.id) || null;
    if (!chosenDisplay && displays.length) chosenDisplay = displays[0];
    takeDisplaySize();
    armed = s.armed === true;
    renderDisplays();
    setPill();
  } catch (e) {}
}

// ---- Stream --------------------------------------------------------------------------------
const canvas = $("screen"), ctx2d = canvas.getContext("2d");
let streamAbort = null, restartTimer = null, decoder = null, configured = false, frameTime = 0;
let bytesThisSecond = 0, framesThisSecond = 0;
function fatal(text) { const f = $("fatal"); f.textContent = text; f.style.display = "flex"; canvas.style.display = "none"; }
function scheduleRestart() {
  if (restartTimer) return;
  restartTimer = setTimeout(() => { restartTimer = null; openStream(); }, 800);
}
function makeDecoder(header, description) {
  if (decoder) { try { decoder.close(); } catch (e) {} }
  configured = false;
  decoder = new VideoDecoder({
    output: (frame) => { ctx2d.drawImage(frame, 0, 0, canvas.width, canvas.height); frame.close(); framesThisSecond++; },
    error: () => { log("解码出错，正在重连…"); configured = false; scheduleRestart(); },
  });
  canvas.width = header.width; canvas.height = header.height;
  layout();
  const config = { codec: header.codec, codedWidth: header.width, codedHeight: header.height, optimizeForLatency: true };
  if (description.length) config.description = description;
  decoder.configure(config);
  configured = true;
}
async function openStream() {
  if (!hasKey()) { fatal("请在 Wendro app 里打开远程操作：画面是端到端加密的，浏览器里没有密钥。"); return; }
  if (typeof VideoDecoder === "undefined") { fatal("这个浏览器不支持 WebCodecs，放不了画面。iOS 请用 Safari 16.4 以上。"); return; }
  if (streamAbort) streamAbort.abort();
  const abort = new AbortController();
  streamAbort = abort;
  const fps = Number($("fps").value);
  const query = new URLSearchParams({ w: $("width").value, fps: String(fps), bitrate: String(Number($("quality").value) * 1000) });
  if (chosenDisplay) query.set("display", String(chosenDisplay.id));
  frameTime = 0;
  let buffer = new Uint8Array(0);
  try {
    const res = await fetch("/stream?" + query.toString(), { signal: abort.signal, cache: "no-store" });
    if (!res.ok || !res.body) throw new Error("stream");
    const reader = res.body.getReader();
    for (;;) {
      const { value, done } = await reader.read();
      if (done) break;
      bytesThisSecond += value.length;
      const joined = new Uint8Array(buffer.length + value.length);
      joined.set(buffer); joined.set(value, buffer.length);
      buffer = joined;
      let at = 0;
      while (buffer.length - at >= 5) {
        const n = ((buffer[at] << 24) >>> 0) + (buffer[at + 1] << 16) + (buffer[at + 2] << 8) + buffer[at + 3];
        if (buffer.length - at - 4 < n) break;
        const packet = await open(buffer.subarray(at + 4, at + 4 + n), defaultAD());
        at += 4 + n;
        const kind = packet[0];
        if (kind === 0) {
          const h = (packet[1] << 8) + packet[2];
          const header = JSON.parse(dec.decode(packet.subarray(3, 3 + h)));
          makeDecoder(header, packet.slice(3 + h));
        } else if (decoder && configured) {
          try {
            decoder.decode(new EncodedVideoChunk({ type: kind === 1 ? "key" : "delta", timestamp: frameTime, data: packet.subarray(1) }));
          } catch (e) { log("丢帧，等下一个关键帧"); }
          frameTime += Math.round(1000000 / fps);
        }
      }
      buffer = buffer.slice(at);
    }
    if (streamAbort === abort) scheduleRestart();
  } catch (e) {
    if (streamAbort === abort && !abort.signal.aborted) scheduleRestart();
  }
}
setInterval(() => {
  $("stats").textContent = Math.round(bytesThisSecond / 1024) + " KB · " + framesThisSecond + " 帧";
  bytesThisSecond = 0; framesThisSecond = 0;
}, 1000);

// ---- View transform ------------------------------------------------------------------------
const stage = $("stage");
// The scaled canvas's top-left corner on the stage is (offX, offY); it never leaves the stage's edges.
let scale = 1, offX = 0, offY = 0;
function baseSize() {
  const sw = stage.clientWidth, sh = stage.clientHeight;
  const cw = canvas.width || 1, ch = canvas.height || 1;
  const fit = Math.min(sw / cw, sh / ch);
  return { w: cw * fit, h: ch * fit };
}
function clampView() {
  const b = baseSize(), sw = stage.clientWidth, sh = stage.clientHeight;
  const w = b.w * scale, h = b.h * scale;
  offX = w <= sw ? (sw - w) / 2 : Math.min(0, Math.max(sw - w, offX));
  offY = h <= sh ? (sh - h) / 2 : Math.min(0, Math.max(sh - h, offY));
}
function layout() {
  const b = baseSize();
  clampView();
  canvas.style.width = b.w + "px"; canvas.style.height = b.h + "px";
  canvas.style.transform = "translate(" + offX + "px," + offY + "px) scale(" + scale + ")";
  const tag = $("zoomTag");
  if (scale > 1.01) { tag.textContent = scale.toFixed(1) + "×"; tag.style.display = "block"; } else tag.style.display = "none";
}
function panBy(dx, dy) { offX += dx; offY += dy; layout(); }
function resetZoom() { scale = 1; layout(); }
window.addEventListener("resize", layout);
// A point on the stage to display points, through what the user sees.
function toDisplay(x, y) {
  const r = canvas.getBoundingClientRect(), s = stage.getBoundingClientRect();
  const w = displayWidth || canvas.width, h = displayHeight || canvas.height;
  return { x: ((x + s.left - r.left) / r.width) * w, y: ((y + s.top - r.top) / r.height) * h };
}
function zoomAround(mx, my, next) {
  next = Math.min(5, Math.max(1, next));
  offX = mx - ((mx - offX) / scale) * next;
  offY = my - ((my - offY) / scale) * next;
  scale = next;
  layout();
}

// ---- Gestures ------------------------------------------------------------------------------
const pointers = new Map();
let gesture = null, lastTapAt = 0;
function stagePoint(e) { const s = stage.getBoundingClientRect(); return { x: e.clientX - s.left, y: e.clientY - s.top }; }
function modsText() { return ["cmd", "shift", "alt", "ctrl"].filter((m) => mods.has(m)).join(","); }
function modsOff() { mods.clear(); for (const b of document.querySelectorAll("[data-mod]")) b.className = ""; }
function flashRing(p) {
  const ring = $("ring");
  ring.style.left = p.x + "px"; ring.style.top = p.y + "px"; ring.style.display = "block";
  setTimeout(() => { ring.style.display = "none"; }, 380);
}
function startPinch() {
  const [a, b] = [...pointers.values()];
  gesture = { kind: "pinch", dist: Math.max(1, Math.hypot(a.x - b.x, a.y - b.y)), scale, mx: (a.x + b.x) / 2, my: (a.y + b.y) / 2 };
}
stage.addEventListener("pointerdown", (e) => {
  if (e.pointerType === "mouse" && e.button !== 0) return;
  stage.setPointerCapture(e.pointerId);
  const p = stagePoint(e);
  if (gesture && gesture.kind === "drag" && gesture.armedDrag) return;
  pointers.set(e.pointerId, p);
  if (pointers.size === 2) { if (gesture && gesture.holdTimer) clearTimeout(gesture.holdTimer); startPinch(); return; }
  if (pointers.size > 2) return;
  gesture = { kind: "one", start: p, last: p, at: Date.now(), moved: false, acc: { x: 0, y: 0 }, lastScroll: 0 };
  if (armed) {
    gesture.holdTimer = setTimeout(() => {
      if (gesture && gesture.kind === "one" && !gesture.moved) {
        gesture.kind = "drag"; gesture.armedDrag = true;
        $("dragTag").style.display = "block";
        if (navigator.vibrate) navigator.vibrate(18);
      }
    }, 500);
  }
});
stage.addEventListener("pointermove", (e) => {
  if (!pointers.has(e.pointerId) || !gesture) return;
  const p = stagePoint(e);
  pointers.set(e.pointerId, p);
  if (gesture.kind === "pinch" && pointers.size === 2) {
    const [a, b] = [...pointers.values()];
    const mx = (a.x + b.x) / 2, my = (a.y + b.y) / 2;
    offX += mx - gesture.mx; offY += my - gesture.my; gesture.mx = mx; gesture.my = my;
    zoomAround(mx, my, gesture.scale * Math.max(1, Math.hypot(a.x - b.x, a.y - b.y)) / gesture.dist);
    return;
  }
  if (gesture.kind === "pan") { panBy(p.x - gesture.last.x, p.y - gesture.last.y); gesture.last = p; return; }
  if (gesture.kind !== "one") { gesture.last = p; return; }
  if (!gesture.moved && Math.hypot(p.x - gesture.start.x, p.y - gesture.start.y) > 8) {
    gesture.moved = true;
    if (gesture.holdTimer) clearTimeout(gesture.holdTimer);
  }
  if (!gesture.moved) return;
  if (!armed) { panBy(p.x - gesture.last.x, p.y - gesture.last.y); gesture.last = p; return; }
  const r = canvas.getBoundingClientRect();
  const w = displayWidth || canvas.width, h = displayHeight || canvas.height;
  gesture.acc.x += ((gesture.last.x - p.x) / r.width) * w;
  gesture.acc.y += ((gesture.last.y - p.y) / r.height) * h;
  gesture.last = p;
  const now = Date.now();
  if (now - gesture.lastScroll > 60 && (Math.abs(gesture.acc.x) > 1 || Math.abs(gesture.acc.y) > 1)) {
    const at = toDisplay(gesture.start.x, gesture.start.y);
    send("/scroll", { x: at.x, y: at.y, dx: Math.round(gesture.acc.x), dy: Math.round(gesture.acc.y), mods: modsText() });
    gesture.acc = { x: 0, y: 0 }; gesture.lastScroll = now;
  }
});
function endPointer(e) {
  if (!pointers.has(e.pointerId)) return;
  const p = stagePoint(e);
  pointers.delete(e.pointerId);
  if (!gesture) return;
  if (gesture.kind === "pinch") {
    if (pointers.size === 1) { const [q] = [...pointers.values()]; gesture = { kind: "pan", last: q }; }
    else if (pointers.size === 0) gesture = null;
    return;
  }
  if (pointers.size > 0) return;
  const g = gesture;
  gesture = null;
  if (g.holdTimer) clearTimeout(g.holdTimer);
  if (g.kind === "drag") {
    $("dragTag").style.display = "none";
    const a = toDisplay(g.start.x, g.start.y), b = toDisplay(p.x, p.y);
    log("拖拽…");
    send("/drag", { x1: a.x, y1: a.y, x2: b.x, y2: b.y, mods: modsText() }).then(handleFocus);
    return;
  }
  if (g.kind !== "one" || g.moved || Date.now() - g.at >= 700) return;
  if (!armed) {
    const now = Date.now();
    if (scale > 1.01 && now - lastTapAt < 320) resetZoom();
    else log("输入已锁定 — 点右上角「解锁输入」后才能点击");
    lastTapAt = now;
    return;
  }
  flashRing(p);
  const at = toDisplay(p.x, p.y);
  send("/click", { x: at.x, y: at.y, mods: modsText() }).then(handleFocus);
  modsOff();
}
stage.addEventListener("pointerup", endPointer);
stage.addEventListener("pointercancel", endPointer);

function setField(secure) {
  const field = $("text");
  secureField = secure;
  field.type = secure ? "password" : "text";
  field.autocomplete = secure ? "current-password" : "off";
}
function handleFocus(r) {
  if (!r) return;
  if (r.locked) { log("输入已锁定 — 点右上角解锁"); return; }
  if (r.trusted === false) { log("发不出去：缺辅助功能权限"); return; }
  if (r.isSecure || r.secureInput) { setField(true); $("text").focus(); log("密码框 · 可用 iPhone 钥匙串填充"); return; }
  if (r.isTextField) { setField(false); $("text").focus(); log("输入框" + (r.title ? " · " + r.title : "")); return; }
  if (r.focused) { log("焦点：" + (r.role || "?") + (r.title ? " · " + r.title : "")); return; }
  setField(false);
  log("已点击（这个 app 不暴露辅助功能树，用下面的键盘打字）");
}

// ---- Text, keys, elements, arming -------------------------------------------------------------
async function sendText() {
  const field = $("text");
  const text = field.value;
  if (!text) return;
  const r = await send("/type", { text });
  if (!r) return;
  if (r.locked) { log("输入已锁定"); return; }
  log("已输入 " + [...text].length + " 个字符");
  field.value = "";
}
$("send").addEventListener("click", sendText);
$("text").addEventListener("keydown", (e) => { if (e.key === "Enter") { e.preventDefault(); sendText(); } });
for (const b of document.querySelectorAll("[data-mod]")) {
  b.addEventListener("click", () => {
    const m = b.dataset.mod;
    if (mods.has(m)) { mods.delete(m); b.className = ""; } else { mods.add(m); b.className = "on"; }
  });
}
for (const b of document.querySelectorAll("[data-key]")) {
  b.addEventListener("click", async () => {
    const key = b.dataset.key;
    const r = await send("/key", { key, mods: modsText() });
    modsOff();
    if (!r) return;
    log(r.locked ? "输入已锁定" : "按下 " + key);
  });
}
function row(text, cls) { const d = document.createElement("div"); d.className = "row" + (cls ? " " + cls : ""); d.textContent = text; return d; }
$("elementsButton").addEventListener("click", async () => {
  const panel = $("elements");
  if (panel.classList.contains("open")) { panel.classList.remove("open"); return; }
  panel.classList.add("open");
  panel.replaceChildren(row("读取中…", "head"));
  let r = null;
  try { r = await getSealed("/elements"); } catch (e) {}
  if (!r) { panel.replaceChildren(); panel.classList.remove("open"); return; }
  if (!r.trusted) { panel.replaceChildren(row("需要辅助功能权限", "head")); return; }
  const rows = [row("窗口 " + String(r.app ?? "") + " · " + String(r.title ?? ""), "head")];
  for (const el of Array.isArray(r.elements) ? r.elements : []) {
    if (!el || !el.label) continue;
    const line = row(String(el.role ?? "").replace(/^AX/, "") + " " + String(el.label));
    line.addEventListener("click", async () => {
      const res = await send("/press", { x: el.x, y: el.y });
      if (res) log(res.method === "pressed" ? "已按下（AXPress）" : "已点击（坐标回落）");
      panel.classList.remove("open");
    });
    rows.push(line);
  }
  if (rows.length === 1) rows.push(row("这个窗口没暴露可点元素", "head"));
  panel.replaceChildren(...rows);
});
$("settingsButton").addEventListener("click", () => $("settings").classList.toggle("open"));
for (const id of ["quality", "width", "fps"]) $(id).addEventListener("change", openStream);
$("arm").addEventListener("click", async () => {
  const r = await send("/arm", { on: !armed });
  if (!r) { log("发不出去，稍后再试"); return; }
  armed = r.armed === true;
  setPill();
  log(armed ? "输入已解锁（10 分钟无操作自动锁回）" : "输入已锁定：单指拖动画面");
  refreshStatus();
});

// ---- Start ---------------------------------------------------------------------------------
if (W.embedded === true) { $("arm").style.display = "none"; $("title").style.display = "none"; }
showHint();
refreshStatus();
openStream();
setInterval(refreshStatus, 4000);
document.addEventListener("visibilitychange", () => { if (!document.hidden) { refreshStatus(); openStream(); } });
</script>
</body>
</html>
)page";

std::string jsString(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

}  // namespace

const std::string& RemoteControlPage::html() {
    static const std::string page = std::string(pageHead) + "const RC = " + jsString(SealingLabels::remoteControl) +
                                    ", RSP = " + jsString(SealingLabels::response) + ";" + pageScript;
    return page;
}

}  // namespace wendro
