"""pelcorio.Recorder on virtual units: exact intervals, overflow marks, results, a pulled unit."""

import gc
import os
import subprocess
import sys
import textwrap
import time
from datetime import datetime, timedelta, timezone

import numpy as np
import pytest

import pelcorio
from pelcorio import PelcorError, Result
from conftest import wait_until


def take_until_stopped(rec, unit, channels, seconds):
    """Records for about `seconds` of real time, then stops and takes what the stop drained."""
    taken = {c: [] for c in channels}
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        for c in channels:
            taken[c].append(rec.take(unit, c))
        time.sleep(0.02)
    for c in channels:
        rec.stop(unit, c)
        taken[c].append(rec.take(unit, c))
    return taken


def joined(parts):
    return np.concatenate([p.ticks() for p in parts]), np.concatenate([p.overflow for p in parts])


# Unit 0 has inputs of 1000, 2000 and 500 Hz on Ch1..Ch3. (channel, base, divider, ticks per interval)
EXACT_CASES = [
    [(1, "100ns", "1/1", 10_000), (2, "10us", "1/1", 50), (3, "1ms", "1/1", 2)],
    [(1, "1us", "1/10", 10_000), (2, "100us", "1/100", 500), (3, "100ns", "1/1", 20_000)],
]


@pytest.mark.parametrize("channels", EXACT_CASES, ids=["round1", "round2"])
def test_every_interval_is_exact_at_each_base_and_divider(channels):
    with pelcorio.Recorder() as rec:
        for channel, base, divider, _ in channels:
            rec.start(0, channel, base=base, divider=divider)
        taken = take_until_stopped(rec, 0, [c[0] for c in channels], 0.5)
        for channel, base, divider, ticks in channels:
            parts = taken[channel]
            assert all(p.base == base for p in parts)
            intervals, marks = joined(parts)
            what = f"Ch{channel} {base} {divider}"
            # The first interval is measured from timer value 0 at the start, like a log's first line.
            assert len(intervals) >= 3, what
            assert not marks.any(), what
            assert (intervals[1:] == ticks).all(), (what, np.unique(intervals[1:]))
            status = rec.status(0, channel)
            assert status.captures == len(intervals) and status.queued == 0, what
            assert not status.acquiring and status.error == Result.OK, what
            seconds = np.concatenate([p.seconds() for p in parts])[1:]
            assert seconds == pytest.approx(ticks * pelcorio.to_seconds(1, base)), what


def test_takes_that_come_too_late_leave_a_mark_on_the_next_capture():
    # A queue of 1000 captures at 20 kHz fills in 50 ms; nothing is taken until it has dropped some.
    with pelcorio.Recorder(queue_capacity=1000) as rec:
        rec.start(1, 1)
        wait_until(lambda: rec.status(1, 1).queue_dropped > 0, "a full queue")
        parts = [rec.take(1, 1)]
        assert len(parts[0]) == 1000 and not parts[0].overflow.any()
        wait_until(lambda: rec.status(1, 1).captures > 1000, "captures after the full queue")
        rec.stop(1, 1)
        parts.append(rec.take(1, 1))
        status = rec.status(1, 1)
    intervals, marks = joined(parts)
    assert marks[1000], "the first capture kept after the drops carries the mark"
    assert marks.sum() == status.overflow_marks >= 1
    assert (intervals[1:][~marks[1:]] == 500).all(), "every unmarked interval is one period"
    spans = intervals[marks]
    assert (spans % 500 == 0).all() and (spans >= 1000).all(), "a marked interval spans lost edges"


def test_a_loss_after_the_last_capture_is_told_by_the_take_that_ends_the_run():
    # The queue of 1000 fills in 50 ms at 20 kHz and nothing is taken until the stop: every capture
    # kept is exact and none is marked, so only lost_at_end can tell of the rest.
    with pelcorio.Recorder(queue_capacity=1000) as rec:
        rec.start(1, 1)
        wait_until(lambda: rec.status(1, 1).queue_dropped > 0, "a full queue")
        assert not rec.status(1, 1).lost_at_end, "the run goes on: the next capture kept gets the mark"
        rec.stop(1, 1)
        first = rec.take(1, 1, room=400)
        last = rec.take(1, 1)
        after = rec.take(1, 1)
        status = rec.status(1, 1)
        assert len(first) == 400 and len(last) == 600
        assert not first.overflow.any() and not last.overflow.any()
        assert (joined([first, last])[0][1:] == 500).all()
        assert not first.lost_at_end, "the queue still holds captures after this take"
        assert last.lost_at_end and after.lost_at_end and status.lost_at_end
        assert status.longest_gap_ns > 0, "the engine's visits are timed"
        assert (status.longest_full_gap_ns == 0) == (status.fifo_full_visits == 0)
        # A run that lost nothing says so.
        rec.start(1, 1)
        wait_until(lambda: rec.status(1, 1).captures >= 200, "captures")
        rec.stop(1, 1)
        whole = rec.take(1, 1)
        assert len(whole) <= 1000 and not whole.lost_at_end and not rec.status(1, 1).lost_at_end


