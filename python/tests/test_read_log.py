"""pelcorio.read_log on files written by `pelcor log`, checked against `pelcor stats`, and on small
files that show the rules for the first line and overflow rows."""

import os
import re
import subprocess

import numpy as np
import pytest

import pelcorio

PELCOR = os.environ.get("PELCOR_CLI", "")
needs_pelcor = pytest.mark.skipif(not PELCOR, reason="the build has no pelcor command")


def pelcor(*args, cwd):
    env = dict(os.environ, PELCOR_VIRTUAL_UNITS="0:1000/2000/500")
    done = subprocess.run([PELCOR, *args], cwd=cwd, env=env, capture_output=True, text=True, check=True)
    return done.stdout


def stats_figures(path):
    """First line and count as `pelcor stats` reports them."""
    out = pelcor("stats", str(path), cwd=path.parent)
    first = re.search(r"first line\s+(\d+\.\d+) s", out)
    count = re.search(r"count\s+(\d+)", out)
    return (first.group(1) if first else None), int(count.group(1))


def seconds_text(tenths):
    return f"{tenths // 10_000_000}.{tenths % 10_000_000:07d}"


# (format, display, base, channel, ticks of the period in tenths of a microsecond)
LOG_CASES = [
    ("csv", "hms", "1us", 2, 5_000),
    ("csv", "hms", "1ms", 3, 20_000),
    ("dat", "hms", "100ns", 1, 10_000),
    ("dat", "s", "10us", 2, 5_000),
    ("dat", "ms", "1us", 3, 20_000),
    ("dat", "us", "100us", 1, 10_000),
]


@needs_pelcor
@pytest.mark.parametrize("fmt, display, base, channel, period", LOG_CASES)
def test_files_written_by_pelcor_log_read_as_pelcor_stats_reads_them(tmp_path, fmt, display, base, channel, period):
    pelcor("log", "--unit", "0", "--channel", str(channel), "--base", base, "--count", "40", "--format", fmt,
           "--display", display, "--output", "run", cwd=tmp_path)
    path = tmp_path / f"run_CH{channel}_001.{fmt}"
    data = pelcorio.read_log(path)
    assert data.format == fmt
    assert len(data.intervals_100ns) == 39 and data.first_100ns is not None
    assert (data.intervals_100ns == period).all()
    assert not data.overflow.any()
    assert data.intervals == pytest.approx(period * 1e-7)
    first, count = stats_figures(path)
    assert count == len(data.valid_100ns())
    assert first == seconds_text(data.first_100ns)
    if fmt == "dat":
        assert data.base_timer == base and data.header[1] == f"基準タイマー = {base}"
        assert data.resolution_100ns == {"100ns": 1, "1us": 10, "10us": 100, "100us": 1000}[base]
        assert data.timer is None
    else:
        assert data.timer.dtype == np.uint32 and len(data.timer) == 39
        assert (pelcorio.interval_ticks(data.timer) * data.resolution_100ns == period).all()


def write(path, lines, encoding="utf-8"):
    path.write_bytes("".join(line + "\r\n" for line in lines).encode(encoding))
    return path


def test_a_csv_row_marked_fifo_overflow_is_kept_marked_and_left_out_of_the_valid_intervals(tmp_path):
    path = write(tmp_path / "split.csv", [
        pelcorio.logfile.CSV_HEADER,
        "7,700,100,0.0000100,0.0000000,0",
        "8,900,200,0.0000200,0.0000200,1",
        "9,1000,100,0.0000100,0.0000300,0",
    ])
    data = pelcorio.read_log(path)
    assert data.first_100ns is None, "a split file's first row is not measured from timer 0"
    assert data.intervals_100ns.tolist() == [100, 200, 100]
    assert data.overflow.tolist() == [False, True, False]
    assert data.valid_100ns().tolist() == [100, 100]
    assert data.timer.tolist() == [700, 900, 1000]
    assert data.resolution_100ns == 1


def test_a_dat_file_in_cp932_with_each_display_form(tmp_path):
    path = write(tmp_path / "run_CH1_001.dat", [
        "Dec-17 2026 12:16:27 AM",
        "基準タイマー = 1us",
        "分周器 = 1/1",
        "入力エッジ = 立ち上がり",
        "1時間2分3.0000040秒",
        "0.0100000 s",
        "10.0000 ms",
        "10000.0 μs",
    ], encoding="cp932")
    data = pelcorio.read_log(path)
    assert data.first == pytest.approx(3723.000004)
    assert data.first_100ns == 37_230_000_040
    assert data.intervals_100ns.tolist() == [100_000] * 3
    assert data.header[3] == "入力エッジ = 立ち上がり"


@pytest.mark.parametrize(
    "lines, encoding, message",
    [
        (["index,timer"], "utf-8", r":1: not a pelcor csv header"),
        ([pelcorio.logfile.CSV_HEADER, "1,2,3"], "utf-8", r":2: not a row"),
        (["Dec-17 2026 12:16:27 AM", "基準タイマー = 2ms", "分周器 = 1/1", "入力エッジ = 立下り"], "cp932",
         r":2: not a dat header"),
        (["Dec-17 2026 12:16:27 AM", "基準タイマー = 1ms", "分周器 = 1/1", "入力エッジ = 立下り", "0.01 h"], "cp932",
         r":5: not an interval"),
        (["a", "b"], "utf-8", r"four header lines"),
        (["Dec-17 2026 12:16:27 AM", "基準タイマー = 100ns", "分周器 = 1/1", "入力エッジ = 立下り", "430.0000000 s"],
         "cp932", r":5: an interval longer than the unit's timer counts at 100ns"),
        ([pelcorio.logfile.CSV_HEADER, "2,5,5,4294967.2960,0.0,0"], "utf-8", r":2: an interval longer than a unit"),
    ],
)
def test_a_file_of_neither_format_is_refused_naming_the_line(tmp_path, lines, encoding, message):
    path = write(tmp_path / "bad.txt", lines, encoding)
    with pytest.raises(ValueError, match=message):
        pelcorio.read_log(path)


@needs_pelcor
def test_files_that_continue_a_split_run_count_their_first_line(tmp_path):
    pelcor("log", "--unit", "0", "--channel", "1", "--count", "25", "--split", "10", "--display", "ms", "--output",
           "run", cwd=tmp_path)
    files = [pelcorio.read_log(tmp_path / f"run_CH1_00{n}.dat") for n in (1, 2, 3)]
    assert [f.continues for f in files] == [None, tmp_path / "run_CH1_001.dat", tmp_path / "run_CH1_002.dat"]
    assert files[0].first_100ns is not None and files[1].first_100ns is None and files[2].first_100ns is None
    assert [len(f.intervals_100ns) for f in files] == [9, 10, 5]
    assert all((f.intervals_100ns == 10_000).all() for f in files)


def test_a_dat_file_after_one_of_another_run_begins_its_own(tmp_path):
    header = ["Dec-17 2026 12:16:27 AM", "基準タイマー = 1ms", "分周器 = 1/1", "入力エッジ = 立ち上がり"]
    write(tmp_path / "run_CH1_001.dat", header + ["10.0000 ms"], "cp932")
    write(tmp_path / "run_CH1_002.dat", ["Dec-17 2026 12:20:00 AM"] + header[1:] + ["7.0000 ms", "10.0000 ms"], "cp932")
    data = pelcorio.read_log(tmp_path / "run_CH1_002.dat")
    assert data.continues is None and data.first_100ns == 70_000 and data.intervals_100ns.tolist() == [100_000]
