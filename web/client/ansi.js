// A screen model of what tmux writes for TERM=xterm-256color, and its drawing into the page.
// Bytes go in as they arrive (UTF-8 may split across chunks); the model keeps a grid of cells,
// each a character and a pen, and marks the rows that changed so a frame redraws only those.

// The DEC line-drawing set, for "ESC ( 0".
const LINES = {
  "`": "\u25c6", a: "\u2592", b: "\u2409", c: "\u240c", d: "\u240d", e: "\u240a", f: "\u00b0", g: "\u00b1",
  h: "\u2424", i: "\u240b", j: "\u2518", k: "\u2510", l: "\u250c", m: "\u2514", n: "\u253c", o: "\u23ba",
  p: "\u23bb", q: "\u2500", r: "\u23bc", s: "\u23bd", t: "\u251c", u: "\u2524", v: "\u2534", w: "\u252c",
  x: "\u2502", y: "\u2264", z: "\u2265", "{": "\u03c0", "|": "\u2260", "}": "\u00a3", "~": "\u00b7",
};

// Pen bits.
export const BOLD = 1, DIM = 2, ITALIC = 4, UNDERLINE = 8, BLINK = 16, INVERSE = 32, HIDDEN = 64, STRIKE = 128;

// A pen is shared by every cell written with it and never changed; a new SGR makes a new one.
// Colours: -1 the default, 0 to 255 the palette, 0x1000000 + 0xRRGGBB a direct colour.
function pen(fg, bg, flags) {
  return { fg, bg, flags, look: undefined };
}
const PLAIN = pen(-1, -1, 0);

// Columns a code point takes: 0 for combining marks, 2 for wide East Asian and emoji.
export function width(cp) {
  if (cp < 0x300) return 1;
  if ((cp >= 0x300 && cp <= 0x36f) || (cp >= 0x483 && cp <= 0x489) || (cp >= 0x591 && cp <= 0x5bd) ||
      (cp >= 0x610 && cp <= 0x61a) || (cp >= 0x64b && cp <= 0x65f) || (cp >= 0x200b && cp <= 0x200f) ||
      (cp >= 0x20d0 && cp <= 0x20ff) || (cp >= 0xfe00 && cp <= 0xfe0f) || (cp >= 0xfe20 && cp <= 0xfe2f) ||
      cp === 0x200d || (cp >= 0xe0100 && cp <= 0xe01ef)) return 0;
  if ((cp >= 0x1100 && cp <= 0x115f) || cp === 0x2329 || cp === 0x232a || (cp >= 0x231a && cp <= 0x231b) ||
      (cp >= 0x23e9 && cp <= 0x23ec) || (cp >= 0x25fd && cp <= 0x25fe) || (cp >= 0x2614 && cp <= 0x2615) ||
      (cp >= 0x2648 && cp <= 0x2653) || (cp >= 0x26aa && cp <= 0x26ab) || (cp >= 0x26bd && cp <= 0x26be) ||
      (cp >= 0x2705 && cp <= 0x2705) || (cp >= 0x274c && cp <= 0x274c) || (cp >= 0x2e80 && cp <= 0x303e) ||
      (cp >= 0x3041 && cp <= 0x33ff) || (cp >= 0x3400 && cp <= 0x4dbf) || (cp >= 0x4e00 && cp <= 0x9fff) ||
      (cp >= 0xa000 && cp <= 0xa4cf) || (cp >= 0xac00 && cp <= 0xd7a3) || (cp >= 0xf900 && cp <= 0xfaff) ||
      (cp >= 0xfe30 && cp <= 0xfe4f) || (cp >= 0xff00 && cp <= 0xff60) || (cp >= 0xffe0 && cp <= 0xffe6) ||
      (cp >= 0x1f300 && cp <= 0x1f64f) || (cp >= 0x1f680 && cp <= 0x1f6ff) || (cp >= 0x1f900 && cp <= 0x1f9ff) ||
      (cp >= 0x1fa70 && cp <= 0x1faff) || (cp >= 0x20000 && cp <= 0x3fffd)) return 2;
  return 1;
}

