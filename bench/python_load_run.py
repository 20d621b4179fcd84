"""One load run of pelcorio.Recorder: a Python loop taking from every channel of the units named in
PELCOR_VIRTUAL_UNITS (all at one input rate) for a while, checking every interval as it goes.

Prints one line: the scheduling the engine's threads got, captures, overflow marks, intervals that
are not exactly one period, the longest gap between two visits of one channel (and before a full
FIFO), and the CPU time of the process (the engine's threads and the virtual
units run inside it) and of the Python thread alone, as shares of one core. Run by
scripts/python_load_run.sh.
"""

import argparse
import os
import resource
import sys
import time

import numpy as np

import pelcorio


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=60.0)
    parser.add_argument("--rate", type=float, default=20000.0, help="the input rate of every channel, Hz")
    parser.add_argument("--pause", type=float, default=0.1, help="seconds between two takes of all channels")
    args = parser.parse_args()
    period = round(10_000_000 / args.rate)  # ticks of the 100 ns base timer

    units = [int(u.split(":")[0]) for u in os.environ["PELCOR_VIRTUAL_UNITS"].split(",")]
    channels = [(u, c) for u in units for c in pelcorio.recorder.CHANNELS]
    captures = {key: 0 for key in channels}
    marks = {key: 0 for key in channels}
    wrong = {key: 0 for key in channels}

    def account(key, taken):
        if not len(taken):
            return
        ticks = taken.ticks()
        if taken.previous == 0:
            ticks = ticks[1:]  # the run's first interval, from timer value 0
            overflow = taken.overflow[1:]
        else:
            overflow = taken.overflow
        captures[key] += len(taken)
        marks[key] += int(taken.overflow.sum())
        wrong[key] += int(np.count_nonzero(ticks[~overflow] != period))

    with pelcorio.Recorder() as rec:
        missing = set(units) - set(rec.units())
        if missing:
            sys.exit(f"units not present: {sorted(missing)}")
        for unit, channel in channels:
            rec.start(unit, channel)
        wall0, cpu0, thread0 = time.monotonic(), resource.getrusage(resource.RUSAGE_SELF), time.thread_time()
        end = wall0 + args.seconds
        while time.monotonic() < end:
            for key in channels:
                account(key, rec.take(*key))
            time.sleep(args.pause)
        for key in channels:
            rec.stop(*key)
            account(key, rec.take(*key))
        wall = time.monotonic() - wall0
        cpu1, thread = resource.getrusage(resource.RUSAGE_SELF), time.thread_time() - thread0
        statuses = [rec.status(*key) for key in channels]

    process = (cpu1.ru_utime - cpu0.ru_utime) + (cpu1.ru_stime - cpu0.ru_stime)
    total = sum(captures.values())
    least = min(captures.values())
    dropped = sum(s.queue_dropped for s in statuses)
    full = sum(s.fifo_full_visits for s in statuses)
    # Normal when any channel's thread got no more than normal scheduling.
    scheduling = "real-time" if all(s.scheduling == "real-time" for s in statuses) else "normal"
    gap_ms = max(s.longest_gap_ns for s in statuses) / 1e6
    full_gap_ms = max(s.longest_full_gap_ns for s in statuses) / 1e6
    print(
        f"{len(channels)} channels x {args.rate:g} Hz, {wall:.1f} s, {scheduling} scheduling: {total} captures "
        f"(fewest on a channel {least}), {sum(marks.values())} overflow marks, "
        f"{sum(wrong.values())} intervals not exactly {period} ticks, {full} full FIFOs, {dropped} dropped in "
        f"queues; the longest gap between visits {gap_ms:.1f} ms"
        + (f", before a full FIFO {full_gap_ms:.1f} ms" if full else "")
        + f"; CPU of the process {100 * process / wall:.1f} % of one core, "
        f"of the Python thread {100 * thread / wall:.1f} %"
    )
    return 0 if sum(marks.values()) == 0 and sum(wrong.values()) == 0 and dropped == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
