// The console's built-in page. The server fills $title, $sh_psa and
// $token_value (HTML-escaped); the script inserts every text it receives as
// text, never as markup, and sends the token with every request.
extern const char dbg_http_page[] = R"PAGE(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>$title</title>
<link rel="icon" type="image/png" href="/favicon.ico">
<style>
body { margin: 0; font-family: sans-serif; background: #f4f6f8; color: #222; }
header { background: #1f4e79; color: #fff; padding: 8px 16px; font-size: 18px; }
nav button { border: 0; background: #dde4ea; padding: 8px 16px; cursor: pointer; }
nav button.on { background: #fff; font-weight: bold; }
section { display: none; padding: 12px 16px; }
section.on { display: block; }
#term { background: #111; color: #ddd; font-family: monospace; height: 60vh; overflow: auto;
        padding: 8px; white-space: pre-wrap; }
#termline { display: flex; background: #111; color: #ddd; font-family: monospace; padding: 0 8px 8px; }
#cmd { flex: 1; background: #111; color: #fff; border: 0; outline: none; font-family: monospace; }
#logview { background: #fff; font-family: monospace; height: 65vh; overflow: auto; padding: 8px;
           white-space: pre-wrap; }
.lv-warning { color: #a66a00; } .lv-error { color: #b00020; } .lv-debug { color: #777; }
table { border-collapse: collapse; background: #fff; }
td, th { border: 1px solid #ccc; padding: 4px 8px; text-align: left; }
#cfgmsg { color: #b00020; margin: 8px 0; min-height: 1em; }
</style>
</head>
<body>
<header>$title</header>
<nav>
<button id="tab-term" class="on">Terminal</button><button id="tab-log">Log</button><button id="tab-cfg">Settings</button>
</nav>
<input type="hidden" id="token" name="token" value="$token_value">
<section id="sec-term" class="on">
<div id="term"></div>
<div id="termline"><span id="prompt">$sh_psa&nbsp;</span><input id="cmd" autocomplete="off" spellcheck="false" autofocus></div>
</section>
<section id="sec-log"><div id="logview"></div></section>
<section id="sec-cfg"><div id="cfgmsg"></div><table id="cfg"><thead><tr><th>Description</th><th>Name</th><th>Value</th><th>Range</th></tr></thead><tbody></tbody></table></section>
<script>
"use strict";
const token = document.getElementById("token").value;
const promptText = document.getElementById("prompt").textContent;
const term = document.getElementById("term");
const cmd = document.getElementById("cmd");
const logview = document.getElementById("logview");
let logTimer = null;

function addLine(parent, text, cls) {
  const d = document.createElement("div");
  d.textContent = text;
  if (cls) d.className = cls;
  parent.appendChild(d);
  parent.scrollTop = parent.scrollHeight;
  return d;
}

function post(path, fields, timeoutMs) {
  const body = new URLSearchParams(fields);
  body.set("token", token);
  const ctl = new AbortController();
  const t = setTimeout(() => ctl.abort(), timeoutMs);
  return fetch(path, { method: "POST", body: body, signal: ctl.signal,
                       headers: { "Content-Type": "application/x-www-form-urlencoded" } })
    .finally(() => clearTimeout(t));
}

function get(path) {
  return fetch(path + "?token=" + encodeURIComponent(token)).then(r => r.json());
}

const history = [];
let histAt = 0;
cmd.addEventListener("keydown", ev => {
  if (ev.key === "ArrowUp" && histAt > 0) { cmd.value = history[--histAt]; ev.preventDefault(); }
  if (ev.key === "ArrowDown" && histAt < history.length) {
    histAt++; cmd.value = histAt < history.length ? history[histAt] : ""; ev.preventDefault();
  }
  if (ev.key !== "Enter") return;
  const line = cmd.value;
  cmd.value = "";
  addLine(term, promptText + line);
  if (!line.trim()) return;
  history.push(line);
  histAt = history.length;
  post("/cmd", { command: line }, 10000)
    .then(r => r.json())
    .then(list => { for (const item of list) if (item.resp) addLine(term, item.resp.replace(/\n$/, "")); })
    .catch(e => addLine(term, "error: " + e, "lv-error"));
});

function pollLog() {
  get("/log").then(list => {
    for (const rec of list) {
      addLine(logview, rec.log, "lv-" + rec.level);
      while (logview.childNodes.length > 1000) logview.removeChild(logview.firstChild);
    }
  }).catch(() => {});
}

function loadConfig() {
  const body = document.querySelector("#cfg tbody");
  get("/config").then(list => {
    body.textContent = "";
    for (const v of list) {
      const tr = document.createElement("tr");
      for (const k of ["desc", "name"]) {
        const td = document.createElement("td");
        td.textContent = v[k] || "";
        tr.appendChild(td);
      }
      const td = document.createElement("td");
      const inp = document.createElement("input");
      inp.value = v.value || "";
      inp.dataset.name = v.name;
      inp.addEventListener("change", () => update(inp));
      td.appendChild(inp);
      tr.appendChild(td);
      const range = document.createElement("td");
      range.textContent = v.range || "";
      tr.appendChild(range);
      body.appendChild(tr);
    }
  });
}

function update(inp) {
  const msg = document.getElementById("cfgmsg");
  msg.textContent = "";
  post("/update", { name: inp.dataset.name, value: inp.value }, 10000)
    .then(r => r.json())
    .then(res => { if (!res.success) msg.textContent = res.msg; })
    .catch(e => { msg.textContent = "error: " + e; });
}

function show(name) {
  for (const n of ["term", "log", "cfg"]) {
    document.getElementById("tab-" + n).classList.toggle("on", n === name);
    document.getElementById("sec-" + n).classList.toggle("on", n === name);
  }
  if (logTimer) { clearInterval(logTimer); logTimer = null; }
  if (name === "log") { pollLog(); logTimer = setInterval(pollLog, 1200); }
  if (name === "cfg") loadConfig();
  if (name === "term") cmd.focus();
}
for (const n of ["term", "log", "cfg"])
  document.getElementById("tab-" + n).addEventListener("click", () => show(n));
</script>
</body>
</html>
)PAGE";