// The rows to draw again: a flag per row, cheap to set many times over.
class Rows {
  constructor() {
    this.flags = new Uint8Array(0);
    this.size = 0;
  }
  add(r) {
    if (r >= this.flags.length) {
      const more = new Uint8Array(Math.max(r + 1, this.flags.length * 2));
      more.set(this.flags);
      this.flags = more;
    }
    if (!this.flags[r]) {
      this.flags[r] = 1;
      this.size++;
    }
  }
  has(r) {
    return r < this.flags.length && this.flags[r] === 1;
  }
  clear() {
    if (this.size) this.flags.fill(0);
    this.size = 0;
  }
  *[Symbol.iterator]() {
    if (!this.size) return;
    for (let r = 0; r < this.flags.length; r++) if (this.flags[r]) yield r;
  }
}

function blankRow(cols, p) {
  return { ch: new Array(cols).fill(" "), pen: new Array(cols).fill(p) };
}

// Parser states.
const GROUND = 0, ESC = 1, CSI = 2, STR = 3, STR_ESC = 4, CHARSET = 5, ESC_INTER = 6;

export class Screen {
  constructor(cols = 80, rows = 24) {
    this.cols = cols;
    this.rows = rows;
    this.decoder = new TextDecoder("utf-8");
    this.state = GROUND;
    this.params = "";
    this.charsetSlot = 0;
    this.dirty = new Rows();
    this.title = "";
    this.reset();
  }

  reset() {
    this.main = this.makeGrid();
    this.alt = this.makeGrid();
    this.grid = this.main;
    this.altOn = false;
    this.x = 0;
    this.y = 0;
    this.pen = PLAIN;
    this.wrapNext = false;
    this.autowrap = true;
    this.cursorShown = true;
    this.appCursor = false;
    this.bracketedPaste = false;
    this.top = 0;
    this.bottom = this.rows - 1;
    this.g = ["B", "B"];
    this.gl = 0;
    this.saved = null;
    this.last = "";
    this.tabs = this.makeTabs();
    this.allDirty();
  }

  makeGrid() {
    const g = [];
    for (let i = 0; i < this.rows; i++) g.push(blankRow(this.cols, PLAIN));
    return g;
  }

  makeTabs() {
    const t = new Array(this.cols).fill(false);
    for (let i = 8; i < this.cols; i += 8) t[i] = true;
    return t;
  }

  allDirty() {
    for (let i = 0; i < this.rows; i++) this.dirty.add(i);
  }

  resize(cols, rows) {
    if (cols === this.cols && rows === this.rows) return;
    const fit = (grid) => {
      const out = [];
      for (let r = 0; r < rows; r++) {
        const row = grid[r] || blankRow(cols, PLAIN);
        if (row.ch.length > cols) {
          row.ch.length = cols;
          row.pen.length = cols;
        }
        while (row.ch.length < cols) {
          row.ch.push(" ");
          row.pen.push(PLAIN);
        }
        out.push(row);
      }
      return out;
    };
    this.main = fit(this.main);
    this.alt = fit(this.alt);
    this.grid = this.altOn ? this.alt : this.main;
    this.cols = cols;
    this.rows = rows;
    this.top = 0;
    this.bottom = rows - 1;
    this.tabs = this.makeTabs();
    this.x = Math.min(this.x, cols - 1);
    this.y = Math.min(this.y, rows - 1);
    this.wrapNext = false;
    this.dirty.clear();
    this.allDirty();
  }

