// The browser client in headless Chromium against a real `tolvo serve`, each figure beside a
// reference measured in the same page and run:
//   echo:   a key pressed in the client's terminal until its glyph is drawn, against a bare
//           fetch loop in the same page that posts the key and reads …/out undrawn (500 each,
//           interleaved, each after two quiet frames, on the same terminal);
//   parse:  ansi.js over 8 MB recorded from the bridge's …/out while tmux prints a flood,
//           against TextDecoder alone over the same bytes;
//   redraw: a full 200×50 screen drawn, against 50 rows of plain text set;
//   window: a 600-message, 384 KiB transcript answer drawn after it arrives, against parsing it
//           and making 600 plain items.
#include <cstdio>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/pair/pair.hpp"
#include "lib/base/strings.hpp"
#include "lib/crypto/crypto.hpp"
#include "lib/testing/testing.hpp"
#include "tests/browser.hpp"
#include "tests/harness.hpp"

using namespace tolvo;
using namespace tolvo::test;
using nlohmann::json;

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "web_bench: %s\n", what.c_str());
  std::exit(1);
}

// Median and 90th percentile of a list of milliseconds the page measured.
void print(const char* what, const json& v, const char* unit = "ms") {
  std::vector<double> xs = v.get<std::vector<double>>();
  if (xs.empty()) die(std::string("no figures for ") + what);
  std::sort(xs.begin(), xs.end());
  std::printf("%-34s median %9.3f %s   p90 %9.3f %s   (n=%zu)\n", what, xs[xs.size() / 2], unit,
              xs[xs.size() * 9 / 10], unit, xs.size());
}

}  // namespace

