// Stands in for the desktop app's transcript reader: `node fake-reader.js session-parse <id>`.
// The id picks what it does; every run is noted in <store>/runs.log.
const fs = require('fs');
const path = require('path');

const [verb, id] = process.argv.slice(2);
const store = process.env.MOXEL_DIR || path.join(process.env.HOME || '/nonexistent', '.moxel');
fs.mkdirSync(store, { recursive: true });
fs.appendFileSync(path.join(store, 'runs.log'), `${verb} ${id}\n`);

const out = (s) => process.stdout.write(s);
const err = (s) => process.stderr.write(s);
const code = (c) => JSON.stringify({ errors: [{ code: c, message: 'no' }] });
const mode = id.split('.')[0];

switch (mode) {
  case 'rows':
    err('a warning the bridge ignores\n');
    out(JSON.stringify({
      extra: { nested: [1, { messages: 'not these' }], more: null },
      messages: [
        { id: 'r1', role: 'user', type: 'message', text: 'hi', ts: '2026-01-01T00:00:00Z', unknown: [1, 2] },
        { id: 'r2', role: 'assistant', type: 'message', text: 'skipped', toolError: 'yes' },
        null,
        7,
        { id: 't1', role: 'assistant', type: 'tool_use', text: 'Write({"file_path":"/w/f"})', toolName: 'Write',
          toolInput: { file_path: '/w/f', content: 'x' } },
        { id: 't1', role: 'tool', type: 'tool_result', toolError: false },
      ],
      model: 'gpt-5',
      latestUsage: { inputTokens: 10, cacheReadTokens: 20, cacheWriteTokens: 'x' },
      contextWindowSize: 400000,
    }));
    out('\n');
    break;
  case 'again':  // keys twice: records append, the last scalar wins
    out('{"messages":[{"id":"a","type":"message","role":"user","text":"one"}],"model":"m1",' +
        '"messages":[{"id":"b","type":"message","role":"user","text":"two"}],"model":"m2"}');
    break;
  case 'null':
    out('{"messages": null}');
    break;
  case 'nomessages':
    out('{"model": 5, "contextWindowSize": 1.5, "latestUsage": [1]}');
    break;
  case 'array':
    out('[{"messages": []}]');
    break;
  case 'notarray':
    out('{"messages": {"id": "x"}}');
    break;
  case 'empty':
    break;
  case 'failcode':
    out('{"messages":[{"id":"r1","type":"message","role":"user","text":"hi"}]}');
    err('  ' + code('SESSION_NOT_FOUND') + '\n');
    process.exitCode = 1;
    break;
  case 'failplain':
    err('boom\n');
    process.exitCode = 3;
    break;
  case 'toolarge':
    err(code('PARSE_TOO_LARGE'));
    process.exitCode = 2;
    break;
  case 'sleep':
    setTimeout(() => out('{}'), 60000);
    break;
  case 'garbage':  // a broken object, then a minute of silence: the bridge must not wait for it
    out('{"messages": [ {"id": ] ');
    setTimeout(() => {}, 60000);
    break;
  case 'big': {
    const row = JSON.stringify({ id: 'x', role: 'user', type: 'message', text: 'y'.repeat(1000) });
    out('{"messages":[' + Array(2000).fill(row).join(',') + ']}');
    break;
  }
  case 'noisy':  // more standard error than the bridge keeps, before the answer
    err('e'.repeat(3 << 20));
    out('{"messages":[{"id":"n","type":"message","role":"user","text":"after the noise"}]}');
    break;
  case 'env':
    fs.writeFileSync(path.join(store, 'env.json'), JSON.stringify({ env: process.env, argv: process.argv.slice(2) }));
    out('{"messages":[]}');
    break;
  default:
    err(code('UNKNOWN_MODE'));
    process.exitCode = 1;
}