  // Feeds bytes (a Uint8Array) or already decoded text.
  write(data) {
    const s = typeof data === "string" ? data : this.decoder.decode(data, { stream: true });
    const n = s.length;
    for (let i = 0; i < n; i++) {
      const c = s.charCodeAt(i);
      switch (this.state) {
        case GROUND:
          if (c >= 0x20 && c !== 0x7f) {
            // A run of plain ASCII in the default set is the common case.
            if (c < 0x7f && this.g[this.gl] === "B") {
              let j = i + 1;
              while (j < n) {
                const d = s.charCodeAt(j);
                if (d < 0x20 || d >= 0x7f) break;
                j++;
              }
              this.printAscii(s, i, j);
              i = j - 1;
            } else {
              let cp = c;
              if (c >= 0xd800 && c <= 0xdbff && i + 1 < n) {
                const lo = s.charCodeAt(i + 1);
                if (lo >= 0xdc00 && lo <= 0xdfff) {
                  cp = 0x10000 + ((c - 0xd800) << 10) + (lo - 0xdc00);
                  i++;
                }
              }
              this.print(cp);
            }
          } else {
            this.control(c);
          }
          break;
        case ESC:
          this.escape(c);
          break;
        case ESC_INTER:
          // "ESC # 8" and other sequences with an intermediate: swallowed.
          if (c >= 0x30 && c <= 0x7e) this.state = GROUND;
          else if (c === 0x1b) this.state = ESC;
          break;
        case CHARSET:
          this.g[this.charsetSlot] = String.fromCharCode(c);
          this.state = GROUND;
          break;
        case CSI:
          // Numbers are read as they come; the text is kept for the rare forms read by words.
          if (c >= 0x30 && c <= 0x39) {
            const d = c - 0x30;
            this.cur = this.cur < 0 ? d : Math.min(this.cur * 10 + d, 65535);
            this.any = true;
          } else if (c === 0x3b) {
            if (this.np.length < 32) this.np.push(this.cur);
            this.cur = -1;
            this.any = true;
          } else if (c >= 0x40 && c <= 0x7e) {
            this.state = GROUND;
            if (this.any) this.np.push(this.cur);
            this.csi(c);
            break;
          } else if (c === 0x1b) {
            this.state = ESC;
            break;
          } else if (c === 0x18 || c === 0x1a) {
            this.state = GROUND;
            break;
          } else if (c >= 0x3c && c <= 0x3f) {
            if (this.params === "") this.priv = c;
            else this.odd = true;
          } else if (c === 0x3a) {
            this.colon = true;
          } else if (c >= 0x20 && c <= 0x2f) {
            this.inter = true;
          } else if (c < 0x20) {
            this.control(c);
            break;
          }
          if (this.params.length < 256) this.params += String.fromCharCode(c);
          break;
        case STR:
          // OSC, DCS, SOS, PM and APC strings are swallowed up to BEL (OSC) or ST.
          if (c === 0x07) this.state = GROUND;
          else if (c === 0x1b) this.state = STR_ESC;
          else if (c === 0x18 || c === 0x1a) this.state = GROUND;
          break;
        case STR_ESC:
          if (c === 0x5c) this.state = GROUND;
          else if (c === 0x1b) this.state = STR_ESC;
          else this.state = STR;
          break;
      }
    }
  }

  control(c) {
    switch (c) {
      case 0x1b:
        this.state = ESC;
        break;
      case 0x0d:
        this.x = 0;
        this.wrapNext = false;
        break;
      case 0x0a:
      case 0x0b:
      case 0x0c:
        this.lineFeed();
        break;
      case 0x08:
        if (this.x > 0) this.x--;
        this.wrapNext = false;
        break;
      case 0x09: {
        let x = this.x + 1;
        while (x < this.cols - 1 && !this.tabs[x]) x++;
        this.x = Math.min(x, this.cols - 1);
        this.wrapNext = false;
        break;
      }
      case 0x0e:
        this.gl = 1;
        break;
      case 0x0f:
        this.gl = 0;
        break;
      default:
        break; // BEL and the rest do nothing on a screen
    }
  }

  escape(c) {
    this.state = GROUND;
    switch (c) {
      case 0x5b: // [
        this.state = CSI;
        this.params = "";
        this.np = [];
        this.cur = -1;
        this.any = false;
        this.priv = 0;
        this.colon = false;
        this.inter = false;
        this.odd = false;
        break;
      case 0x5d: // ] OSC
      case 0x50: // P DCS
      case 0x58: // X SOS
      case 0x5e: // ^ PM
      case 0x5f: // _ APC
      case 0x6b: // k: tmux's old title string
        this.state = STR;
        break;
      case 0x28: // ( G0
        this.charsetSlot = 0;
        this.state = CHARSET;
        break;
      case 0x29: // ) G1
        this.charsetSlot = 1;
        this.state = CHARSET;
        break;
      case 0x2a:
      case 0x2b:
        this.charsetSlot = 2; // G2 and G3 are not used: the designation is read and dropped
        this.state = CHARSET;
        break;
      case 0x37: // 7
        this.save();
        break;
      case 0x38: // 8
        this.restore();
        break;
      case 0x44: // D index
        this.index();
        break;
      case 0x45: // E next line
        this.x = 0;
        this.index();
        break;
      case 0x4d: // M reverse index
        this.reverseIndex();
        break;
      case 0x48: // H tab set
        this.tabs[this.x] = true;
        break;
      case 0x63: // c full reset
        this.reset();
        break;
      case 0x1b:
        this.state = ESC;
        break;
      default:
        if (c >= 0x20 && c <= 0x2f) this.state = ESC_INTER;
        break; // "=", ">", "\\" and unknown finals are swallowed
    }
  }