def test_started_gives_the_hosts_utc_time_of_the_start_command():
    with pelcorio.Recorder() as rec:
        assert rec.started(0, 1) is None
        before = datetime.now(timezone.utc)
        rec.start(0, 1)
        after = datetime.now(timezone.utc)
        when, uncertainty = rec.started(0, 1)
        rec.stop(0, 1)
    assert when.tzinfo is not None and when.utcoffset() == timedelta(0)
    assert 0 <= uncertainty <= (after - before).total_seconds() + 1e-6
    half = timedelta(seconds=uncertainty / 2)
    tick = timedelta(microseconds=1)  # datetime keeps microseconds
    assert before - tick <= when - half and when + half <= after + tick


def _real_time_threads():
    """The threads of this process that the kernel runs under a real-time policy."""
    policies = (os.SCHED_FIFO, os.SCHED_RR)
    return {int(tid) for tid in os.listdir("/proc/self/task") if os.sched_getscheduler(int(tid)) in policies}


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads the threads' policies from /proc")
def test_status_tells_the_scheduling_the_engines_thread_got():
    # Whatever this machine grants (root, a limits.d entry, RealtimeKit, or nothing), the status says
    # what the kernel runs the unit's thread at.
    before = _real_time_threads()
    with pelcorio.Recorder() as rec:
        assert rec.status(1, 3).scheduling == "normal", "before the first start"
        rec.start(1, 3)
        got = rec.status(1, 3).scheduling
        engine_real_time = bool(_real_time_threads() - before)
        rec.stop(1, 3)
        assert rec.status(1, 3).scheduling == got, "kept after the stop"
    assert got == ("real-time" if engine_real_time else "normal")


def test_a_queue_the_machine_cannot_hold_fails_the_start_not_the_process(tmp_path):
    # Under an address-space limit of 1 GiB a queue of 2**31 - 1 captures (16 GiB) cannot be made: the
    # start is refused with REC_NO_MEMORY, and the next recorder with a small queue works.
    script = tmp_path / "limited.py"
    script.write_text(
        textwrap.dedent(
            """
            import resource
            import pelcorio
            from pelcorio import PelcorError, Result
            resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))
            with pelcorio.Recorder(queue_capacity=2**31 - 1) as rec:
                try:
                    rec.start(0, 1)
                except PelcorError as e:
                    print("refused", e.code.name)
                assert not rec.status(0, 1).acquiring
            with pelcorio.Recorder(queue_capacity=1000) as rec:
                rec.start(0, 1)
                rec.stop(0, 1)
                print("then", len(rec.take(0, 1)) >= 0)
            """
        )
    )
    done = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["refused", "REC_NO_MEMORY", "then", "True"]


@pytest.mark.parametrize(
    "call, code",
    [
        (lambda rec: rec.start(5, 1), Result.BAD_UNIT_ID),
        (lambda rec: rec.start(0, 4), Result.BAD_PARAMETER),
        (lambda rec: rec.start(3, 1), Result.NO_UNIT),
        (lambda rec: rec.stop(3, 2), Result.NO_UNIT),
        (lambda rec: rec.stop(-1, 1), Result.BAD_UNIT_ID),
        (lambda rec: rec.take(4, 1), Result.BAD_UNIT_ID),
        (lambda rec: rec.status(0, 0), Result.BAD_PARAMETER),
        (lambda rec: rec.open(), Result.REC_ALREADY_OPEN),
    ],
    ids=["start-unit-5", "start-ch4", "start-absent", "stop-absent", "stop-unit--1", "take-unit-4", "status-ch0",
         "open-twice"],
)
def test_a_failing_result_is_raised_with_its_code_and_the_programs_text(call, code):
    with pelcorio.Recorder() as rec:
        with pytest.raises(PelcorError) as caught:
            call(rec)
    assert caught.value.code == code
    assert caught.value.message == pelcorio.MESSAGES[code]
    assert str(int(code)) in str(caught.value)


def test_the_programs_texts_for_the_librarys_results():
    assert pelcorio.MESSAGES[Result.NO_UNIT] == "デバイスが見つかりません"
    assert pelcorio.MESSAGES[Result.USB_ERROR] == "USB通信エラーです"
    assert PelcorError(Result.BAD_UNIT_ID).message == "ID番号が不正です"
    assert PelcorError(Result.NO_DRIVER).message == "ドライバが正しくインストールされていません"
    assert PelcorError(Result.BAD_PARAMETER).message == "パラメータエラーです"


