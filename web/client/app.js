// The browser client: sign in by key, the live thread list, a thread's transcript with its
// composer, questions and stop buttons, and the thread's terminal. Every text that comes from
// the bridge is set as text, never parsed as markup.
import { Screen, View } from "./ansi.js";

const KEY = "tolvo-key";
const $ = (id) => document.getElementById(id);

const app = {
  key: "",
  me: null,
  machine: null,
  rows: new Map(),
  open: null, // the thread on screen
  term: null, // its terminal
  termOff: false, // this bridge has no terminals
  repairing: null,
  out: false, // signed out for good: stop calling
};

// --- Calls ---------------------------------------------------------------------------------

function request(method, path, body, extra = {}) {
  const headers = { "X-Pelk-Mobile": "1" };
  if (body !== undefined) headers["Content-Type"] = "application/json";
  return fetch(path, {
    method,
    headers,
    body: body === undefined ? undefined : JSON.stringify(body),
    cache: "no-store",
    credentials: "same-origin",
    ...extra,
  });
}

async function read(res) {
  let data = null;
  try {
    const t = await res.text();
    data = t ? JSON.parse(t) : null;
  } catch {
    data = null;
  }
  return { ok: res.ok, status: res.status, data };
}

// The words for a failed call.
function why(r) {
  if (r.data && typeof r.data.message === "string" && r.data.message) return r.data.message;
  if (!r.status) return "This computer did not answer.";
  return `That did not work (${r.status}).`;
}

// One call. A 401 signs in again once, quietly, with the saved key (a restart of the bridge
// forgets every session) and tries once more.
async function api(method, path, body, extra) {
  let res;
  try {
    res = await request(method, path, body, extra);
    if (res.status === 401 && app.key && (await repair())) res = await request(method, path, body, extra);
  } catch {
    return { ok: false, status: 0, data: null };
  }
  const r = await read(res);
  if (r.status === 401 && !app.out) signedOut(app.key ? "" : "Sign in again: this computer no longer knows this browser's session.");
  if (r.data && r.data.error === "wifi_only") wifiOnly(r.data);
  return r;
}

// Pairs again with the saved key; concurrent callers share one attempt.
function repair() {
  if (!app.repairing) {
    app.repairing = (async () => {
      let r;
      try {
        r = await read(await request("POST", "/api/pair", { key: app.key }));
      } catch {
        return false;
      }
      if (r.status === 204) return true;
      if (r.data && r.data.error === "wrong_key") {
        dropKey();
        signedOut("This computer no longer knows this browser's key: the device was removed, or the pairing key changed. Sign in again with a new key.");
      } else {
        signedOut(why(r));
      }
      return false;
    })().finally(() => {
      app.repairing = null;
    });
  }
  return app.repairing;
}

function keepKey(k, remember) {
  app.key = k;
  sessionStorage.setItem(KEY, k);
  if (remember) localStorage.setItem(KEY, k);
  else localStorage.removeItem(KEY);
}

function dropKey() {
  app.key = "";
  sessionStorage.removeItem(KEY);
  localStorage.removeItem(KEY);
}

// --- Sign-in -------------------------------------------------------------------------------

function loopback() {
  const h = location.hostname;
  return h === "localhost" || h === "127.0.0.1" || h === "[::1]" || h === "::1";
}

function showSignIn(text) {
  app.out = true;
  stopStream();
  leaveTerminal();
  $("panes").hidden = true;
  $("forget").hidden = true;
  $("who").textContent = "";
  $("signin").hidden = false;
  $("approve-box").hidden = loopback();
  $("signin-msg").textContent = text || "";
  $("signin-h").focus();
}

function signedOut(text) {
  if (!$("signin").hidden && !text) return;
  showSignIn(text);
}

function wifiOnly(data) {
  showSignIn(data.message || "");
  const link = typeof data.app === "string" && data.app.startsWith("https://") ? data.app : "";
  $("app-line").hidden = !link;
  if (link) $("app-link").href = link;
  $("signin-form").hidden = true;
  $("approve-box").hidden = true;
}