  csi(f) {
    // Intermediates (space, !, ", $, ' ...) make sequences this model does not act on.
    if (this.inter) {
      if (f === 0x70 && this.params === "!") this.softReset(); // DECSTR
      return;
    }
    if (this.odd) return;
    if (this.priv === 0x3f) {
      if ((f === 0x68 || f === 0x6c) && !this.colon) this.modes(this.np, f === 0x68);
      return;
    }
    if (this.priv) return;
    if (f === 0x6d) {
      if (this.colon) this.sgrText(this.params);
      else this.sgr(this.np);
      return;
    }
    const a = this.np;
    const n = (i, d = 1) => (a[i] > 0 ? a[i] : d);
    switch (f) {
      case 0x41: // A
        this.moveTo(this.x, Math.max(this.y - n(0), this.y >= this.top ? this.top : 0));
        break;
      case 0x42: // B
      case 0x65: // e
        this.moveTo(this.x, Math.min(this.y + n(0), this.y <= this.bottom ? this.bottom : this.rows - 1));
        break;
      case 0x43: // C
      case 0x61: // a
        this.moveTo(this.x + n(0), this.y);
        break;
      case 0x44: // D
        this.moveTo(this.x - n(0), this.y);
        break;
      case 0x45: // E
        this.moveTo(0, Math.min(this.y + n(0), this.bottom));
        break;
      case 0x46: // F
        this.moveTo(0, Math.max(this.y - n(0), this.top));
        break;
      case 0x47: // G
      case 0x60: // `
        this.moveTo(n(0) - 1, this.y);
        break;
      case 0x48: // H
      case 0x66: // f
        this.moveTo(n(1) - 1, n(0) - 1);
        break;
      case 0x64: // d
        this.moveTo(this.x, n(0) - 1);
        break;
      case 0x4a: // J
        this.eraseDisplay(a[0] > 0 ? a[0] : 0);
        break;
      case 0x4b: // K
        this.eraseLine(a[0] > 0 ? a[0] : 0);
        break;
      case 0x58: // X
        this.fill(this.y, this.x, Math.min(this.cols, this.x + n(0)));
        break;
      case 0x40: // @
        this.insertChars(n(0));
        break;
      case 0x50: // P
        this.deleteChars(n(0));
        break;
      case 0x4c: // L
        if (this.y >= this.top && this.y <= this.bottom) {
          this.scrollDown(this.y, this.bottom, n(0));
          this.x = 0;
        }
        break;
      case 0x4d: // M
        if (this.y >= this.top && this.y <= this.bottom) {
          this.scrollUp(this.y, this.bottom, n(0));
          this.x = 0;
        }
        break;
      case 0x53: // S
        this.scrollUp(this.top, this.bottom, n(0));
        break;
      case 0x54: // T
        this.scrollDown(this.top, this.bottom, n(0));
        break;
      case 0x72: { // r
        const top = n(0) - 1;
        const bottom = (a[1] > 0 ? a[1] : this.rows) - 1;
        if (top < bottom && bottom < this.rows) {
          this.top = top;
          this.bottom = bottom;
          this.moveTo(0, 0);
        }
        break;
      }
      case 0x62: // b: repeat the last character
        if (this.last) {
          const cp = this.last.codePointAt(0);
          for (let i = Math.min(n(0), 65535); i > 0; i--) this.print(cp, true);
        }
        break;
      case 0x67: // g
        if (a[0] === 3) this.tabs.fill(false);
        else if (a[0] <= 0) this.tabs[this.x] = false;
        break;
      case 0x73: // s
        this.save();
        break;
      case 0x75: // u
        this.restore();
        break;
      default:
        break; // device reports, window ops and the rest are swallowed
    }
  }

  modes(list, on) {
    for (const m of list) {
      switch (m) {
        case 1:
          this.appCursor = on;
          break;
        case 7:
          this.autowrap = on;
          break;
        case 25:
          this.cursorShown = on;
          this.dirty.add(this.y);
          break;
        case 2004:
          this.bracketedPaste = on;
          break;
        case 47:
        case 1047:
          this.altScreen(on, false);
          break;
        case 1049:
          this.altScreen(on, true);
          break;
        default:
          break;
      }
    }
  }

