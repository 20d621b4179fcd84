"""The load runs of `pelcor serve` beside `pelcor log` on the same load, over 127.0.0.1 only.

Each run: four virtual units, twelve channels at one input rate, a delay on every USB transfer;
first `pelcor log` logs them into csv files for the run's length (its CPU is the reference), then
`pelcor serve` starts them at its launch and logs them into csv files too, while two clients each
fetch all twelve channels in one line every 100 ms. At the end one client stops the channels, both
fetch what the stops drained, and the server is ended with SIGINT.

Checked per run: every record of both clients exact (one period after the one before, the run's
first marked as such, no overflow mark), the two clients equal, and the server's files equal to
what they fetched; the server's CPU (all its threads and the virtual units, which run inside it)
against pelcor log's; and the age of each channel's newest capture at each fetch, measured against
the server's start (the units' time begins a little later, at their plugging, so the ages are
upper bounds). A table of the runs with the machine's load before each ends the output; the exit
status is 1 when a run missed a goal (exact and equal; CPU at most 1.5 x pelcor log's; p99 of the
ages under 250 ms).

    python3 bench/serve_load_run.py [--runs 3] [--seconds 60] [--rate 20000] [--latency-us 1000]
                                    [--build build/default] [--realtime]
"""

import argparse
import os
import re
import resource
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "python"))
from pelcorio import read_log  # noqa: E402  (the package of this tree)

UNITS = (0, 1, 2, 3)
CHANNELS = [(u, c) for u in UNITS for c in (1, 2, 3)]
MISSED = np.uint64(1 << 32)
FIRST = np.uint64(1 << 33)
TIMER = np.uint64(0xFFFFFFFF)


def environment(rate, latency_us):
    env = dict(os.environ)
    env["PELCOR_VIRTUAL_UNITS"] = ",".join(f"{u}:{rate}/{rate}/{rate}" for u in UNITS)
    env["PELCOR_VIRTUAL_LATENCY_US"] = str(latency_us)
    return env


def children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def run_log(pelcor, folder, seconds, env, prefix):
    """pelcor log on the load; its CPU as a share of one core, and the FIFO overflows its summary
    counts."""
    cpu0, wall0 = children_cpu(), time.monotonic()
    summary = subprocess.run(
        prefix + [pelcor, "log", "--unit", "0,1,2,3", "--channel", "1,2,3", "--duration", f"{seconds}s", "--format", "csv",
         "--output", str(folder / "log")],
        env=env, check=True, stdout=subprocess.PIPE, text=True).stdout
    overflows = sum(int(n) for n in re.findall(r"(\d+) FIFO overflows", summary))
    return 100 * (children_cpu() - cpu0) / (time.monotonic() - wall0), overflows


class Client(threading.Thread):
    """Fetches all twelve channels in one line every `period` seconds until told to stop, then until
    nothing more comes; keeps every record and the age of each channel's newest capture at each
    fetch."""

    LINE = (";".join(f":UNIT{u}:CHAN{c}:FETC?" for u, c in CHANNELS) + "\n").encode()

    def __init__(self, port, period, epoch, tick_s):
        super().__init__()
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=30)
        self.reader = self.sock.makefile("rb")
        self.period, self.epoch, self.tick_s = period, epoch, tick_s
        self.records = {key: [] for key in CHANNELS}
        self.newest = {key: None for key in CHANNELS}
        self.ages = []
        self.stopping = threading.Event()
        self.error = None

    def fetch_all(self):
        """One line of twelve fetches; the number of records that came."""
        self.sock.sendall(self.LINE)
        now = time.monotonic()
        came = 0
        for i, key in enumerate(CHANNELS):
            head = self.reader.read(2)
            if head[:1] != b"#":
                raise RuntimeError(f"no block but {head!r}")
            length = int(self.reader.read(int(head[1:2])))
            block = np.frombuffer(self.reader.read(length), dtype="<u8")
            end = self.reader.read(1)
            if end != (b";" if i + 1 < len(CHANNELS) else b"\n"):
                raise RuntimeError(f"{key}: the block ends with {end!r}")
            if block.size:
                self.records[key].append(block)
                self.newest[key] = int(block[-1] & TIMER)
                came += block.size
            if self.newest[key] is not None and not self.stopping.is_set():
                self.ages.append(now - self.epoch - self.newest[key] * self.tick_s)
        return came

    def run(self):
        try:
            next_fetch = time.monotonic()
            while not self.stopping.is_set():
                self.fetch_all()
                next_fetch = max(next_fetch + self.period, time.monotonic())
                self.stopping.wait(max(0.0, next_fetch - time.monotonic()))
            while self.fetch_all():  # what the stops drained
                pass
        except Exception as e:  # noqa: BLE001 (reported with the run)
            self.error = e

    def joined(self, key):
        parts = self.records[key]
        return np.concatenate(parts) if parts else np.zeros(0, dtype=np.uint64)


def check_records(records, ticks):
    """Problems with one channel's records: exact, the first marked as a run's first, no mark."""
    if records.size == 0:
        return "no record"
    flags = records >> np.uint64(32)
    if flags[0] != 2 or np.count_nonzero(flags[1:]):
        return f"{int(np.count_nonzero(records & MISSED))} overflow marks, {int(np.count_nonzero(records & FIRST))} firsts"
    diffs = np.diff((records & TIMER).astype(np.int64))
    wrong = int(np.count_nonzero(diffs != ticks))
    return f"{wrong} intervals not {ticks} ticks" if wrong else None


