"""pelcorio.read_log on files written by `pelcor log`, checked against `pelcor stats`, and on small
files that show the rules for the first line and overflow rows."""

import json
import os
import re
import subprocess
import threading
from datetime import datetime, timezone

import numpy as np
import pytest

import pelcorio
from conftest import WAIT_S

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


@pytest.mark.parametrize("kind", ["fifo", "folder"])
def test_what_is_no_regular_file_is_refused_at_once_naming_it(tmp_path, kind):
    path = tmp_path / "run_CH1_001.csv"
    os.mkfifo(path) if kind == "fifo" else path.mkdir()
    outcome = []

    def read():
        try:
            outcome.append(pelcorio.read_log(path))
        except Exception as error:  # noqa: BLE001  (checked below)
            outcome.append(error)

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    reader.join(WAIT_S)
    if reader.is_alive():  # waiting in the FIFO's open for a writer: one that comes and goes frees it
        os.close(os.open(path, os.O_WRONLY | os.O_NONBLOCK))
        reader.join(WAIT_S)
        pytest.fail("read_log waited for a writer of the FIFO")
    assert isinstance(outcome[0], ValueError), outcome
    assert str(outcome[0]).startswith(f"{path}: not a regular file")


CSV_ROW = b"1,10,10,0.0000010,0.0000010,0\r\n"
DAT_HEADER = "Dec-17 2026 12:16:27 AM\r\n基準タイマー = 1us\r\n分周器 = 1/1\r\n入力エッジ = 立ち上がり\r\n".encode("cp932")


@pytest.mark.parametrize(
    "content, message",
    [
        (pelcorio.logfile.CSV_HEADER.encode() + b"\r\n" + CSV_ROW + b"2,2\xff\xfe\x00,\r\n", r":3: not UTF-8 text"),
        (DAT_HEADER + b"0.0100000 s\r\n\x81\x20\x85\x40\r\n", r":6: not CP932 text"),
        (DAT_HEADER + b"0.0100000 s\r\n\x00\x01\x02", r":6: not an interval"),
        (b"\x7fELF\x02\x01\x01" + bytes(b for b in range(256) if b != 10) * 400, r":1: a line of more than 4096 bytes"),
        (b"\x89PNG\r\n\x1a\n" + b"\x00" * 64, r":4: a dat file has four header lines"),
        (pelcorio.logfile.CSV_HEADER.encode() + b"\r\n" + CSV_ROW + b"2,4294967296,5,0.0000005,0.0000015,0\r\n",
         r":3: a timer value beyond the unit's 32 bits"),
    ],
    ids=["csv-binary-row", "dat-binary-line", "dat-control-bytes", "no-line-at-all", "image", "timer-33-bits"],
)
def test_a_binary_or_damaged_file_is_refused_naming_the_file_and_line(tmp_path, content, message):
    path = tmp_path / "run_CH1_001.dat"
    path.write_bytes(content)
    with pytest.raises(ValueError, match=re.escape(str(path)) + message):
        pelcorio.read_log(path)


def test_files_longer_than_a_block_and_a_batch_read_whole(tmp_path):
    # 40 000 rows: past the 16 384-row batch and the 1 MiB block, with the last row unended.
    rows = [f"{i},{(i * 1234) % 2**32},1234,0.0001234,0.{i:07d},{int(i % 9999 == 0)}" for i in range(2, 40_002)]
    path = tmp_path / "long.csv"
    path.write_bytes(("\n".join([pelcorio.logfile.CSV_HEADER, "1,1234,1234,0.0001234,0.0000000,0"] + rows)).encode())
    assert path.stat().st_size > 1 << 20
    data = pelcorio.read_log(path)
    assert data.first_100ns == 1234 and len(data.intervals_100ns) == 40_000
    assert (data.intervals_100ns == 1234).all()
    assert data.timer.tolist() == [(i * 1234) % 2**32 for i in range(2, 40_002)]
    assert np.flatnonzero(data.overflow).tolist() == [9999 - 2, 19998 - 2, 29997 - 2, 39996 - 2]


@needs_pelcor
def test_the_sidecar_that_pelcor_log_writes_comes_back_as_meta(tmp_path):
    pelcor("log", "--unit", "0", "--channel", "3", "--count", "25", "--split", "10", "--format", "csv", "--output",
           "run", cwd=tmp_path)
    parts = [pelcorio.read_log(tmp_path / f"run_CH3_00{n}.csv") for n in (1, 2, 3)]
    metas = [p.meta for p in parts]
    assert [m["part"] for m in metas] == [1, 2, 3]
    assert [m["rows"] for m in metas] == [10, 10, 5]
    assert [m["previous_file"] for m in metas] == [None, "run_CH3_001.csv", "run_CH3_002.csv"]
    assert len({m["run_id"] for m in metas}) == 1
    assert all(m["complete"] and m["channel"] == 3 and m["format"] == "csv" for m in metas)
    assert all(m["software"] == f"pelcor {pelcorio.__version__}" for m in metas)
    start = datetime.fromisoformat(metas[0]["start_utc"].replace("Z", "+00:00"))
    assert abs((datetime.now(timezone.utc) - start).total_seconds()) < 3600


def test_a_file_without_a_sidecar_has_no_meta_and_a_broken_one_is_named(tmp_path):
    log = tmp_path / "x_CH1_001.csv"
    log.write_bytes(b"index,timer,ticks,interval_s,time_s,fifo_overflow\r\n1,10,10,0.0000010,0.0000000,0\r\n")
    assert pelcorio.read_log(log).meta is None
    sidecar = tmp_path / "x_CH1_001.json"
    for text in ("[1, 2]", "{not json", "\xff"):
        sidecar.write_bytes(text.encode("latin-1"))
        with pytest.raises(ValueError, match="x_CH1_001.json: not a sidecar"):
            pelcorio.read_log(log)
    sidecar.write_text('{"unit": 2, "later_key": {"x": 1}}')
    assert pelcorio.read_log(log).meta == {"unit": 2, "later_key": {"x": 1}}


@needs_pelcor
def test_stats_json_gives_the_figures_deviations_and_sidecar_of_each_file(tmp_path):
    pelcor("log", "--unit", "0", "--channel", "2", "--count", "300", "--split", "200", "--format", "csv",
           "--output", "run", cwd=tmp_path)
    names = ["run_CH2_001.csv", "run_CH2_002.csv"]
    out = pelcor("stats", "--json", "--adev", "--hdev", *names, cwd=tmp_path)
    reports = [json.loads(line) for line in out.splitlines()]
    assert [r["file"] for r in reports] == names
    for report, name in zip(reports, names):
        data = pelcorio.read_log(tmp_path / name)
        assert report["sidecar"] == data.meta
        assert report["count"] == len(data.valid_100ns())
        assert report["mean_s"] == pytest.approx(data.valid_100ns().mean() / 1e7, rel=1e-12)
        assert sum(b["count"] for b in report["histogram"]) == report["count"]
        assert set(report["deviations"]) == {"adev", "hdev"}
        assert all(p["terms"] >= 10 for p in report["deviations"]["adev"]["points"])
    assert reports[0]["first_line_s"] is not None and reports[1]["first_line_s"] is None