  altScreen(on, keepCursor) {
    if (on === this.altOn) return;
    if (on) {
      if (keepCursor) this.save();
      this.alt = this.makeGrid();
      this.grid = this.alt;
    } else {
      this.grid = this.main;
      if (keepCursor) this.restore();
    }
    this.altOn = on;
    this.allDirty();
  }

  softReset() {
    this.pen = PLAIN;
    this.top = 0;
    this.bottom = this.rows - 1;
    this.autowrap = true;
    this.cursorShown = true;
    this.appCursor = false;
    this.g = ["B", "B"];
    this.gl = 0;
  }

  save() {
    this.saved = { x: this.x, y: this.y, pen: this.pen, g: this.g.slice(), gl: this.gl, wrapNext: this.wrapNext };
  }

  restore() {
    const s = this.saved || { x: 0, y: 0, pen: PLAIN, g: ["B", "B"], gl: 0, wrapNext: false };
    this.moveTo(s.x, s.y);
    this.pen = s.pen;
    this.g = s.g.slice();
    this.gl = s.gl;
    this.wrapNext = s.wrapNext;
  }

  moveTo(x, y) {
    this.dirty.add(this.y);
    this.x = Math.max(0, Math.min(this.cols - 1, x));
    this.y = Math.max(0, Math.min(this.rows - 1, y));
    this.wrapNext = false;
    this.dirty.add(this.y);
  }

  lineFeed() {
    this.index();
  }

  index() {
    this.dirty.add(this.y);
    if (this.y === this.bottom) this.scrollUp(this.top, this.bottom, 1);
    else if (this.y < this.rows - 1) this.y++;
    this.wrapNext = false;
    this.dirty.add(this.y);
  }

  reverseIndex() {
    this.dirty.add(this.y);
    if (this.y === this.top) this.scrollDown(this.top, this.bottom, 1);
    else if (this.y > 0) this.y--;
    this.wrapNext = false;
    this.dirty.add(this.y);
  }

  blankPen() {
    // Erased cells keep the background colour, as xterm does.
    return this.pen.bg === -1 ? PLAIN : pen(-1, this.pen.bg, 0);
  }

  scrollUp(top, bottom, count) {
    count = Math.min(count, bottom - top + 1);
    const g = this.grid;
    if (count === 1 && top === 0 && bottom === this.rows - 1) {
      // The common case, a line feed at the bottom: the first row becomes the last.
      const row = g.shift();
      const bp = this.blankPen();
      const ch = row.ch;
      const pn = row.pen;
      for (let x = 0; x < ch.length; x++) {
        ch[x] = " ";
        pn[x] = bp;
      }
      g.push(row);
      this.allDirty();
      return;
    }
    const removed = g.splice(top, count);
    const bp = this.blankPen();
    for (let i = 0; i < count; i++) {
      const row = removed[i];
      row.ch.fill(" ");
      row.pen.fill(bp);
      g.splice(bottom - count + 1 + i, 0, row);
    }
    for (let r = top; r <= bottom; r++) this.dirty.add(r);
  }

  scrollDown(top, bottom, count) {
    count = Math.min(count, bottom - top + 1);
    const g = this.grid;
    const removed = g.splice(bottom - count + 1, count);
    const bp = this.blankPen();
    for (let i = 0; i < count; i++) {
      const row = removed[i];
      row.ch.fill(" ");
      row.pen.fill(bp);
      g.splice(top + i, 0, row);
    }
    for (let r = top; r <= bottom; r++) this.dirty.add(r);
  }

  fill(y, from, to) {
    const row = this.grid[y];
    const bp = this.blankPen();
    // A wide character cut in half loses both halves.
    if (from > 0 && row.ch[from] === "") row.ch[from - 1] = " ";
    if (to < this.cols && row.ch[to] === "") row.ch[to] = " ";
    for (let x = from; x < to; x++) {
      row.ch[x] = " ";
      row.pen[x] = bp;
    }
    this.dirty.add(y);
  }

  eraseDisplay(mode) {
    if (mode === 0) {
      this.fill(this.y, this.x, this.cols);
      for (let r = this.y + 1; r < this.rows; r++) this.fill(r, 0, this.cols);
    } else if (mode === 1) {
      for (let r = 0; r < this.y; r++) this.fill(r, 0, this.cols);
      this.fill(this.y, 0, this.x + 1);
    } else if (mode === 2 || mode === 3) {
      for (let r = 0; r < this.rows; r++) this.fill(r, 0, this.cols);
    }
    this.wrapNext = false;
  }