// Signs in with a key, then reads who this browser is.
async function signIn(k) {
  let r;
  try {
    r = await read(await request("POST", "/api/pair", { key: k }));
  } catch {
    r = { ok: false, status: 0, data: null };
  }
  if (r.status !== 204) {
    if (r.data && r.data.error === "wrong_key") {
      dropKey();
      showSignIn("This computer does not know that key. Paste its pairing key or a device's key.");
    } else if (r.data && r.data.error === "wifi_only") {
      wifiOnly(r.data);
    } else {
      showSignIn(why(r));
    }
    return false;
  }
  return enter();
}

async function enter() {
  app.out = false;
  const me = await api("GET", "/api/me");
  if (!me.ok) {
    if (!app.out) showSignIn(why(me));
    return false;
  }
  app.me = me.data;
  $("signin").hidden = true;
  $("signin-form").hidden = false;
  $("app-line").hidden = true;
  $("panes").hidden = false;
  $("forget").hidden = false;
  $("who").textContent = `Signed in as ${me.data.name} · ${roleWords(me.data.role)}`;
  $("forgot").textContent = "";
  startStream();
  route();
  return true;
}

function roleWords(role) {
  return { owner: "owner", member: "member", guest: "guest" }[role] || String(role || "");
}

function setupSignIn() {
  $("signin-form").addEventListener("submit", async (e) => {
    e.preventDefault();
    const k = $("key").value.trim();
    if (!k) {
      $("signin-msg").textContent = "Paste the key first.";
      return;
    }
    $("signin-go").disabled = true;
    keepKey(k, $("remember").checked);
    $("key").value = "";
    $("signin-msg").textContent = "Signing in…";
    await signIn(k);
    $("signin-go").disabled = false;
  });
  // The connect route never pairs a browser by itself; its answer says how to add one.
  $("approve").addEventListener("click", async () => {
    const r = await api("POST", "/api/connect", {});
    $("signin-msg").textContent = why(r);
  });
  $("forget").addEventListener("click", () => {
    dropKey();
    showSignIn("");
    $("forgot").textContent =
      "This browser forgot its key. The session it holds lasts until the browser closes: no call ends it from here.";
  });
}

// --- The live list -------------------------------------------------------------------------

// One stream at a time: each start takes a new turn number, and a loop whose turn has passed
// ends at its next step.
const stream = { ctrl: null, epoch: "", since: 0, delay: 1000, wake: null, turn: 0 };

function stopStream() {
  stream.turn++;
  if (stream.ctrl) stream.ctrl.abort();
  if (stream.wake) stream.wake();
}

function startStream() {
  stopStream();
  stream.epoch = "";
  stream.since = 0;
  stream.delay = 1000;
  streamLoop(stream.turn);
}

async function streamLoop(turn) {
  const live = () => stream.turn === turn && !app.out;
  while (live()) {
    const ctrl = new AbortController();
    stream.ctrl = ctrl;
    let silent = 0;
    const arm = () => {
      clearTimeout(silent);
      silent = setTimeout(() => ctrl.abort(), 45000); // pings come every 15 s
    };
    try {
      const q = stream.epoch ? `?epoch=${encodeURIComponent(stream.epoch)}&since=${stream.since}` : "";
      arm();
      let res = await request("GET", "/api/stream" + q, undefined, { signal: ctrl.signal });
      if (res.status === 401 && app.key && (await repair())) {
        res = await request("GET", "/api/stream" + q, undefined, { signal: ctrl.signal });
      }
      if (!res.ok) {
        const r = await read(res);
        if (r.status === 401) {
          if (!app.out) signedOut(app.key ? "" : "Sign in again: this computer no longer knows this browser's session.");
          break;
        }
        if (r.data && r.data.error === "wifi_only") {
          wifiOnly(r.data);
          break;
        }
        $("list-msg").textContent = why(r);
      } else {
        const reader = res.body.getReader();
        const dec = new TextDecoder();
        let buf = "";
        for (;;) {
          const { value, done } = await reader.read();
          if (done) break;
          arm();
          buf += dec.decode(value, { stream: true });
          let nl;
          while ((nl = buf.indexOf("\n")) >= 0) {
            const line = buf.slice(0, nl);
            buf = buf.slice(nl + 1);
            if (!line.trim()) continue;
            let v;
            try {
              v = JSON.parse(line);
            } catch {
              continue;
            }
            if (!live()) break;
            if (v.t === "hello") {
              stream.delay = 1000;
              $("list-msg").textContent = "";
            }
            onLine(v);
          }
        }
      }
    } catch {
      // aborted or cut: reconnect below
    } finally {
      clearTimeout(silent);
    }
    if (!live()) break;
    // 1, 2, 4 … 15 s between attempts; a stream that said hello starts the count again.
    const wait = stream.delay;
    stream.delay = Math.min(stream.delay * 2, 15000);
    await new Promise((resolve) => {
      const t = setTimeout(resolve, wait);
      stream.wake = () => {
        clearTimeout(t);
        resolve();
      };
    });
    stream.wake = null;
  }
}

