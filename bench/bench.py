#!/usr/bin/env python3
"""The benchmark's rounds and its table (scripts/bench runs it on its own display and bus).

Each round starts the shell three times, the floor once and the second floor (the start page's own
files in the bare program, bench/floor_page.c) once, in alternating order, and measures
what reaches the screen (bench/watch.c): the start page on a new data folder whose back end never
listens (so the start page stays; the back end's page may otherwise come before it is painted),
with the page's own timing beside it (bench/start_page_probe.js, run in the page by the shell's
isolated run and by the second floor, from the navigation's start to the first contentful paint),
then the first back-end page on a new data folder and on a second start of that folder. After the second start (and the floor) have settled (10 s after the first page): the memory of the
whole process tree, the idle CPU and wake-ups (counted per thread, the three busiest printed under the table), and the end on SIGTERM. The relay's figures come from bench/relay_bench.cpp, /download's also beside curl straight with the one loopback hop a relay cannot avoid. The table gives medians, the median of
the per-round ratios shell/floor, and the range of each side.
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

CLK_TCK = os.sysconf("SC_CLK_TCK")


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return ""


def descendants(root):
    """The pids of every live process below root, root included."""
    children = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        stat = read(f"/proc/{name}/stat")
        if not stat:
            continue
        fields = stat[stat.rfind(")") + 2:].split()
        children.setdefault(int(fields[1]), []).append(int(name))
    out, todo = [], [root]
    while todo:
        pid = todo.pop()
        out.append(pid)
        todo.extend(children.get(pid, []))
    return out


def is_backend(pid):
    """The back end's processes: the fake back end and model server run on PHP."""
    try:
        return "php" in os.path.basename(os.path.realpath(f"/proc/{pid}/exe"))
    except OSError:
        return False


def memory(root):
    """PSS and RSS in MiB of the tree below root, with and without the back end's processes."""
    totals = {"pss": 0, "rss": 0, "pss_nb": 0, "rss_nb": 0}
    for pid in descendants(root):
        rollup = read(f"/proc/{pid}/smaps_rollup")
        values = {}
        for line in rollup.splitlines():
            parts = line.split()
            if len(parts) >= 2 and parts[0] in ("Pss:", "Rss:"):
                values[parts[0][:-1].lower()] = int(parts[1]) / 1024
        backend = is_backend(pid)
        for key, value in values.items():
            totals[key] += value
            if not backend:
                totals[key + "_nb"] += value
    return totals


def process_cpu_ms(pid):
    """CPU ms of the whole process, every thread's (those that ended included), from the process's
    CPU clock: /proc's user and system times count in 10 ms ticks, as coarse as an idle minute's
    whole figure, and by sampling, which sees short wake-ups or misses them by chance."""
    try:
        return time.clock_gettime((~pid << 3) | 2) * 1000  # the kernel's CPU clock id of a process
    except OSError:
        stat = read(f"/proc/{pid}/stat")
        fields = stat[stat.rfind(")") + 2:].split()
        return (int(fields[11]) + int(fields[12])) * 1000 / CLK_TCK


def cpu_and_switches(pid):
    """CPU ms of the process and, per thread id, its name and context switches (voluntary and not)."""
    cpu_ms = process_cpu_ms(pid)
    switches = {}
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except OSError:
        tasks = []
    for task in tasks:
        name = read(f"/proc/{pid}/task/{task}/comm").strip() or task
        count = 0
        for line in read(f"/proc/{pid}/task/{task}/status").splitlines():
            if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                count += int(line.split()[1])
        switches[task] = (name, count)
    return cpu_ms, switches


# Per program (the executable's file name), one entry per idle measurement: wake-ups per second
# by thread name (threads of the same name added up).
IDLE_THREADS = {}


def idle(pid, seconds):
    """CPU ms per minute and wake-ups per second (of the threads alive over the whole time)."""
    cpu0, sw0 = cpu_and_switches(pid)
    time.sleep(seconds)
    cpu1, sw1 = cpu_and_switches(pid)
    by_name = {}
    for task, (name, count) in sw1.items():
        if task in sw0:
            by_name[name] = by_name.get(name, 0) + (count - sw0[task][1]) / seconds
    program = os.path.basename(os.path.realpath(f"/proc/{pid}/exe")) if os.path.exists(f"/proc/{pid}/exe") else str(pid)
    IDLE_THREADS.setdefault(program, []).append(by_name)
    return (cpu1 - cpu0) * 60 / seconds, sum(by_name.values())