  eraseLine(mode) {
    if (mode === 0) this.fill(this.y, this.x, this.cols);
    else if (mode === 1) this.fill(this.y, 0, this.x + 1);
    else if (mode === 2) this.fill(this.y, 0, this.cols);
    this.wrapNext = false;
  }

  insertChars(count) {
    const row = this.grid[this.y];
    count = Math.min(count, this.cols - this.x);
    const bp = this.blankPen();
    row.ch.splice(this.cols - count, count);
    row.pen.splice(this.cols - count, count);
    row.ch.splice(this.x, 0, ...new Array(count).fill(" "));
    row.pen.splice(this.x, 0, ...new Array(count).fill(bp));
    this.wrapNext = false;
    this.dirty.add(this.y);
  }

  deleteChars(count) {
    const row = this.grid[this.y];
    count = Math.min(count, this.cols - this.x);
    const bp = this.blankPen();
    row.ch.splice(this.x, count);
    row.pen.splice(this.x, count);
    for (let i = 0; i < count; i++) {
      row.ch.push(" ");
      row.pen.push(bp);
    }
    this.wrapNext = false;
    this.dirty.add(this.y);
  }

  // Wraps first when the last column was written and autowrap is on.
  wrapIfDue(w) {
    if (this.wrapNext || this.x + w > this.cols) {
      if (this.autowrap) {
        this.x = 0;
        this.index();
      } else {
        this.x = this.cols - w;
      }
      this.wrapNext = false;
    }
  }

  // A run of plain ASCII: copied a line's worth at a time.
  printAscii(s, from, to) {
    const cols = this.cols;
    const p = this.pen;
    let i = from;
    while (i < to) {
      if (this.wrapNext) this.wrapIfDue(1);
      const row = this.grid[this.y];
      const ch = row.ch;
      const pn = row.pen;
      const x = this.x;
      const n = Math.min(to - i, cols - x);
      const e = x + n;
      // A wide character with a half overwritten loses both halves.
      if (x > 0 && ch[x] === "") ch[x - 1] = " ";
      if (e < cols && ch[e] === "") ch[e] = " ";
      for (let k = 0; k < n; k++) {
        ch[x + k] = s[i + k];
        pn[x + k] = p;
      }
      i += n;
      if (e >= cols) {
        this.x = cols - 1;
        this.wrapNext = this.autowrap;
      } else {
        this.x = e;
      }
      this.dirty.add(this.y);
    }
    this.last = s[to - 1];
  }

  print(cp, repeat = false) {
    if (cp >= 0x80 && cp < 0xa0) return; // C1 controls: tmux sends none, and they are not text
    let ch = String.fromCodePoint(cp);
    if (!repeat && cp < 0x7f && this.g[this.gl] === "0" && LINES[ch]) ch = LINES[ch];
    const w = width(cp);
    if (w === 0) {
      // A combining mark joins the character before it.
      let x = this.wrapNext ? this.x : this.x - 1;
      const row = this.grid[this.y];
      if (x >= 0 && row.ch[x] === "" && x > 0) x--;
      if (x >= 0) row.ch[x] += ch;
      this.dirty.add(this.y);
      return;
    }
    if (w === 2 && this.cols < 2) return;
    this.wrapIfDue(w);
    const row = this.grid[this.y];
    const x = this.x;
    if (row.ch[x] === "" && x > 0) row.ch[x - 1] = " ";
    const after = x + w;
    if (after < this.cols && row.ch[after] === "") row.ch[after] = " ";
    row.ch[x] = ch;
    row.pen[x] = this.pen;
    if (w === 2) {
      row.ch[x + 1] = "";
      row.pen[x + 1] = this.pen;
    }
    if (x + w >= this.cols) {
      this.x = this.cols - 1;
      this.wrapNext = this.autowrap;
    } else {
      this.x = x + w;
    }
    this.last = ch;
    this.dirty.add(this.y);
  }