document.addEventListener("visibilitychange", () => {
  if (document.visibilityState === "visible" && stream.wake) stream.wake();
});

function onLine(v) {
  switch (v.t) {
    case "hello":
      if (v.epoch !== stream.epoch) stream.since = 0;
      stream.epoch = v.epoch;
      break;
    case "snapshot":
      stream.since = v.seq;
      app.rows = new Map((v.sessions || []).map((r) => [r.id, r]));
      if (v.machine) setMachine(v.machine);
      drawList();
      if (app.open) {
        const row = app.rows.get(app.open.id);
        if (row) showRow(row);
        refreshThread();
      }
      break;
    case "act":
      stream.since = v.seq;
      if (v.kind === "session" && v.session) {
        app.rows.set(v.session.id, v.session);
        drawList();
        if (app.open && app.open.id === v.session.id) {
          showRow(v.session);
          refreshThread();
        }
      } else if (v.kind === "gone") {
        app.rows.delete(v.id);
        drawList();
        if (app.open && app.open.id === v.id) $("thread-status").textContent = "This thread is gone.";
      } else if (v.kind === "machine" && v.machine) {
        setMachine(v.machine);
      }
      break;
    default:
      break; // ping
  }
}

function setMachine(m) {
  app.machine = m;
  $("machine").textContent = m.name || "Tolvo";
  document.title = m.name ? `${m.name} · Tolvo` : "Tolvo";
}

// The row's state in words: never by colour alone.
function statusWords(row) {
  if (row.prompt) return "Asks you a question";
  switch (row.status) {
    case "starting":
      return "Starting";
    case "waiting":
      return "Waiting for you";
    case "running":
      return "Working";
    case "failed":
      return "Failed";
    case "completed":
      return row.running === false ? "Ended" : "Done";
    case "idle":
      return row.running === false ? "Ended" : "Idle";
    default:
      return row.status ? String(row.status) : "";
  }
}

function when(t) {
  const d = new Date(t);
  if (Number.isNaN(d.getTime())) return "";
  const s = (Date.now() - d.getTime()) / 1000;
  if (s < 60) return "just now";
  if (s < 3600) return `${Math.floor(s / 60)} min ago`;
  if (s < 86400) return `${Math.floor(s / 3600)} h ago`;
  return d.toLocaleDateString();
}

// Questions first, then the latest activity.
function ordered(rows) {
  return [...rows].sort((a, b) => {
    const qa = a.prompt ? 1 : 0;
    const qb = b.prompt ? 1 : 0;
    if (qa !== qb) return qb - qa;
    return String(b.lastActivityAt || "").localeCompare(String(a.lastActivityAt || ""));
  });
}

function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}

function drawList() {
  const ul = $("threads");
  const focused = document.activeElement && document.activeElement.dataset ? document.activeElement.dataset.id : "";
  const items = [];
  for (const row of ordered(app.rows.values())) {
    const li = el("li");
    const a = el("a", "thread");
    a.href = "#thread=" + encodeURIComponent(row.id);
    a.dataset.id = row.id;
    if (app.open && app.open.id === row.id) a.setAttribute("aria-current", "true");
    a.appendChild(el("span", "name", row.name || row.goal || row.id));
    a.appendChild(el("span", "dim", [row.projectName, row.agent].filter(Boolean).join(" · ")));
    const line = el("span", "meta");
    line.appendChild(el("span", row.prompt ? "state ask" : "state s-" + (row.status || ""), statusWords(row)));
    line.appendChild(el("span", "dim", when(row.lastActivityAt || row.updatedAt)));
    a.appendChild(line);
    li.appendChild(a);
    items.push(li);
  }
  ul.replaceChildren(...items);
  $("empty").hidden = items.length > 0;
  if (focused) {
    const again = ul.querySelector(`a[data-id="${CSS.escape(focused)}"]`);
    if (again) again.focus();
  }
}