def busiest_threads(program, count=3):
    """The program's busiest threads at idle: (name, median wake-ups per second over its rounds)."""
    rounds = IDLE_THREADS.get(program, [])
    names = {name for r in rounds for name in r}
    medians = [(name, statistics.median(r.get(name, 0) for r in rounds)) for name in names]
    return sorted(medians, key=lambda m: -m[1])[:count]


class Run:
    """One program under the watcher: its screen events, then its end on SIGTERM."""

    def __init__(self, watch, argv, env, backend, log):
        args = [watch] + (["--backend"] if backend else []) + ["--"] + argv
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=log,
                                     env=env, text=True)
        self.events = self._read_until("ready")
        self.pid = int(self.events["pid"])

    def _read_until(self, last):
        events = {}
        for line in self.proc.stdout:
            name, value = line.split()
            events[name] = float(value)
            if name == last:
                return events
        self.proc.wait()
        raise SystemExit(f"bench: the watcher ended before '{last}' (see the log)")

    def terminate(self):
        self.proc.stdin.write("term\n")
        self.proc.stdin.flush()
        ended = self._read_until("allgone")
        self.proc.wait()
        return ended["gone"], ended["allgone"]


# The probe of the start page's own timing (bench/start_page_probe.js), its marks in the table's
# order: (the page's name of the mark, the table's key, the table's words).
PROBE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "start_page_probe.js")
PAGE_MARKS = [
    (None, "page_nav", "navigation start"),
    ("responseEnd", "page_response", "the page's response end"),
    ("splash.css", "page_css", "splash.css's response end"),
    ("splash.js", "page_js", "splash.js's response end"),
    ("mark.svg", "page_svg", "mark.svg's response end"),
    ("domContentLoadedEventEnd", "page_dcl", "DOMContentLoaded handled"),
    ("loadEventEnd", "page_load", "load handled"),
    ("first-contentful-paint", "page_fcp", "first contentful paint"),
]


def wait_for_probe(read_answer, seconds=10):
    """The probe's answer (a dict) once read_answer gives it, or None after the time is up."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        answer = read_answer()
        if answer is not None:
            return answer
        time.sleep(0.05)
    return None


def probe_from_log(data_dir):
    """The answer the shell logged as "start page: <json>" in an isolated run, or None."""
    for line in read(os.path.join(data_dir, "log", "desktop.log")).splitlines():
        _, _, text = line.partition(" ")
        if text.startswith("start page: "):
            return json.loads(text[len("start page: "):]) or {}
    return None


def probe_from_file(path):
    text = read(path)
    return (json.loads(text) or {}) if text else None


def page_marks(answer, epoch):
    """The probe's marks as ms after the watcher started the program, by table key."""
    if not answer or "origin" not in answer:
        return {}
    base = answer["origin"] - epoch
    out = {}
    for mark, key, _ in PAGE_MARKS:
        value = 0 if mark is None else answer.get("marks", {}).get(mark)
        if value:
            out[key] = base + value
        elif mark is None:
            out[key] = base
    return out


def measure(watch, argv, env, backend, settle, idle_seconds, log, probe=None):
    run = Run(watch, argv, env, backend, log)
    time.sleep(settle)
    result = dict(run.events)
    if probe is not None:
        result.update(page_marks(wait_for_probe(probe), run.events["epoch"]))
    result.update(memory(run.pid))
    if idle_seconds:
        result["idle_cpu"], result["wakeups"] = idle(run.pid, idle_seconds)
    result["term_gone"], result["term_allgone"] = run.terminate()
    return result