  // SGR from numbers; -1 is a parameter left empty.
  sgr(a) {
    let { fg, bg, flags } = this.pen;
    if (a.length === 0) a = [0];
    for (let i = 0; i < a.length; i++) {
      const v = a[i] < 0 ? 0 : a[i];
      if (v === 0) {
        fg = -1;
        bg = -1;
        flags = 0;
      } else if (v >= 30 && v <= 37) fg = v - 30;
      else if (v === 39) fg = -1;
      else if (v >= 40 && v <= 47) bg = v - 40;
      else if (v === 49) bg = -1;
      else if (v >= 90 && v <= 97) fg = v - 90 + 8;
      else if (v >= 100 && v <= 107) bg = v - 100 + 8;
      else if (v === 38 || v === 48) {
        const c = this.extColour(a, i + 1, false);
        i += a[i + 1] === 5 ? 2 : a[i + 1] === 2 ? 4 : 1;
        if (c !== null) {
          if (v === 38) fg = c;
          else bg = c;
        }
      } else flags = this.attr(v, flags);
    }
    this.setPen(fg, bg, flags);
  }

  attr(v, flags) {
    switch (v) {
      case 1: return flags | BOLD;
      case 2: return flags | DIM;
      case 3: return flags | ITALIC;
      case 4: case 21: return flags | UNDERLINE;
      case 5: case 6: return flags | BLINK;
      case 7: return flags | INVERSE;
      case 8: return flags | HIDDEN;
      case 9: return flags | STRIKE;
      case 22: return flags & ~(BOLD | DIM);
      case 23: return flags & ~ITALIC;
      case 24: return flags & ~UNDERLINE;
      case 25: return flags & ~BLINK;
      case 27: return flags & ~INVERSE;
      case 28: return flags & ~HIDDEN;
      case 29: return flags & ~STRIKE;
      default: return flags;
    }
  }

  setPen(fg, bg, flags) {
    const p0 = this.pen;
    if (p0.fg !== fg || p0.bg !== bg || p0.flags !== flags) {
      this.pen = fg === -1 && bg === -1 && flags === 0 ? PLAIN : pen(fg, bg, flags);
    }
  }

  // SGR with sub-parameters ("38:2::r:g:b", "4:3"), read from its text: the parts with
  // colons here, the runs between them as plain numbers.
  sgrText(p) {
    let run = [];
    const flush = () => {
      if (run.length) this.sgr(run);
      run = [];
    };
    for (const part of p.split(";")) {
      if (!part.includes(":")) {
        const n = parseInt(part, 10);
        run.push(Number.isNaN(n) ? -1 : n);
        continue;
      }
      flush();
      let { fg, bg, flags } = this.pen;
      const sub = part.split(":").map((v) => parseInt(v, 10));
      const c = this.extColour(sub, 1, true);
      if (sub[0] === 38 && c !== null) fg = c;
      else if (sub[0] === 48 && c !== null) bg = c;
      else if (sub[0] === 4) flags = sub[1] > 0 ? flags | UNDERLINE : flags & ~UNDERLINE;
      this.setPen(fg, bg, flags);
    }
    flush();
  }

  // A colour from "5;n" or "2;r;g;b" (with colons, "2" may be followed by a colour space id).
  extColour(a, at, colons) {
    if (a[at] === 5) {
      const n = a[at + 1];
      return n >= 0 && n <= 255 ? n : null;
    }
    if (a[at] === 2) {
      let i = at + 1;
      if (colons && a.length - i >= 4) i++;
      const [r, g, b] = [a[i], a[i + 1], a[i + 2]].map((v) => (Number.isNaN(v) || v === undefined ? 0 : v));
      if ([r, g, b].some((v) => v < 0 || v > 255)) return null;
      return 0x1000000 + (r << 16) + (g << 8) + b;
    }
    return null;
  }

  // The rows as text, trailing blanks dropped, as `tmux capture-pane -p` prints them.
  lines() {
    return this.grid.map((row) => row.ch.join("").replace(/ +$/, ""));
  }
}

// The 256-colour palette beyond the 16 named ones, as CSS colours.
export function paletteColour(n) {
  if (n < 232) {
    const i = n - 16;
    const step = (v) => (v === 0 ? 0 : 55 + v * 40);
    return `rgb(${step(Math.floor(i / 36))}, ${step(Math.floor(i / 6) % 6)}, ${step(i % 6)})`;
  }
  const v = 8 + (n - 232) * 10;
  return `rgb(${v}, ${v}, ${v})`;
}

