"""The program's memory over answers, beside the floor of two blank windows.

Runs the test host (the program's own start-up with a control socket, no event recorder) against
tolm_fake_llm on 127.0.0.1 inside a throwaway desktop (scripts/with-desktop), with both windows
shown. Prints, per process (the native one, each web process, the network process), the
anonymous memory and PSS: idle, at the peak of the first long answer and 30 s after it; then, in
a long session, after every 10 further answers, with the count of DOM elements in each page.
Each answer is a different ~10,000-character Markdown text (prose, a list, a table, code), asked
as a question typed in the overlay reaches the main window (the "overlay-ask" event).

  python3 answers_memory.py HOST FAKE_LLM ANSWERS FLOOR_ANON_MB FLOOR_PSS_MB
"""
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time

host, fake_llm, answers = sys.argv[1], sys.argv[2], int(sys.argv[3])
floor_anon, floor_pss = float(sys.argv[4]), float(sys.argv[5])
gap_ms = int(os.environ.get("TOLM_BENCH_GAP_MS", "2"))
work = tempfile.mkdtemp()


def answer_text(i):
    """About 10,000 characters, different for each i, ending in a mark the page is polled for."""
    words = ["latency", "index", "cache", "shard", "replica", "queue", "lock", "buffer", "page",
             "thread", "batch", "schema", "socket", "token", "heap", "stream"]
    out = [f"## Answer {i}\n"]
    n = 0
    while sum(len(s) for s in out) < 9_000:
        n += 1
        w = [words[(i * 7 + n * k) % len(words)] for k in range(1, 40)]
        out.append(f"Point {n} of answer {i}: the {' '.join(w[:18])}.\n")
        out.append("".join(f"- **{a}** then {b} ({i}.{n})\n" for a, b in zip(w[18:24], w[24:30])))
        if n % 3 == 0:
            out.append("| step | what | cost |\n|---|---|---|\n" +
                       "".join(f"| {k} | {w[k]} | {k * n + i} ms |\n" for k in range(6)))
        if n % 4 == 0:
            out.append("```python\n" + "".join(
                f"def {w[k]}_{i}_{n}(x):\n    return x * {k + n} + {i}\n" for k in range(5)) +
                "```\n")
    out.append(f"\nEnd of answer {i}.")
    return "\n".join(out)


def tree(root):
    kids = {}
    for d in os.listdir("/proc"):
        if d.isdigit():
            try:
                with open(f"/proc/{d}/stat") as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
                kids.setdefault(ppid, []).append(int(d))
            except OSError:
                pass
    out, todo = [], [root]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(kids.get(p, []))
    return out


def started(pid):
    with open(f"/proc/{pid}/stat") as f:
        return int(f.read().rsplit(")", 1)[1].split()[19])


def faults(pid):
    with open(f"/proc/{pid}/stat") as f:
        return int(f.read().rsplit(")", 1)[1].split()[7])


overlay_web = None  # the overlay's web process, once found


def find_overlay_web(root):
    """The web process that faults in fresh memory while the overlay's page fills 4 MB."""
    global overlay_web
    web = [p for p in tree(root) if open(f"/proc/{p}/comm").read().startswith("WebKitWebProces")]
    before = {p: faults(p) for p in web}
    js("overlay", "new Uint8Array(4 << 20).fill(1); return true;")
    grew = {p: faults(p) - before[p] for p in web}
    overlay_web = max(grew, key=grew.get) if grew else None


def processes(root):
    """(name, anonymous MB, PSS MB) per process: the native one first, then the main window's
    and the overlay's web processes, then the rest (the network process)."""
    rows = []
    for p in tree(root):
        try:
            with open(f"/proc/{p}/comm") as f:
                comm = f.read().strip()
            with open(f"/proc/{p}/smaps_rollup") as f:
                fields = {l.split(":")[0]: int(l.split()[1]) for l in f if l.endswith(" kB\n")}
            rows.append((p, comm, started(p), fields["Anonymous"] / 1024, fields["Pss"] / 1024))
        except (OSError, KeyError, IndexError):
            continue
    native = [r for r in rows if r[0] == root]
    web = sorted((r for r in rows if r[1].startswith("WebKitWebProces")),
                 key=lambda r: (r[0] == overlay_web, r[2]))
    rest = [r for r in rows if r not in native and r not in web]
    names = ["native"] + [("web main", "web overlay")[k] if k < 2 else f"web {k + 1}"
                          for k in range(len(web))] + [r[1] for r in rest]
    return [(n, r[3], r[4]) for n, r in zip(names, native + web + rest) if r[3] >= 0.5]