def fmt(v, digits):
    return f"{v:.{digits}f}"


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--shell", required=True)
    p.add_argument("--floor", required=True)
    p.add_argument("--floor-page", required=True)
    p.add_argument("--watch", required=True)
    p.add_argument("--relay", required=True)
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--idle-seconds", type=float, default=60)
    # Idle begins once the start's own one-off work is over, for the shell and the floor alike: the
    # back end's app_launch event 5 s after the first page, the isolated run's menu dump, the first
    # status and notification cycles.
    p.add_argument("--settle-seconds", type=float, default=10)
    p.add_argument("--fetches", type=int, default=500)
    p.add_argument("--download-mib", type=int, default=500)
    p.add_argument("--log", required=True)
    a = p.parse_args()

    work = tempfile.mkdtemp(prefix="pk-bench-")
    env = dict(os.environ)
    for var, sub in (("XDG_CONFIG_HOME", "config"), ("XDG_CACHE_HOME", "cache"), ("XDG_DATA_HOME", "share"),
                     ("XDG_STATE_HOME", "state")):
        env[var] = os.path.join(work, sub)
        os.makedirs(env[var])
    log = open(a.log, "w")
    rows = {}

    def add(key, side, value):
        rows.setdefault(key, {"shell": [], "floor": []})[side].append(value)

    # The page's own marks, beside the watcher's "start page painted" (a round whose probe gave no
    # answer adds none, on either side).
    page_rounds = {"shell": [], "floor": []}

    def add_page_marks(side, result):
        page_rounds[side].append({key: result[key] for _, key, _ in PAGE_MARKS if key in result})

    try:
        # One start of each, not counted: the first web view after the X server starts pays for
        # what later ones find in the caches.
        print("bench: warming up", file=sys.stderr, flush=True)
        warm = os.path.join(work, "data-warm-up")
        os.makedirs(warm)
        measure(a.watch, [a.floor], env, False, 0, 0, log)
        measure(a.watch, [a.floor_page], env, False, 0, 0, log)
        measure(a.watch, [a.shell], dict(env, PELIKORD_DESKTOP_DATA_DIR=warm), True, 0, 0, log)
        for r in range(a.rounds):
            print(f"bench: round {r + 1} of {a.rounds}", file=sys.stderr, flush=True)
            order = ["shell", "floor_page", "floor"] if r % 2 == 0 else ["floor", "floor_page", "shell"]
            for side in order:
                if side == "floor_page":
                    # The second floor: the start page itself in the bare program.
                    out = os.path.join(work, f"probe-{r}.json")
                    page = measure(a.watch, [a.floor_page],
                                   dict(env, PELIKORD_DESKTOP_START_PAGE_JS=PROBE, PK_BENCH_PROBE_OUT=out), False, 0,
                                   0, log, probe=lambda: probe_from_file(out))
                    add("start_page", "floor", page["start"])
                    add_page_marks("floor", page)
                    continue
                if side == "floor":
                    f = measure(a.watch, [a.floor], env, False, a.settle_seconds, a.idle_seconds, log)
                    for key in ("mapped", "second_mapped", "start"):
                        add(key, "floor", f[key.replace("second_", "")])
                    for key in ("new_page", "second_page"):
                        add(key, "floor", f["start"])
                    for key in ("pss", "rss", "pss_nb", "rss_nb", "term_gone", "term_allgone"):
                        add(key, "floor", f[key])
                    if a.idle_seconds:
                        add("idle_cpu", "floor", f["idle_cpu"])
                        add("wakeups", "floor", f["wakeups"])
                    continue
                # The start page, held up by a back end that never listens.
                held = os.path.join(work, f"data-held-{r}")
                os.makedirs(os.path.join(held, "fake"))
                with open(os.path.join(held, "fake", "scenario.json"), "w") as f:
                    json.dump({"serve": {"neverListen": True}}, f)
                start = measure(a.watch, [a.shell],
                                dict(env, PELIKORD_DESKTOP_DATA_DIR=held, PELIKORD_DESKTOP_START_PAGE_JS=PROBE), False,
                                0, 0, log, probe=lambda: probe_from_log(held))
                add("mapped", "shell", start["mapped"])
                add("start", "shell", start["start"])
                add("start_page", "shell", start["start"])
                add_page_marks("shell", start)
                data = os.path.join(work, f"data-{r}")
                os.makedirs(data)
                shell_env = dict(env, PELIKORD_DESKTOP_DATA_DIR=data)
                first = measure(a.watch, [a.shell], shell_env, True, 0, 0, log)
                add("new_page", "shell", first["backend"])
                second = measure(a.watch, [a.shell], shell_env, True, a.settle_seconds, a.idle_seconds, log)
                add("second_mapped", "shell", second["mapped"])
                add("second_page", "shell", second["backend"])
                for key in ("pss", "rss", "pss_nb", "rss_nb", "term_gone", "term_allgone"):
                    add(key, "shell", second[key])
                if a.idle_seconds:
                    add("idle_cpu", "shell", second["idle_cpu"])
                    add("wakeups", "shell", second["wakeups"])
        print("bench: the relay", file=sys.stderr, flush=True)
        relay = json.loads(subprocess.run(
            [a.relay, "--rounds", str(a.rounds), "--fetches", str(a.fetches), "--download-mib",
             str(a.download_mib)], check=True, capture_output=True, text=True).stdout)
    finally:
        log.close()
        shutil.rmtree(work, ignore_errors=True)

    for _, key, _ in PAGE_MARKS:
        pairs = [(s_, f_) for s_, f_ in zip(page_rounds["shell"], page_rounds["floor"]) if key in s_ and key in f_]
        if pairs:
            rows[key] = {"shell": [p[0][key] for p in pairs], "floor": [p[1][key] for p in pairs]}
    rows["fetch"] = {"shell": relay["fetch_relay_ms"], "floor": relay["fetch_curl_ms"]}
    rows["download"] = {"shell": relay["download_relay_mbs"], "floor": relay["download_curl_mbs"]}
    rows["cpu_mb"] = {"shell": relay["relay_cpu_ms_per_mb"], "floor": relay["curl_cpu_ms_per_mb"]}
    # The fair floor of /download: curl straight with the one hop a relay cannot avoid.
    rows["download_hop"] = {"shell": relay["download_relay_mbs"], "floor": relay["download_floor_mbs"]}
    rows["cpu_mb_hop"] = {"shell": relay["relay_cpu_ms_per_mb"], "floor": relay["floor_cpu_ms_per_mb"]}

    labels = [
        ("mapped", "exec → window mapped, new data folder, ms", 0),
        ("start", "exec → start page painted, new data folder, ms", 0),
        ("start_page", "exec → start page painted, ms (floor: the same page in the bare program)", 0),
    ] + [
        (key, f"start page's own timing: exec → {words}, ms (floor: the same page in the bare program)", 0)
        for _, key, words in PAGE_MARKS
    ] + [
        ("second_mapped", "exec → window mapped, second start, ms", 0),
        ("new_page", "exec → first back-end page, new data folder, ms (floor: its page)", 0),
        ("second_page", "exec → first back-end page, second start, ms (floor: its page)", 0),
        ("pss_nb", "PSS of the tree without the back end, MiB", 1),
        ("rss_nb", "RSS of the tree without the back end, MiB", 1),
        ("pss", "PSS of the whole tree, MiB", 1),
        ("rss", "RSS of the whole tree, MiB", 1),
        ("term_gone", "SIGTERM → program gone, ms", 0),
        ("term_allgone", "SIGTERM → all its processes gone, ms", 0),
        ("idle_cpu", "idle CPU of the program, ms per minute", 1),
        ("wakeups", "idle wake-ups of the program, per second", 1),
        ("fetch", "relay /fetch of 1 KiB, median ms (floor: curl straight)", 2),
        ("download", f"relay /download of {a.download_mib} MiB, MB/s (floor: curl straight)", 0),
        ("cpu_mb", "CPU per MB of /download, ms (relay process; floor: curl's client)", 2),
        ("download_hop", f"relay /download of {a.download_mib} MiB, MB/s (floor: curl straight, every byte "
                         "written once more to a loopback TCP socket)", 0),
        ("cpu_mb_hop", "CPU per MB of /download, ms (relay process; floor: curl's client and that write)", 2),
    ]
    print(f"| figure ({a.rounds} rounds) | shell | floor | ratio | shell min–max | floor min–max |")
    print("|---|---:|---:|---:|---:|---:|")
    for key, label, digits in labels:
        if key not in rows:
            continue
        s, f = rows[key]["shell"], rows[key]["floor"]
        ratios = [x / y for x, y in zip(s, f) if y]
        ratio = f"{statistics.median(ratios):.2f} ×" if ratios else "–"  # a floor of 0 has no ratio
        print(f"| {label} | {fmt(statistics.median(s), digits)} | {fmt(statistics.median(f), digits)} | "
              f"{ratio} | {fmt(min(s), digits)}–{fmt(max(s), digits)} | "
              f"{fmt(min(f), digits)}–{fmt(max(f), digits)} |")
    second = [x - y for x, y in zip(rows["second_page"]["shell"], rows["start"]["floor"])]
    page_cost = [x - y for x, y in zip(rows["start_page"]["floor"], rows["start"]["floor"])]
    fetch = [x - y for x, y in zip(rows["fetch"]["shell"], rows["fetch"]["floor"])]
    print()
    print(f"- second start's first page over the floor's page: median {statistics.median(second):+.0f} ms, "
          f"largest {max(second):+.0f} ms")
    print(f"- the start page in the bare program over the first floor's page: median "
          f"{statistics.median(page_cost):+.0f} ms")
    print(f"- /fetch through the relay over curl straight: median {statistics.median(fetch):+.2f} ms "
          f"({a.fetches} of each, alternating, per round)")
    print(f"- 50 concurrent /fetch: {relay['concurrent_errors']} errors, {relay['concurrent_ms']:.0f} ms; "
          f"other relay errors: {relay['errors']}")
    if a.idle_seconds:
        for side, path in (("shell", a.shell), ("floor", a.floor)):
            program = os.path.basename(os.path.realpath(path))
            rounds = IDLE_THREADS.get(program, [])
            busiest = ", ".join(f"{name} {rate:.2f}" for name, rate in busiest_threads(program))
            total = statistics.median(sum(r.values()) for r in rounds) if rounds else 0
            print(f"- idle wake-ups per second of the {side}: {total:.2f} in all; the busiest threads: {busiest}")


if __name__ == "__main__":
    main()