def run_serve(pelcor, folder, seconds, env, ticks, prefix):
    """pelcor serve with two clients on the load; (cpu %, p99 age ms, max age ms, records per client,
    problems)."""
    cpu0, wall0 = children_cpu(), time.monotonic()
    server = subprocess.Popen(
        prefix + [pelcor, "serve", "--listen", "127.0.0.1:0", "--unit", "0,1,2,3", "--channel", "1,2,3", "--format", "csv",
         "--output", str(folder / "serve")],
        env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    port = None
    for line in server.stderr:
        match = re.match(r"pelcor: serving SCPI on 127\.0\.0\.1:(\d+)$", line.strip())
        if match:
            port = int(match.group(1))
            break
    if port is None:
        server.kill()
        raise RuntimeError("pelcor serve did not start: " + server.stderr.read())
    threading.Thread(target=server.stderr.read, daemon=True).start()  # the rest, so that it never blocks
    clients = [Client(port, 0.1, wall0, 1e-7) for _ in range(2)]  # the 100 ns base timer
    for client in clients:
        client.start()
    time.sleep(seconds)
    with socket.create_connection(("127.0.0.1", port), timeout=60) as control:
        control.sendall((";".join(f":UNIT{u}:CHAN{c}:STOP" for u, c in CHANNELS) + ";*OPC?\n").encode())
        stops = control.makefile("rb").readline().decode().strip()
    for client in clients:
        client.stopping.set()
    for client in clients:
        client.join()
    server.send_signal(signal.SIGINT)
    summary = server.communicate(timeout=120)[0]
    cpu = 100 * (children_cpu() - cpu0) / (time.monotonic() - wall0)

    problems = []
    if stops != "1":
        problems.append(f"the stops answered {stops!r}")
    if server.returncode != 0:
        problems.append(f"pelcor serve ended with {server.returncode}")
    problems += [f"client {i + 1}: {c.error}" for i, c in enumerate(clients) if c.error]
    counts = [0, 0]
    for key in CHANNELS:
        got = [client.joined(key) for client in clients]
        counts = [n + g.size for n, g in zip(counts, got)]
        for i, records in enumerate(got):
            problem = check_records(records, ticks)
            if problem:
                problems.append(f"client {i + 1} unit {key[0]} Ch{key[1]}: {problem}")
        if not np.array_equal(got[0], got[1]):
            problems.append(f"unit {key[0]} Ch{key[1]}: the clients differ")
        log = read_log(folder / f"serve_U{key[0]}_CH{key[1]}_001.csv")
        rows = np.concatenate([[log.first_100ns], log.timer]).astype(np.uint64)
        marks = np.concatenate([[False], log.overflow])
        if not (np.array_equal(rows, got[0] & TIMER) and np.array_equal(marks, (got[0] & MISSED) != 0)):
            problems.append(f"unit {key[0]} Ch{key[1]}: the file ({rows.size} rows) is not what was fetched")
    ages = np.concatenate([client.ages for client in clients]) * 1000
    overflows = sum(int(n) for n in re.findall(r"(\d+) FIFO overflows", summary))
    if overflows or summary.count("\n") != len(CHANNELS):
        problems.append(f"{overflows} FIFO overflows in the summary")
    return cpu, float(np.percentile(ages, 99)), float(ages.max()), counts, problems


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--seconds", type=int, default=60)
    parser.add_argument("--rate", type=int, default=20000, help="the input rate of every channel, Hz")
    parser.add_argument("--latency-us", type=int, default=1000, help="the delay of every USB transfer")
    parser.add_argument("--build", default=str(ROOT / "build" / "default"))
    parser.add_argument("--realtime", action="store_true",
                        help="run both commands at real-time priority (chrt -f 10; root or CAP_SYS_NICE)")
    args = parser.parse_args()
    if 10_000_000 % args.rate:
        sys.exit("the rate must divide 10000000 (whole 100 ns ticks per interval)")
    ticks = 10_000_000 // args.rate
    pelcor = str(Path(args.build) / "bin" / "pelcor")
    env = environment(args.rate, args.latency_us)
    prefix = ["chrt", "-f", "10"] if args.realtime else []
    table, failed = [], False
    for run in range(1, args.runs + 1):
        with tempfile.TemporaryDirectory() as scratch:
            folder = Path(scratch)
            load = open("/proc/loadavg").read().split()[:3]
            print(f"run {run}: 12 channels x {args.rate} Hz, {args.latency_us} us per transfer, "
                  f"{args.seconds} s (load {' '.join(load)})", flush=True)
            log_cpu, log_overflows = run_log(pelcor, folder, args.seconds, env, prefix)
            print(f"  pelcor log:   {log_cpu:.1f} % of one core, {log_overflows} FIFO overflows", flush=True)
            cpu, p99, worst, counts, problems = run_serve(pelcor, folder, args.seconds, env, ticks, prefix)
            ratio = cpu / log_cpu
            print(f"  pelcor serve: {cpu:.1f} % of one core ({ratio:.2f} x pelcor log), two clients with "
                  f"{counts[0]} and {counts[1]} records, newest capture's age p99 {p99:.1f} ms, "
                  f"at most {worst:.1f} ms", flush=True)
            for problem in problems:
                print("  FAIL - " + problem)
            verdict = "ok" if not problems else "WRONG"
            if ratio > 1.5:
                verdict += " CPU"
            if p99 >= 250:
                verdict += " AGE"
            failed = failed or verdict != "ok"
            table.append(f"run {run}: log {log_cpu:5.1f} % ({log_overflows} ovf)  serve {cpu:5.1f} %  ratio {ratio:4.2f}  "
                         f"age p99 {p99:6.1f} ms max {worst:6.1f} ms  records {counts[0]}/{counts[1]}  "
                         f"{verdict:<8} load {' '.join(load)}")
    print(f"{args.seconds} s per run, {os.cpu_count()} cores, {'real-time' if args.realtime else 'normal'} priority:")
    print("\n".join(table))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