// --- A thread ------------------------------------------------------------------------------

// A key in the address: taken, and the address replaced by the bare path before any call.
function takeKey() {
  const m = /^#key=(.*)$/.exec(location.hash);
  if (!m) return "";
  history.replaceState(null, "", location.pathname);
  try {
    return decodeURIComponent(m[1]).trim();
  } catch {
    return "";
  }
}

function route() {
  const k = takeKey();
  if (k) {
    keepKey(k, false);
    signIn(k);
    return;
  }
  if (app.out) return;
  const m = /^#thread=(.+)$/.exec(location.hash);
  if (m) {
    openThread(decodeURIComponent(m[1]));
  } else if (location.hash === "#new") {
    openNew();
  } else {
    closePanes();
  }
}

function closePanes() {
  const was = app.open ? app.open.id : "";
  leaveTerminal();
  app.open = null;
  $("thread-pane").hidden = true;
  $("new-pane").hidden = true;
  document.body.classList.remove("detail");
  drawList();
  const row = was && $("threads").querySelector(`a[data-id="${CSS.escape(was)}"]`);
  if (row) row.focus();
}

async function openThread(id) {
  if (app.open && app.open.id === id) return;
  leaveTerminal();
  app.open = { id, messages: [], generation: "", more: false, busy: false, again: false, prompt: "", armedAt: 0 };
  $("new-pane").hidden = true;
  $("thread-pane").hidden = false;
  document.body.classList.add("detail");
  $("thread-h").textContent = app.rows.get(id)?.name || "Thread";
  $("thread-line").textContent = "";
  $("thread-status").textContent = "";
  $("thread-msg").textContent = "";
  $("transcript").replaceChildren();
  $("prompt").hidden = true;
  $("term").hidden = true;
  drawList();
  $("thread-h").focus();
  const row = app.rows.get(id);
  if (row) showRow(row);
  await refreshThread();
}

// One refresh in flight; an act line meanwhile asks for one more after it.
async function refreshThread() {
  const t = app.open;
  if (!t) return;
  if (t.busy) {
    t.again = true;
    return;
  }
  t.busy = true;
  try {
    do {
      t.again = false;
      const q = new URLSearchParams();
      if (t.generation) q.set("generation", t.generation);
      const last = t.messages[t.messages.length - 1];
      if (last) {
        q.set("from", String(last.seq));
        q.set("fromId", last.id);
      }
      const r = await api("GET", `/api/sessions/${encodeURIComponent(t.id)}?${q}`);
      if (app.open !== t) return;
      if (!r.ok) {
        $("thread-status").textContent = why(r);
        return;
      }
      if (r.data.session) {
        app.rows.set(t.id, { ...(app.rows.get(t.id) || {}), ...r.data.session });
        showRow(r.data.session);
      }
      const tr = r.data.transcript || {};
      if (tr.generation) t.generation = tr.generation;
      if (tr.unchanged) continue;
      const got = tr.messages || [];
      if (tr.reset || !last) {
        t.messages = got;
        t.more = !!tr.more;
      } else {
        const from = got.length ? got[0].seq : Infinity;
        t.messages = t.messages.filter((m) => m.seq < from).concat(got);
      }
      drawTranscript(true);
    } while (t.again && app.open === t);
  } finally {
    t.busy = false;
  }
}

async function older() {
  const t = app.open;
  if (!t || !t.messages.length) return;
  $("older").disabled = true;
  const r = await api("GET", `/api/sessions/${encodeURIComponent(t.id)}?before=${t.messages[0].seq}`);
  $("older").disabled = false;
  if (app.open !== t) return;
  if (!r.ok) {
    $("thread-msg").textContent = why(r);
    return;
  }
  const tr = r.data.transcript || {};
  const first = t.messages[0].seq;
  t.messages = (tr.messages || []).filter((m) => m.seq < first).concat(t.messages);
  t.more = !!tr.more;
  drawTranscript(false);
}

function drawTranscript(follow) {
  const t = app.open;
  const ol = $("transcript");
  const atEnd = ol.scrollHeight - ol.scrollTop - ol.clientHeight < 40;
  const open = new Set([...ol.querySelectorAll("details[open]")].map((d) => d.dataset.id));
  ol.replaceChildren(...t.messages.map((m) => message(m, open)));
  $("older").hidden = !t.more;
  if (follow && atEnd) ol.scrollTop = ol.scrollHeight;
}

