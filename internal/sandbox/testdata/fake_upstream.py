#!/usr/bin/env python3
# A stand-in in-box tool server for the proxy's tests: newline-delimited JSON-RPC on stdio.
# Usage: fake_upstream.py MODE LOG
#   good    answers everything; tools/call echoes its arguments
#   dies    exits in the middle of a tools/call
#   hangs   never answers its initialize
#   mute    closes its output at a tools/call and lives on
#   refuse  answers its initialize with an error
#   dies2   leaves its first tools/call open and exits at the second
# Every line read is appended to LOG; a line "pid N" first.
import json, os, sys, time

mode, log = sys.argv[1], sys.argv[2]
def note(s):
    with open(log, "a") as f:
        f.write(s + "\n")
note("pid %d" % os.getpid())

def send(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()

calls = 0
for line in sys.stdin:
    note(line.rstrip("\n"))
    m = json.loads(line)
    mid, method = m.get("id"), m.get("method")
    if method == "initialize":
        if mode == "hangs":
            continue
        send({"jsonrpc": "2.0", "method": "notifications/message", "params": {"early": True}})
        if mode == "refuse":
            send({"jsonrpc": "2.0", "id": mid, "error": {"code": -1, "message": "no"}})
            continue
        send({"jsonrpc": "2.0", "id": mid, "result": {"protocolVersion": m["params"]["protocolVersion"],
                                                     "serverInfo": {"name": "upstream"}}})
    elif method == "tools/call":
        if mode == "dies" or (mode == "dies2" and calls):
            os._exit(3)
        calls += 1
        if mode == "dies2":
            continue
        if mode == "mute":
            sys.stdout.close()
            os.close(1)
            while True:
                time.sleep(1000)
        send({"jsonrpc": "2.0", "id": mid, "result": {"content": [{"type": "text", "text": json.dumps(m["params"])}]}})
    elif mid is not None and method is not None:
        send({"jsonrpc": "2.0", "id": mid, "result": {"upstream": method}})