function cssColour(c) {
  if (c >= 0x1000000) {
    const v = c - 0x1000000;
    return `rgb(${v >> 16}, ${(v >> 8) & 255}, ${v & 255})`;
  }
  return paletteColour(c);
}

// Draws a screen into an element: one block per row, one span per run of one pen. The 16
// named colours are classes ("f1" is red text, "b4" a blue background); others are set on
// the span's style object, which the page's content policy allows.
export class View {
  constructor(screen, el) {
    this.screen = screen;
    this.el = el;
    this.rowEls = [];
    this.cursorRow = -1;
    this.frame = 0;
    this.inFrame = false;
    this.sync();
  }

  sync() {
    const s = this.screen;
    while (this.rowEls.length < s.rows) {
      const d = document.createElement("div");
      d.className = "trow";
      this.el.appendChild(d);
      this.rowEls.push(d);
    }
    while (this.rowEls.length > s.rows) this.rowEls.pop().remove();
  }

  // Draws at most once a frame: at once when this frame has not drawn yet, else on the next
  // one, so a lone key's echo shows without waiting and a flood draws once per frame.
  schedule() {
    if (this.frame) return;
    if (!this.inFrame) {
      this.draw();
      return;
    }
    this.frame = requestAnimationFrame(() => {
      this.frame = 0;
      this.draw();
    });
  }

  draw() {
    if (!this.inFrame) {
      this.inFrame = true;
      requestAnimationFrame(() => {
        this.inFrame = false;
      });
    }
    const s = this.screen;
    if (this.rowEls.length !== s.rows) {
      this.sync();
      s.allDirty();
    }
    const cur = s.cursorShown ? s.y : -1;
    if (this.cursorRow !== cur) {
      if (this.cursorRow >= 0) s.dirty.add(this.cursorRow);
      if (cur >= 0) s.dirty.add(cur);
      this.cursorRow = cur;
    }
    for (const r of s.dirty) if (r < s.rows) this.drawRow(r, r === cur ? s.x : -1);
    s.dirty.clear();
  }

  // One span per run of one pen; the row's spans are kept and only what changed is set.
  drawRow(r, cursorX) {
    const row = this.screen.grid[r];
    const el = this.rowEls[r];
    const kids = el.children;
    const cols = row.ch.length;
    let start = 0;
    let k = 0;
    while (start < cols) {
      const p = row.pen[start];
      let end = start + 1;
      if (start === cursorX) {
        while (end < cols && row.ch[end] === "") end++;
      } else {
        while (end < cols && row.pen[end] === p && end !== cursorX) end++;
      }
      let text = "";
      for (let i = start; i < end; i++) text += row.ch[i];
      if (p.look === undefined) p.look = look(p);
      const [base, color, background] = p.look;
      const cls = start === cursorX ? (base ? base + " cur" : "cur") : base;
      let sp = kids[k];
      if (!sp) {
        sp = document.createElement("span");
        sp.t = sp.c = sp.b = "";
        el.appendChild(sp);
      }
      if (sp.className !== cls) sp.className = cls;
      if (sp.t !== text) sp.textContent = sp.t = text;
      if (sp.c !== color) sp.style.color = sp.c = color;
      if (sp.b !== background) sp.style.backgroundColor = sp.b = background;
      k++;
      start = end;
    }
    while (kids.length > k) el.lastChild.remove();
  }
}

// A pen's class names and the colours its style object gets, worked out once per pen.
function look(p) {
  let fg = p.fg;
  let bg = p.bg;
  let cls = "";
  let color = "";
  let background = "";
  if (p.flags & BOLD && fg >= 0 && fg < 8) fg += 8;
  if (p.flags & INVERSE) {
    [fg, bg] = [bg, fg];
    if (fg === -1) cls += " fbg";
    if (bg === -1) cls += " bfg";
  }
  if (fg >= 0 && fg < 16) cls += " f" + fg;
  else if (fg >= 16) color = cssColour(fg);
  if (bg >= 0 && bg < 16) cls += " b" + bg;
  else if (bg >= 16) background = cssColour(bg);
  if (p.flags & BOLD) cls += " bold";
  if (p.flags & DIM) cls += " dim";
  if (p.flags & ITALIC) cls += " ital";
  if (p.flags & UNDERLINE) cls += " und";
  if (p.flags & STRIKE) cls += " strike";
  if (p.flags & HIDDEN) cls += " hide";
  return [cls.trim(), color, background];
}