function message(m, open = new Set()) {
  const li = el("li", "msg-" + (m.type || "message") + " role-" + (m.role || "system"));
  if (m.type === "tool") {
    const d = el("details");
    d.dataset.id = m.id;
    if (open.has(m.id)) d.open = true;
    const s = el("summary", m.failed ? "tool failed" : "tool", m.text || m.tool || "Tool");
    if (m.failed) s.appendChild(el("span", "tag", " · failed"));
    d.appendChild(s);
    if (m.input) {
      d.appendChild(el("p", "label", "Input"));
      d.appendChild(el("pre", "", m.input));
    }
    if (m.output) {
      d.appendChild(el("p", "label", "Output"));
      d.appendChild(el("pre", "", m.output));
    }
    li.appendChild(d);
    return li;
  }
  const who = m.role === "user" ? "You" : m.role === "assistant" ? "Agent" : m.kind === "plan" ? "Plan" : "Note";
  li.appendChild(el("p", "who", who));
  li.appendChild(el("div", "text", m.kind === "plan" ? String(m.text || "").replace(/^Plan\n/, "") : m.text || ""));
  return li;
}

function showRow(row) {
  const t = app.open;
  if (!t) return;
  $("thread-h").textContent = row.name || row.goal || row.id;
  $("thread-line").textContent = [row.projectName, row.agent].filter(Boolean).join(" · ");
  $("thread-status").textContent = statusWords(row);
  const working = row.activityState === "working" || (row.flags & 1) === 1;
  $("interrupt").hidden = !working || row.running === false;
  $("end").hidden = row.running === false;
  $("term-open").hidden = app.termOff || !row.hasPane || !app.me || app.me.role !== "owner";
  showPrompt(row.prompt);
}

function showPrompt(p) {
  const t = app.open;
  const box = $("prompt");
  if (!p || !p.id) {
    box.hidden = true;
    t.prompt = "";
    return;
  }
  const fresh = p.id !== t.prompt;
  box.hidden = false;
  $("prompt-q").textContent = p.question || "The agent asks you to choose.";
  $("prompt-id").textContent = `Question ${p.id}`;
  const opts = (p.options || []).map((o) => {
    const b = el("button", o.kind === "no" ? "no" : "", `${o.n}. ${o.label}`);
    b.type = "button";
    b.dataset.n = String(o.n);
    b.dataset.prompt = p.id;
    return b;
  });
  $("prompt-options").replaceChildren(...opts);
  if (fresh) {
    t.prompt = p.id;
    t.armedAt = Date.now() + 1500;
    $("asked").textContent = `New question: ${p.question || ""}`;
    // A button that moved under a finger is not pressed by the same tap.
    for (const b of opts) b.disabled = true;
    setTimeout(() => {
      if (app.open === t && t.prompt === p.id) for (const b of $("prompt-options").querySelectorAll("button")) b.disabled = false;
    }, 1500);
  } else if (Date.now() < t.armedAt) {
    for (const b of opts) b.disabled = true;
  }
}

async function answer(promptId, n) {
  const t = app.open;
  for (const b of $("prompt-options").querySelectorAll("button")) b.disabled = true;
  const r = await api("POST", `/api/sessions/${encodeURIComponent(t.id)}/answer`, { prompt: promptId, option: n });
  if (app.open !== t) return;
  if (r.ok) {
    $("thread-msg").textContent = "Answered.";
  } else if (r.status === 409 && r.data && r.data.error === "answered") {
    $("thread-msg").textContent = "Answered already.";
    const live = await api("GET", `/api/sessions/${encodeURIComponent(t.id)}?live=1`);
    if (app.open === t && live.ok && live.data.session) {
      app.rows.set(t.id, live.data.session);
      showRow(live.data.session);
    }
    refreshThread();
  } else {
    $("thread-msg").textContent = why(r);
    for (const b of $("prompt-options").querySelectorAll("button")) b.disabled = false;
  }
}