int main() {
  TempDir tmp("web-bench"), data("web-bench-data"), sockets("web-bench-tmux"), profile("web-bench-chromium");
  const fs::path bin = tmp.path() / "bin";
  fs::create_directories(bin);
  testing::write_script(bin / "gemini", "exec " + testing::fakeacp_binary().string() + " \"$@\"\n");
  testing::write_script(bin / "npm", "exit 1\n");
  fs::create_symlink("/usr/bin/tmux", bin / "tmux");
  testing::write_file(tmp.path() / "scenario.json", "{}");
  auto started = Bridge::start({.env = {"PATH=" + bin.string() + ":/usr/bin:/bin", "TMUX_TMPDIR=" + sockets.path().string(),
                                        "SHELL=/bin/sh", "FAKEACP_SCENARIO=" + (tmp.path() / "scenario.json").string(),
                                        "GEMINI_API_KEY=g"},
                                .dir = data.path()});
  if (!started) die(started.error().message());
  Bridge& b = **started;
  const std::string key(str::trim(testing::read_file(b.dir() / "key")));
  net::Headers h = bearer_headers(key);
  h.set("Content-Type", "application/json");
  auto call = [&](const std::string& method, const std::string& path, const json& body) {
    auto r = b.call(method, path, body.is_null() ? "" : body.dump(), h, 0, std::chrono::seconds(30));
    if (!r) die(path + ": " + r.error().message());
    return json::parse(r->body, nullptr, false);
  };
  fs::create_directories(b.home() / "app");
  const std::string pid = call("POST", "/api/acp/projects", {{"path", "~/app"}}).value("/project/id"_json_pointer, std::string());
  const std::string id =
      call("POST", "/api/sessions", {{"runtime", "acp"}, {"projectId", pid}, {"goal", "hello"}, {"agent", "gemini"}})
          .value("id", "");
  std::string pane;
  testing::wait_until([&] {
    pane = call("GET", "/api/sessions/" + id, nullptr).value("/session/run/terminal"_json_pointer, std::string());
    return !pane.empty();
  }, std::chrono::seconds(30));
  if (pane.empty()) die("the thread got no terminal");

  // 8 MB of what the bridge sends a terminal viewer while the pane prints a coloured flood.
  json opened = call("POST", "/api/term", {{"session", id}});
  const std::string tid = opened.value("id", "");
  call("POST", "/api/term/" + tid + "/claim", {{"on", true}});
  call("POST", "/api/term/" + tid + "/in", {{"cols", 200}, {"rows", 50}});
  std::string rec;
  {
    StreamClient out(b.port(), key, "/api/term/" + tid + "/out");
    if (out.status() != 200) die("no terminal output");
    out.drain(std::chrono::milliseconds(500));
    std::ignore = tmux_at(sockets.path(), {"send-keys", "-t", "=" + pane + ":",
                             "i=0; while :; do i=$((i+1)); printf '\\033[3%dm%06d\\033[0m \\033[1;4mline\\033[0m "
                             "\\033[38;5;%dmcolour\\033[0m \\344\\270\\255\\346\\226\\207 \\342\\224\\200 %s\\n' "
                             "$((i%8)) $i $((i%256)) 'the quick brown fox jumps over the lazy dog'; done",
                             "Enter"});
    // Until 8 MB came, or nothing did for 5 s (a loaded machine pauses the flood now and then).
    for (int quiet = 0; rec.size() < (8u << 20) && quiet < 25;) {
      std::string got = out.drain(std::chrono::milliseconds(200));
      quiet = got.empty() ? quiet + 1 : 0;
      rec += got;
    }
    if (rec.size() < (8u << 20)) die("the recording stopped at " + std::to_string(rec.size()) + " bytes");
    std::ignore = tmux_at(sockets.path(), {"send-keys", "-t", "=" + pane + ":", "C-c"});
    std::ignore = tmux_at(sockets.path(), {"send-keys", "-t", "=" + pane + ":", "printf '\\033[2J\\033[H'", "Enter"});
  }
  call("POST", "/api/term/" + tid + "/claim", {{"on", false}});
  call("POST", "/api/term/" + tid + "/close", json::object());
  rec.resize(std::min(rec.size(), size_t(8u << 20)));

  auto browser = Browser::start(profile.path());
  if (!browser) die(browser.error().message());
  Browser& p = **browser;
  if (!p.open(b.url("/#key=" + key)) || !p.until("!document.getElementById('panes').hidden", std::chrono::seconds(20))) {
    die("the client did not sign in");
  }
  std::ignore = p.viewport(1280, 900);
  p.await("import('/ansi.js').then(m => { window.ansi = m; return true; })");

  // Parse: the recording handed to the page in pieces.
  p.eval("window.rec = []");
  for (size_t at = 0; at < rec.size(); at += 1u << 20) {
    p.eval("rec.push(Uint8Array.from(atob(" + quoted(crypto::base64_encode(rec.substr(at, 1u << 20))) +
           "), c => c.charCodeAt(0)))");
  }
  auto parse = p.await(R"((async () => {
      const chunks = [];
      for (const r of rec) for (let i = 0; i < r.length; i += 65536) chunks.push(r.subarray(i, i + 65536));
      const mb = rec.reduce((n, r) => n + r.length, 0) / 1e6;
      const model = [], decode = [];
      for (let k = 0; k < 5; k++) {
        let t = performance.now();
        const d = new TextDecoder();
        let n = 0;
        for (const c of chunks) n += d.decode(c, {stream: true}).length;
        decode.push(mb / ((performance.now() - t) / 1000));
        t = performance.now();
        const s = new ansi.Screen(200, 50);
        for (const c of chunks) s.write(c);
        model.push(mb / ((performance.now() - t) / 1000));
        window.lastScreen = s;
      }
      return {mb, model, decode};
    })())");
  std::printf("recorded %.1f MB from the bridge's terminal output\n", parse.value("mb", 0.0));
  print("parse: ansi.js", parse["model"], "MB/s");
  print("parse: TextDecoder alone", parse["decode"], "MB/s");

  // Redraw: the screen the recording left, every row dirty.
  auto redraw = p.await(R"((async () => {
      const box = document.createElement('div');
      box.className = 'term';
      document.body.appendChild(box);
      const s = window.lastScreen;
      const v = new ansi.View(s, box);
      const model = [], plain = [];
      const rows = s.lines().map(l => l.padEnd(200));
      const plainBox = document.createElement('div');
      plainBox.className = 'term';
      document.body.appendChild(plainBox);
      const plainRows = rows.map(() => plainBox.appendChild(document.createElement('div')));
      // Each timed draw shows another screenful of the recording.
      const flat = rec.flatMap(r => [r]);
      let at = 0;
      for (let k = 0; k < 60; k++) {
        const piece = flat[at % flat.length].subarray(k * 9000 % 900000, k * 9000 % 900000 + 30000);
        at++;
        s.write(piece);
        s.allDirty();
        let t = performance.now();
        v.draw();
        void box.offsetHeight;
        model.push(performance.now() - t);
        t = performance.now();
        plainRows.forEach((d, i) => { d.textContent = rows[i] + (k % 2 ? ' ' : ''); });
        void plainBox.offsetHeight;
        plain.push(performance.now() - t);
        await new Promise(r => requestAnimationFrame(r));
      }
      box.remove();
      plainBox.remove();
      return {model, plain};
    })())");
  print("redraw 200x50: ansi.js view", redraw["model"]);
  print("redraw 200x50: plain rows", redraw["plain"]);

  // Window: the client opens threads whose answer is 600 messages, about 384 KiB.
  auto window = p.await(R"((async () => {
      const messages = [];
      for (let i = 1; i <= 600; i++) {
        const m = {id: 'e' + i, seq: i, role: i % 3 ? 'assistant' : 'user', type: 'message', text: ('word ' + i + ' ').repeat(70).slice(0, 560), ts: '2026-01-01T00:00:00.000Z'};
        if (i % 5 === 0) Object.assign(m, {type: 'tool', tool: 'Run', text: 'Run({"command":"ls"})', input: 'ls -la', output: 'x'.repeat(400)});
        messages.push(m);
      }
      const row = (id) => ({id, name: 'Bench', status: 'idle', activityState: 'idle', running: true, agent: 'gemini', flags: 0});
      const answer = (id) => JSON.stringify({session: row(id), transcript: {messages, generation: 'acp1:0:1', total: 600, more: false}});
      const bytes = answer('acp-x').length;
      const real = window.fetch;
      let arrived = 0;
      window.fetch = (url, opt) => {
        if (typeof url === 'string' && url.startsWith('/api/sessions/acp-bench')) {
          const id = url.slice('/api/sessions/'.length).split('?')[0];
          arrived = performance.now();
          return Promise.resolve(new Response(answer(id), {status: 200, headers: {'Content-Type': 'application/json'}}));
        }
        return real(url, opt);
      };
      const ol = document.getElementById('transcript');
      const client = [], plain = [];
      for (let k = 0; k < 10; k++) {
        const done = new Promise(res => {
          const mo = new MutationObserver(() => { if (ol.children.length === 600) { mo.disconnect(); res(); } });
          mo.observe(ol, {childList: true});
        });
        location.hash = '#thread=acp-bench' + k;
        await done;
        void ol.offsetHeight;
        client.push(performance.now() - arrived);
        const text = answer('acp-y');
        const t = performance.now();
        const list = document.createElement('ol');
        for (const m of JSON.parse(text).transcript.messages) { const li = document.createElement('li'); li.textContent = m.text; list.appendChild(li); }
        document.body.appendChild(list);
        void list.offsetHeight;
        plain.push(performance.now() - t);
        list.remove();
        location.hash = '';
        await new Promise(r => setTimeout(r, 50));
      }
      window.fetch = real;
      return {bytes, client, plain};
    })())");
  std::printf("window of 600 messages, %.0f KiB\n", window.value("bytes", 0.0) / 1024);
  print("window: drawn by the client", window["client"]);
  print("window: parsed, plain items", window["plain"]);

  // Echo: the client's own terminal, keyboard taken, against a bare loop on it.
  p.eval("location.hash = '#thread=" + id + "'");
  if (!p.until("!document.getElementById('term-open').hidden", std::chrono::seconds(20))) die("no terminal button");
  p.eval(R"(window.termId = ''; { const real = window.fetch; window.fetch = async (url, opt) => {
      const r = await real(url, opt);
      if (url === '/api/term' && r.ok) r.clone().json().then(j => { window.termId = j.id; });
      return r; }; })");
  p.eval("document.getElementById('term-open').click()");
  if (!p.until("!!window.termId && document.getElementById('term-screen').textContent.trim() !== ''",
               std::chrono::seconds(20))) {
    die("the terminal did not open");
  }
  p.eval("document.getElementById('term-claim').click()");
  if (!p.until("document.getElementById('term-msg').textContent === 'Your keys go to the terminal.'")) die("no claim");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // Set up once, then run in batches: a DevTools call waits at most 30 s.
  auto ready = p.await(R"((async () => {
      const box = document.getElementById('term-screen');
      const tid = window.termId;
      const count = () => { let n = 0; const t = box.textContent; for (let i = 0; i < t.length; i++) if (t[i] === 'x') n++; return n; };
      const res = await fetch(`/api/term/${tid}/out`, {headers: {'X-Pelk-Mobile': '1'}, cache: 'no-store'});
      const reader = res.body.getReader();
      let ys = 0, wake = null;
      (async () => { for (;;) { const {value, done} = await reader.read(); if (done) return;
        for (const b of value) if (b === 0x79) ys++; if (wake) { const w = wake; wake = null; w(); } } })();
      await new Promise(r => setTimeout(r, 1500));
      const drawn = (want) => new Promise(res => {
        if (count() >= want) return res();
        const mo = new MutationObserver(() => { if (count() >= want) { mo.disconnect(); res(); } });
        mo.observe(box, {childList: true, subtree: true, characterData: true});
      });
      // Each key comes after two quiet frames, as typed keys do: the other loop's echo, which
      // the client draws too, is not left in the frame the next key lands in.
      const quiet = () => new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));
      window.echo = {client: [], bare: []};
      window.echoRun = async (n) => {
        for (let i = 0; i < n; i++) {
          if (echo.client.length % 90 === 89) {
            box.dispatchEvent(new KeyboardEvent('keydown', {key: 'c', ctrlKey: true, bubbles: true}));
            await new Promise(r => setTimeout(r, 200));
          }
          await quiet();
          const want = count() + 1;
          let t = performance.now();
          box.dispatchEvent(new KeyboardEvent('keydown', {key: 'x', bubbles: true}));
          await drawn(want);
          echo.client.push(performance.now() - t);
          await quiet();
          const before = ys;
          t = performance.now();
          await fetch(`/api/term/${tid}/in`, {method: 'POST', headers: {'X-Pelk-Mobile': '1', 'Content-Type': 'application/json'},
                                              body: JSON.stringify({b: btoa('y')}), cache: 'no-store'});
          while (ys <= before) await new Promise(r => { wake = r; });
          echo.bare.push(performance.now() - t);
        }
        return true;
      };
      return true;
    })())");
  if (ready != true) die("the echo run did not start");
  for (int batch = 0; batch < 10; ++batch) {
    if (p.await("echoRun(50)") != true) die("the echo run failed");
  }
  auto echo = p.eval("echo");
  if (!echo.is_object()) die("the echo run failed");
  print("echo: key to glyph drawn", echo["client"]);
  print("echo: bare fetch loop, undrawn", echo["bare"]);
  {
    auto c = echo["client"].get<std::vector<double>>(), r = echo["bare"].get<std::vector<double>>();
    std::sort(c.begin(), c.end());
    std::sort(r.begin(), r.end());
    std::printf("echo ratio (medians): %.2fx\n", c[c.size() / 2] / r[r.size() / 2]);
  }
  return 0;
}