def say(label, rows, extra=""):
    anon = sum(r[1] for r in rows)
    pss = sum(r[2] for r in rows)
    parts = ", ".join(f"{n} {a:.0f}" for n, a, _ in rows)
    print(f"{label}: anonymous {anon:.0f} MB ({anon / floor_anon:.2f}x the floor's "
          f"{floor_anon:.0f}), PSS {pss:.0f} MB ({pss / floor_pss:.2f}x); anonymous by process: "
          f"{parts}{extra}", flush=True)
    return anon


serial = 0
control = os.path.join(os.environ["XDG_RUNTIME_DIR"], "tolm-bench-answers")


def request(r, limit=60):
    global serial
    serial += 1
    with socket.socket(socket.AF_UNIX) as s:
        s.settimeout(limit)
        s.connect(control)
        s.sendall((json.dumps(dict(r, id=serial)) + "\n").encode())
        buf = b""
        while b"\n" not in buf:
            chunk = s.recv(1 << 20)
            if not chunk:
                raise OSError("control channel closed")
            buf += chunk
    return json.loads(buf.split(b"\n")[0])


def js(label, body):
    try:
        return request({"op": "js", "label": label, "js": body}).get("ok")
    except OSError:
        return None


def until(check, limit, what):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if check():
            return
        time.sleep(0.2)
    raise SystemExit(f"answers: {what} within {limit} s; the program's log is {log_path}")


llm_out = open(os.path.join(work, "llm.txt"), "w+")
llm = subprocess.Popen([fake_llm, "--log", "/dev/null"], stdout=llm_out,
                       stderr=subprocess.DEVNULL)
until(lambda: llm_out.seek(0) == 0 and "\n" in llm_out.read(), 30, "the fake model server")
llm_out.seek(0)
base_url = f"http://127.0.0.1:{int(llm_out.readline())}/v1"
script = os.path.join(work, "script.json")
with open(script, "w") as f:
    json.dump([[f"Question {i}:", answer_text(i)] for i in range(answers, 0, -1)], f)
model = f"gap-{gap_ms}:script:{script}"

log_path = os.path.join(work, "host.log")
proc = subprocess.Popen([host], env=dict(os.environ, TOLM_TEST_CONTROL=control,
                                          TOLM_TEST_NO_RECORDER="1"),
                        stdout=open(log_path, "w"), stderr=subprocess.STDOUT,
                        start_new_session=True)
try:
    until(lambda: js("overlay", "return !!document.querySelector('.overlay-brand .pill');"),
          90, "the overlay page did not load")
    prefs = {"mode": "local", "baseUrl": base_url, "fastModel": model, "deepModel": model,
             "autoAnswer": False}
    js("main", "localStorage.setItem('tavik.prefs', " + json.dumps(json.dumps(prefs)) +
       "); window.__stale = true; setTimeout(() => location.reload(), 0); return true;")
    until(lambda: js("main", "return !window.__stale && document.readyState === 'complete';"),
          60, "the main page did not load again")
    request({"op": "call", "label": "main", "cmd": "overlay_show", "args": {}})
    find_overlay_web(proc.pid)
    time.sleep(10)
    idle = say("both windows shown, idle", processes(proc.pid))

    def ask(i):
        mark = json.dumps(f"End of answer {i}.")
        request({"op": "emit", "event": "overlay-ask", "payload": f"Question {i}: explain it.",
                  "target": "main"})
        peak = []
        def done():
            peak.append(sum(r[1] for r in processes(proc.pid)))
            return js("overlay", "const c = document.querySelector('.overlay-current');"
                      f"return !!c && !c.querySelector('.caret') && c.textContent.includes({mark});")
        until(done, 120, f"answer {i} did not end in the overlay")
        return max(peak)

    peak = ask(1)
    print(f"peak of a long answer: anonymous {peak:.0f} MB ({peak / floor_anon:.2f}x the floor)")
    time.sleep(30)
    say("30 s after a long answer", processes(proc.pid))
    count = "return document.getElementsByTagName('*').length;"
    for i in range(2, answers + 1):
        ask(i)
        if i % 10 == 0 or i == answers:
            time.sleep(2)
            say(f"after {i} answers", processes(proc.pid),
                f"; DOM elements main {js('main', count)}, overlay {js('overlay', count)}")
    if answers > 1:
        time.sleep(30)
        say(f"30 s after {answers} answers", processes(proc.pid))
finally:
    os.killpg(proc.pid, signal.SIGKILL)
    proc.wait()
    llm.terminate()
    llm.wait()