async function send() {
  const t = app.open;
  const text = $("text").value;
  if (!text.trim()) {
    $("thread-msg").textContent = "Write the message first.";
    return;
  }
  $("send").disabled = true;
  const r = await api("POST", `/api/sessions/${encodeURIComponent(t.id)}/message`, { text });
  $("send").disabled = false;
  if (app.open !== t) return;
  if (!r.ok) {
    $("thread-msg").textContent = why(r); // the text stays in the box
    return;
  }
  $("text").value = "";
  $("thread-msg").textContent = Array.isArray(r.data.queued)
    ? "Queued: the agent gets it when this turn ends."
    : "Sent.";
  refreshThread();
}

async function interrupt() {
  const t = app.open;
  const r = await api("POST", `/api/sessions/${encodeURIComponent(t.id)}/interrupt`, {});
  if (app.open === t) $("thread-msg").textContent = r.ok ? "Stopping the turn." : why(r);
}

async function endThread() {
  const t = app.open;
  if (!window.confirm("End this thread? Its agent stops; the transcript stays.")) return;
  const r = await api("POST", `/api/sessions/${encodeURIComponent(t.id)}/stop`, {});
  if (app.open !== t) return;
  $("thread-msg").textContent = r.ok ? "The thread ended." : why(r);
  if (r.ok && r.data.session) {
    app.rows.set(t.id, r.data.session);
    showRow(r.data.session);
    drawList();
  }
}

function setupThread() {
  $("back").addEventListener("click", () => {
    location.hash = "";
  });
  $("new-back").addEventListener("click", () => {
    location.hash = "";
  });
  $("older").addEventListener("click", older);
  $("composer").addEventListener("submit", (e) => {
    e.preventDefault();
    send();
  });
  $("text").addEventListener("keydown", (e) => {
    if (e.key === "Enter" && (e.ctrlKey || e.metaKey)) {
      e.preventDefault();
      send();
    }
  });
  $("interrupt").addEventListener("click", interrupt);
  $("end").addEventListener("click", endThread);
  $("prompt-options").addEventListener("click", (e) => {
    const b = e.target.closest("button");
    if (!b || b.disabled) return;
    answer(b.dataset.prompt, Number(b.dataset.n));
  });
  $("new-open").addEventListener("click", () => {
    location.hash = "#new";
  });
  $("new-form").addEventListener("submit", (e) => {
    e.preventDefault();
    startThread();
  });
  $("term-open").addEventListener("click", openTerminal);
  $("term-close").addEventListener("click", leaveTerminal);
  $("term-claim").addEventListener("click", claim);
  window.addEventListener("hashchange", route);
  window.addEventListener("pagehide", leaveTerminal);
}

// --- A new thread --------------------------------------------------------------------------

async function openNew() {
  leaveTerminal();
  app.open = null;
  $("thread-pane").hidden = true;
  $("new-pane").hidden = false;
  document.body.classList.add("detail");
  $("new-msg").textContent = "";
  $("new-h").focus();
  const [p, a] = await Promise.all([api("GET", "/api/acp/projects"), api("GET", "/api/agents")]);
  if (!p.ok || !a.ok) {
    $("new-msg").textContent = why(p.ok ? a : p);
    return;
  }
  const folders = (p.data.projects || []).map((f) => {
    const o = el("option", "", f.name ? `${f.name} (${f.path})` : f.path);
    o.value = f.id;
    return o;
  });
  $("new-folder").replaceChildren(...folders);
  const agents = (a.data.agents || [])
    .filter((g) => g.installed && (g.runtime || "acp") === "acp")
    .map((g) => {
      const o = el("option", "", g.name);
      o.value = g.name;
      return o;
    });
  $("new-agent").replaceChildren(...agents);
  if (!folders.length) $("new-msg").textContent = "Add a folder for direct threads on this computer first.";
  else if (!agents.length) $("new-msg").textContent = "No agent is installed on this computer.";
}

async function startThread() {
  const body = { runtime: "acp", projectId: $("new-folder").value, agent: $("new-agent").value, goal: $("new-goal").value };
  if (!body.goal.trim()) {
    $("new-msg").textContent = "Say what the agent should do first.";
    return;
  }
  $("new-go").disabled = true;
  const r = await api("POST", "/api/sessions", body);
  $("new-go").disabled = false;
  if (!r.ok) {
    $("new-msg").textContent = why(r);
    return;
  }
  $("new-goal").value = "";
  if (r.data.session) {
    app.rows.set(r.data.id, r.data.session);
    drawList();
  }
  location.hash = "#thread=" + encodeURIComponent(r.data.id);
}

