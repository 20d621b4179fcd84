"""pelcorio.deviation against `pelcor stats` on the same files, without and with gaps, against the
formulas written out term by term, and its refusals."""

import math
import os
import random
import re
import subprocess

import numpy as np
import pytest

import pelcorio

PELCOR = os.environ.get("PELCOR_CLI", "")
needs_pelcor = pytest.mark.skipif(not PELCOR, reason="the build has no pelcor command")

TITLES = {
    "adev": "Allan deviation (overlapping)",
    "mdev": "Modified Allan deviation",
    "tdev": "Time deviation",
    "hdev": "Hadamard deviation (overlapping)",
}


def jittered_csv(path, rows, gaps=(), seed=3):
    """A csv of `rows` captures about 100 us apart at the 100 ns base with jittered intervals, the
    rows numbered in `gaps` marked fifo_overflow."""
    rng = random.Random(seed)
    lines = [pelcorio.logfile.CSV_HEADER]
    timer = elapsed = 0
    for index in range(1, rows + 1):
        ticks = 1000 + rng.randint(-20, 20) + (7 if index % 5 == 0 else 0)
        timer = (timer + ticks) % 2**32
        if index > 1:
            elapsed += ticks
        flag = 1 if index in gaps else 0
        lines.append(f"{index},{timer},{ticks},{ticks // 10_000_000}.{ticks % 10_000_000:07d},"
                     f"{elapsed // 10_000_000}.{elapsed % 10_000_000:07d},{flag}")
    path.write_bytes("".join(line + "\r\n" for line in lines).encode())


def stats_sections(path):
    """Each deviation section of `pelcor stats --adev --mdev --tdev --hdev`: its title line and its
    (tau, value, terms) lines."""
    out = subprocess.run([PELCOR, "stats", "--adev", "--mdev", "--tdev", "--hdev", str(path)], capture_output=True,
                         text=True, check=True).stdout
    sections = {}
    for kind, title in TITLES.items():
        found = re.search(r"^  (" + re.escape(title) + r"[^\n]*)\n((?:    [^\n]*\n)*)", out, re.MULTILINE)
        assert found, out
        rows = [line.split() for line in found.group(2).splitlines()]
        sections[kind] = (found.group(1), [(float(t), float(v), int(n)) for t, v, n in rows])
    return sections


def agrees_to_printed_digits(printed, value):
    """`printed` is `value` as %.9e prints it: within half a unit of its tenth digit."""
    unit = 10.0 ** (math.floor(math.log10(abs(value))) - 9)
    return abs(printed - value) <= 0.5 * unit * 1.001


@needs_pelcor
@pytest.mark.parametrize("gaps", [(), (40, 41, 700, 1999)], ids=["no gaps", "gaps"])
def test_deviation_of_a_log_file_is_what_pelcor_stats_prints(tmp_path, gaps):
    path = tmp_path / "run_CH1_001.csv"
    jittered_csv(path, 2000, gaps)
    data = pelcorio.read_log(path)
    times = np.concatenate(([0], np.cumsum(data.intervals_100ns)))
    marks = np.concatenate(([False], data.overflow))
    sections = stats_sections(path)
    for kind in pelcorio.deviations.KINDS:
        title, rows = sections[kind]
        if gaps:
            assert title == f"{TITLES[kind]}: terms across a gap left out, {len(gaps)} gaps after a FIFO overflow"
        else:
            assert title == TITLES[kind]
        result = pelcorio.deviation(times, "100ns", kind, overflow=marks if gaps else None)
        assert len(result.taus) == len(rows) >= 6, kind
        for (tau, value, terms), got_tau, got_value, got_terms in zip(rows, *result):
            assert agrees_to_printed_digits(tau, got_tau), (kind, tau, got_tau)
            assert agrees_to_printed_digits(value, got_value), (kind, value, got_value)
            assert terms == got_terms, kind


