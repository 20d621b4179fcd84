"""pelcorio.pymeasure, and PyVISA alone, against a real `pelcor serve` on virtual units, through
pyvisa-py over 127.0.0.1 (Debian's python3-pyvisa-py and python3-pymeasure)."""

import os
import re
import signal
import subprocess
import time

import numpy as np
import pytest
import pyvisa

from conftest import wait_until
from pelcorio import Captures, read_log
from pelcorio.pymeasure import PelcorError, PelcorServe


@pytest.fixture
def server(tmp_path):
    """`pelcor serve` on unit 0 (1 kHz on Ch1, 100 Hz on Ch2) and unit 2, on a free port, logging
    every run into csv files in tmp_path. Yields the VISA resource name and the files' base."""
    cli = os.environ.get("PELCOR_CLI")
    if not cli:
        pytest.skip("PELCOR_CLI names no pelcor (a build without the command)")
    env = dict(os.environ, PELCOR_VIRTUAL_UNITS="0:1000/100/0,2", PELCOR_VIRTUAL_LATENCY_US="")
    base = tmp_path / "run"
    process = subprocess.Popen(
        [cli, "serve", "--listen", "127.0.0.1:0", "--format", "csv", "--output", str(base)],
        env=env,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    seen = []
    for line in process.stderr:  # the kit's line on the virtual units, then where it serves
        seen.append(line)
        match = re.match(r"pelcor: serving SCPI on 127\.0\.0\.1:(\d+)$", line.strip())
        if match:
            break
    else:
        process.kill()
        pytest.fail("pelcor serve did not start: " + "".join(seen))
    yield f"TCPIP::127.0.0.1::{match.group(1)}::SOCKET", base
    process.send_signal(signal.SIGINT)
    out, err = process.communicate(timeout=30)
    assert process.returncode == 0, err
    for summary in out.splitlines():  # one line per run
        assert re.fullmatch(r"unit 0 Ch\d: \d+ captures, 0 FIFO overflows, .*\.csv", summary), out


def fetch_until(counter, unit, channel, count):
    """Fetches until `count` captures came; the Captures of each call."""
    got = []
    wait_until(lambda: got.append(counter.fetch(unit, channel)) or sum(map(len, got)) >= count, f"{count} captures")
    return [c for c in got if len(c)]


def test_pyvisa_alone_asks_and_reads_a_block(server):
    address, _ = server
    inst = pyvisa.ResourceManager("@py").open_resource(address, read_termination="\n", write_termination="\n")
    try:
        assert re.fullmatch(r"PelcorPanel,PELCOR-Z,0,\d+\.\d+\.\d+", inst.query("*IDN?"))
        assert inst.query("UNIT:LIST?") == "0,2"
        inst.write("UNIT0:CHAN2:STAR")
        assert inst.query("UNIT0:CHAN2:STAT?;BASE?") == "1;100NS"
        time.sleep(0.3)
        records = inst.query_binary_values("UNIT0:CHAN2:FETC?", datatype="Q", container=np.array)
        assert len(records) > 0 and int(records[0]) >> 32 == 2  # the first after the start
        assert (np.diff(records & np.uint64(0xFFFFFFFF)) == 100000).all()  # 100 Hz at 100 ns
        inst.write("UNIT0:CHAN2:BASE 1US")  # while it runs
        assert inst.query("SYST:ERR?") == '-221,"Settings conflict"'
        inst.write("UNIT0:CHAN2:STOP")
        assert inst.query("SYST:ERR?") == '0,"No error"'
    finally:
        inst.close()


def test_pymeasure_channel_settings_figures_and_fetch(server):
    address, base = server
    counter = PelcorServe(address, visa_library="@py")
    try:
        assert counter.id.startswith("PelcorPanel,PELCOR-Z,0,")
        assert counter.units == [0, 2]
        ch1 = counter.channel(0, 1)
        ch1.base, ch1.divider, ch1.edge = "1us", 10, "falling"
        assert (ch1.base, ch1.divider, ch1.edge, ch1.state) == ("1us", 10, "falling", False)
        ch1.divider, ch1.edge = 1, "rising"
        assert np.isnan(ch1.interval) and ch1.statistics.count == 0

        ch1.state = True
        assert ch1.state
        with pytest.raises(PelcorError) as refused:
            ch1.base = "1ms"
        assert refused.value.code == -221
        first = fetch_until(counter, 0, 1, 300)
        assert all(isinstance(c, Captures) and c.base == "1us" for c in first)
        assert first[0].previous == 0
        assert ch1.interval == pytest.approx(1e-3, rel=0, abs=1e-12)
        figures = ch1.statistics
        assert figures.count >= 299 and figures.mean == pytest.approx(1e-3, abs=1e-12)
        assert (figures.stddev, figures.minimum, figures.maximum) == (0.0, 1e-3, 1e-3)
        ch1.state = False
        rest = counter.fetch(0, 1)  # what the stop's drain took
        assert not ch1.state
        runs = first + [rest]
        for before, after in zip(runs, runs[1:]):
            if len(after):
                assert after.previous == before.timer[-1]  # the next take goes on where one ended
        ticks = np.concatenate([c.ticks() for c in runs])
        assert (ticks[1:] == 1000).all() and not np.concatenate([c.overflow for c in runs]).any()
        timers = np.concatenate([c.timer for c in runs])
        # The file holds the same (its timer column beside the intervals, after the run's first row).
        assert np.array_equal(read_log(f"{base}_U0_CH1_001.csv").timer, timers[1:])
    finally:
        counter.adapter.connection.close()


def test_pymeasure_fetch_gives_one_run_at_a_time(server):
    address, base = server
    counter = PelcorServe(address, visa_library="@py")
    try:
        ch2 = counter.channel(0, 2)
        for _ in range(2):
            ch2.state = True
            time.sleep(0.2)
            ch2.state = False
        runs = [counter.fetch(0, 2), counter.fetch(0, 2)]
        assert len(counter.fetch(0, 2)) == 0
        for number, run in enumerate(runs, 1):
            assert len(run) >= 2 and run.previous == 0
            assert (run.ticks()[1:] == 100000).all()
            assert np.array_equal(read_log(f"{base}_U0_CH2_00{number}.csv").timer, run.timer[1:])
        counter.reset()
        assert (ch2.state, ch2.base, ch2.divider, ch2.edge) == (False, "100ns", 1, "rising")
    finally:
        counter.adapter.connection.close()