// --- The terminal --------------------------------------------------------------------------

function b64(bytes) {
  let s = "";
  for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(s);
}

// The bytes a key press sends, or null for keys the terminal does not take.
function keyBytes(e, appCursor) {
  if (e.isComposing) return null; // the input method's own keys
  const cur = (c) => (appCursor ? "\x1bO" : "\x1b[") + c;
  if (e.ctrlKey && !e.altKey && !e.metaKey && e.key.length === 1) {
    const c = e.key.toLowerCase().charCodeAt(0);
    if (c >= 97 && c <= 122) return String.fromCharCode(c - 96);
    if (e.key === " ") return "\x00";
    if (e.key === "[") return "\x1b";
    return null;
  }
  if (e.metaKey) return null;
  switch (e.key) {
    case "Enter":
      return "\r";
    case "Backspace":
      return "\x7f";
    case "Tab":
      return e.shiftKey ? null : "\t"; // Shift+Tab leaves the terminal, so focus is never trapped
    case "Escape":
      return "\x1b";
    case "ArrowUp":
      return cur("A");
    case "ArrowDown":
      return cur("B");
    case "ArrowRight":
      return cur("C");
    case "ArrowLeft":
      return cur("D");
    case "Home":
      return cur("H");
    case "End":
      return cur("F");
    case "PageUp":
      return "\x1b[5~";
    case "PageDown":
      return "\x1b[6~";
    case "Delete":
      return "\x1b[3~";
    default:
      break;
  }
  // Alt sends Escape first; Ctrl with Alt is AltGr, whose character goes as it is.
  if ([...e.key].length === 1) return (e.altKey && !e.ctrlKey ? "\x1b" : "") + e.key;
  return null;
}

async function openTerminal() {
  const t = app.open;
  if (!t || app.term) return;
  $("term-msg").textContent = "Opening the terminal…";
  const r = await api("POST", "/api/term", { session: t.id });
  if (app.open !== t) return;
  if (!r.ok) {
    if (r.status === 501 || r.status === 503) {
      app.termOff = true;
      $("term-open").hidden = true;
    }
    $("term-msg").textContent = why(r);
    $("term").hidden = false;
    return;
  }
  const screen = new Screen(r.data.cols || 80, r.data.rows || 24);
  const box = $("term-screen");
  box.replaceChildren();
  const term = {
    id: r.data.id,
    screen,
    view: new View(screen, box),
    ctrl: new AbortController(),
    claimed: false,
    pending: "",
    inFlight: false,
    size: "",
  };
  app.term = term;
  $("term").hidden = false;
  $("term").scrollIntoView({ block: "nearest" });
  $("term-open").hidden = true;
  $("term-claim").textContent = "Take the keyboard";
  $("term-msg").textContent = "Watching. Take the keyboard to type.";
  readTerminal(term);
}

async function readTerminal(term) {
  try {
    const res = await request("GET", `/api/term/${term.id}/out`, undefined, { signal: term.ctrl.signal });
    if (!res.ok) {
      const r = await read(res);
      if (app.term === term) $("term-msg").textContent = why(r);
      return;
    }
    const reader = res.body.getReader();
    for (;;) {
      const { value, done } = await reader.read();
      if (done) break;
      term.screen.write(value);
      term.view.schedule();
    }
    if (app.term === term) $("term-msg").textContent = "The terminal ended.";
  } catch {
    // closed here
  }
}

// Cells that fit the screen's box, for the keyboard holder to send.
function fitted(term) {
  const box = $("term-screen");
  const probe = el("span", "", "MMMMMMMMMM");
  const row = el("div", "trow");
  row.appendChild(probe);
  box.appendChild(row);
  const w = probe.getBoundingClientRect().width / 10;
  const h = row.getBoundingClientRect().height;
  row.remove();
  if (!w || !h) return null;
  const cs = getComputedStyle(box);
  const inner = (size, a, b) => size - parseFloat(cs[a]) - parseFloat(cs[b]);
  const cols = Math.max(10, Math.min(500, Math.floor(inner(box.clientWidth, "paddingLeft", "paddingRight") / w)));
  const rows = Math.max(3, Math.min(300, Math.floor(inner(box.clientHeight, "paddingTop", "paddingBottom") / h)));
  return { cols, rows };
}