def direct(x, gap, kind, m):
    """One tau straight from the formula, term by term in Python integers."""
    n = len(x)
    gaps_up_to = [0] * n
    for k in range(1, n):
        gaps_up_to[k] = gaps_up_to[k - 1] + (1 if gap[k] else 0)
    steps = [x[k] - x[k - 1] for k in range(1, n) if not gap[k]]
    tau = m * sum(steps) / len(steps)
    total, kept = 0, 0
    divisor = {"adev": 2, "hdev": 6}.get(kind, 2 * m * m)
    if kind == "adev":
        for i in range(n - 2 * m):
            if gaps_up_to[i + 2 * m] == gaps_up_to[i]:
                total += (x[i + 2 * m] - 2 * x[i + m] + x[i]) ** 2
                kept += 1
    elif kind == "hdev":
        for i in range(n - 3 * m):
            if gaps_up_to[i + 3 * m] == gaps_up_to[i]:
                total += (x[i + 3 * m] - 3 * x[i + 2 * m] + 3 * x[i + m] - x[i]) ** 2
                kept += 1
    else:
        for j in range(n - 3 * m + 1):
            if gaps_up_to[j + 3 * m - 1] == gaps_up_to[j]:
                total += sum(x[i + 2 * m] - 2 * x[i + m] + x[i] for i in range(j, j + m)) ** 2
                kept += 1
    if kept == 0:
        return None, None, 0
    value = math.sqrt(total / (divisor * tau * tau * kept))
    if kind == "tdev":
        value *= tau * 1e-6 / math.sqrt(3)
    return tau * 1e-6, value, kept


@pytest.mark.parametrize("kind", pelcorio.deviations.KINDS)
def test_each_deviation_is_its_formula_at_every_octave_with_and_without_gaps(kind):
    rng = random.Random(11)
    x = [0]
    for _ in range(399):
        x.append(x[-1] + 5000 + rng.randint(-30, 30))  # ticks of 1 us
    gap = [False] * 400
    for k in (0, 3, 150, 151, 399):  # a mark on the first time means nothing
        gap[k] = True
    for marks in (None, gap):
        result = pelcorio.deviation(np.array(x, dtype=np.uint64), "1us", kind, marks)
        flags = marks if marks is not None else [False] * 400
        assert len(result.taus) >= 4
        for k, (tau, value, terms) in enumerate(zip(*result)):
            expected = direct(x, flags, kind, 1 << k)
            assert tau == pytest.approx(expected[0], rel=1e-12)
            assert value == pytest.approx(expected[1], rel=1e-10)
            assert terms == expected[2]
        # The next octave has fewer than 10 terms kept.
        m = 1 << len(result.taus)
        span = {"adev": 2 * m, "hdev": 3 * m}.get(kind, 3 * m - 1)
        assert len(x) - span < 10 or direct(x, flags, kind, m)[2] < 10


def test_a_drift_whose_window_sums_pass_64_bits_is_summed_exactly():
    # 2**40 i**2 + jitter: the second differences are 2**41 m**2, and from m = 256 on their running
    # sums pass 2**62, where the modified deviation's windows are summed in Python integers.
    x = [2**40 * i * i + (i * 7919) % 101 for i in range(1000)]
    result = pelcorio.deviation(x, "1us", "mdev")
    assert len(result.taus) == 9
    for k, (tau, value, terms) in enumerate(zip(*result)):
        expected = direct(x, [False] * len(x), "mdev", 1 << k)
        assert (tau, terms) == (pytest.approx(expected[0], rel=1e-12), expected[2])
        assert value == pytest.approx(expected[1], rel=1e-10)


def test_no_points_from_too_few_times_no_time_or_no_interval_free_of_gaps():
    for kind in pelcorio.deviations.KINDS:
        assert pelcorio.deviation(np.arange(11) * 100, "100ns", kind).taus.size == 0
        assert pelcorio.deviation(np.full(50, 7), "100ns", kind).taus.size == 0
        every = np.ones(50, dtype=bool)
        assert pelcorio.deviation(np.arange(50) * 100, "100ns", kind, every).taus.size == 0
    assert pelcorio.deviation(np.arange(12) * 100 + np.arange(12) % 2, "100ns", "adev").terms.tolist() == [10]


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda: pelcorio.deviation([1, 2, 3], "100ns", "oadev"), ValueError),
        (lambda: pelcorio.deviation([1, 2, 3], "2ms"), ValueError),
        (lambda: pelcorio.deviation([1.0, 2.0, 3.0], "100ns"), TypeError),
        (lambda: pelcorio.deviation([1, 3, 2], "100ns"), ValueError),
        (lambda: pelcorio.deviation([1, 2, 3], "100ns", overflow=[False, True]), ValueError),
        (lambda: pelcorio.deviation([1, 2, 3], "100ns", overflow=[0, 1, 0]), ValueError),
        (lambda: pelcorio.deviation([0, 2**62], "100ns"), ValueError),
    ],
    ids=["kind", "base", "floats", "decreasing", "overflow-length", "overflow-not-bool", "beyond-2**60"],
)
def test_arguments_that_are_not_capture_times_are_refused(call, error):
    with pytest.raises(error):
        call()