def test_a_closed_recorder_refuses_every_call_and_bad_settings_are_named():
    rec = pelcorio.Recorder()
    with pytest.raises(PelcorError) as caught:
        rec.take(0, 1)
    assert caught.value.code == Result.REC_NOT_OPEN
    with rec:
        with pytest.raises(ValueError, match="base timer '2ms'"):
            rec.start(0, 1, base="2ms")
        with pytest.raises(ValueError, match="divider"):
            rec.start(0, 1, divider="1/2")
        assert rec.units() == [0, 1]
    with pytest.raises(PelcorError) as caught:
        rec.units()
    assert caught.value.code == Result.REC_NOT_OPEN


def test_a_broken_transfer_fails_the_start_with_usb_error_and_the_next_start_works(bus):
    key = bus.plug(2, (1000.0, 0.0, 0.0))
    with pelcorio.Recorder() as rec:
        assert 2 in rec.units()
        bus.fail_next_command(key)
        with pytest.raises(PelcorError) as caught:
            rec.start(2, 1)
        assert caught.value.code == Result.USB_ERROR
        assert caught.value.message == "USB通信エラーです"
        rec.start(2, 1)
        rec.stop(2, 1)


def test_a_pulled_unit_ends_its_channels_with_an_error_after_every_capture_made_before(bus):
    key = bus.plug(3, (1000.0, 2000.0, 0.0))
    with pelcorio.Recorder() as rec:
        rec.start(3, 1)
        rec.start(3, 2, base="1us")
        wait_until(lambda: rec.status(3, 2).captures > 20, "captures of unit 3")
        assert bus.unplug(key)
        taken = {1: [], 2: []}
        for channel in (1, 2):

            def ended():
                try:
                    taken[channel].append(rec.take(3, channel))
                except PelcorError as error:
                    taken[channel].append(error)
                    return True
                return False

            wait_until(ended, f"the end of Ch{channel}")
            error = taken[channel].pop()
            # NO_UNIT once the unit is gone from the library's table; USB_ERROR when it went in the
            # middle of a visit's transfers.
            assert error.code in (Result.NO_UNIT, Result.USB_ERROR)
            assert error.message == pelcorio.MESSAGES[error.code]
            status = rec.status(3, channel)
            assert not status.acquiring and status.error == error.code
            intervals, marks = joined(taken[channel])
            assert len(intervals) == status.captures > 1
            assert not marks.any()
            assert (intervals[1:] == (10_000 if channel == 1 else 500)).all()
        with pytest.raises(PelcorError) as caught:
            rec.stop(3, 1)
        assert caught.value.code == Result.NO_UNIT


def test_takes_of_any_size_join_without_a_gap_or_a_repeat():
    # A buffer of 64 captures: a whole-queue take runs through it many times.
    with pelcorio.Recorder(chunk=64) as rec:
        rec.start(0, 2, base="1us")
        wait_until(lambda: rec.status(0, 2).queued >= 300, "300 captures")
        parts = [rec.take(0, 2, room=0), rec.take(0, 2, room=10), rec.take(0, 2, room=100), rec.take(0, 2)]
        rec.stop(0, 2)
        parts.append(rec.take(0, 2))
        captures = rec.status(0, 2).captures
    assert [len(p) for p in parts[:3]] == [0, 10, 100]
    assert len(parts[3]) >= 190
    timers = np.concatenate([p.timer for p in parts])
    assert len(timers) == captures
    intervals, marks = joined(parts)
    assert len(intervals) == captures and not marks.any()
    assert intervals[0] == timers[0] and (intervals[1:] == 500).all()


@pytest.mark.parametrize("tries_to_open", [False, True], ids=["never-opened", "open-refused"])
def test_only_the_recorder_that_opened_the_engine_closes_it(tries_to_open):
    with pelcorio.Recorder() as owner:
        owner.start(0, 1)
        other = pelcorio.Recorder()
        if tries_to_open:
            with pytest.raises(PelcorError) as caught:
                other.open()
            assert caught.value.code == Result.REC_ALREADY_OPEN
        # Not the owner: its calls would reach the owner's engine and take its captures.
        with pytest.raises(PelcorError) as caught:
            other.take(0, 1)
        assert caught.value.code == Result.REC_NOT_OPEN
        other.close()
        before = owner.status(0, 1).captures
        wait_until(lambda: owner.status(0, 1).captures > before + 5, "captures after the other's close")
        assert owner.status(0, 1).acquiring
        owner.stop(0, 1)
        taken = owner.take(0, 1)
        assert len(taken) == owner.status(0, 1).captures
    assert not taken.overflow.any() and (taken.ticks()[1:] == 10_000).all()


def test_an_open_recorder_dropped_without_close_is_closed_by_its_finaliser_with_a_resource_warning():
    dropped = pelcorio.Recorder().open()
    dropped.start(0, 1)
    with pytest.warns(ResourceWarning, match="unclosed pelcorio.Recorder"):
        del dropped
        gc.collect()
    with pelcorio.Recorder() as rec:  # the engine the dropped one held is free again
        assert rec.status(0, 1).captures == 0 and not rec.status(0, 1).acquiring