async function claim() {
  const term = app.term;
  if (!term) return;
  const on = !term.claimed;
  const r = await api("POST", `/api/term/${term.id}/claim`, { on });
  if (app.term !== term) return;
  if (!r.ok) {
    $("term-msg").textContent = why(r);
    return;
  }
  term.claimed = on;
  $("term-claim").textContent = on ? "Give the keyboard back" : "Take the keyboard";
  $("term-msg").textContent = on ? "Your keys go to the terminal." : "Watching. Take the keyboard to type.";
  if (on) {
    sendSize(term);
    $("term-screen").focus();
  }
}

function sendSize(term) {
  if (!term.claimed) return;
  const s = fitted(term);
  if (!s) return;
  const key = `${s.cols}x${s.rows}`;
  if (key === term.size) return;
  term.size = key;
  term.screen.resize(s.cols, s.rows);
  term.view.schedule();
  api("POST", `/api/term/${term.id}/in`, { cols: s.cols, rows: s.rows });
}

// Keys go in order: one call in flight, the rest gathered into the next.
function typeInto(term, text) {
  if (!term.claimed || !text) return;
  term.pending += text;
  if (!term.inFlight) flushKeys(term);
}

async function flushKeys(term) {
  term.inFlight = true;
  try {
    while (term.pending && app.term === term) {
      const bytes = new TextEncoder().encode(term.pending);
      let cut = Math.min(bytes.length, 65536);
      // Never split a character between two calls.
      while (cut < bytes.length && (bytes[cut] & 0xc0) === 0x80) cut--;
      const chunk = bytes.subarray(0, cut);
      term.pending = new TextDecoder().decode(bytes.subarray(cut));
      const r = await api("POST", `/api/term/${term.id}/in`, { b: b64(chunk) });
      if (!r.ok) {
        $("term-msg").textContent = why(r);
        if (r.status === 409) {
          term.claimed = false;
          $("term-claim").textContent = "Take the keyboard";
        }
        term.pending = "";
      }
    }
  } finally {
    term.inFlight = false;
  }
}

function setupTerminal() {
  const box = $("term-screen");
  box.addEventListener("keydown", (e) => {
    const term = app.term;
    if (!term || !term.claimed) return;
    const b = keyBytes(e, term.screen.appCursor);
    if (b === null) return;
    e.preventDefault();
    typeInto(term, b);
  });
  box.addEventListener("paste", (e) => {
    const term = app.term;
    if (!term || !term.claimed) return;
    e.preventDefault();
    const text = (e.clipboardData.getData("text/plain") || "").replace(/\r?\n/g, "\r");
    typeInto(term, term.screen.bracketedPaste ? `\x1b[200~${text}\x1b[201~` : text);
  });
  new ResizeObserver(() => {
    if (app.term) sendSize(app.term);
  }).observe(box);
}

// Leaving: the keyboard is given back and the terminal closed, also while the page unloads.
function leaveTerminal() {
  const term = app.term;
  if (!term) return;
  app.term = null;
  term.ctrl.abort();
  if (term.claimed) request("POST", `/api/term/${term.id}/claim`, { on: false }, { keepalive: true }).catch(() => {});
  request("POST", `/api/term/${term.id}/close`, {}, { keepalive: true }).catch(() => {});
  $("term").hidden = true;
  $("term-screen").replaceChildren();
  const row = app.open && app.rows.get(app.open.id);
  $("term-open").hidden = app.termOff || !row || !row.hasPane || !app.me || app.me.role !== "owner";
}

// --- Start ---------------------------------------------------------------------------------

async function boot() {
  // Framed by another page, the app does nothing.
  if (window.top !== window.self) {
    $("framed").hidden = false;
    return;
  }
  const fragment = takeKey();
  setupSignIn();
  setupThread();
  setupTerminal();
  if (fragment) keepKey(fragment, false);
  else app.key = sessionStorage.getItem(KEY) || localStorage.getItem(KEY) || "";
  if (app.key) {
    await signIn(app.key);
    return;
  }
  const ok = await enter();
  if (!ok && !$("signin").hidden) $("signin-msg").textContent = "";
}

boot();
