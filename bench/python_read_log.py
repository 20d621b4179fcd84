"""The memory pelcorio.read_log takes for a large csv file: the peak resident size of a Python process
that reads it, beside that of one that only imports the package, and the bytes of the arrays it
returns.

    python3 bench/python_read_log.py [--rows N] [--keep FILE] [PACKAGE_DIR ...]

Writes a csv file of N rows as `pelcor log` writes them (a 20 kHz input at the 100 ns base, an
overflow mark every 100 000 rows) in a temporary folder, then reads it once with the pelcorio found
in each PACKAGE_DIR (default: this checkout's python/), each in a fresh process. Prints one line per
package. No library is loaded: read_log is pure Python and numpy.
"""

import argparse
import os
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
HEADER = "index,timer,ticks,interval_s,time_s,fifo_overflow"
PERIOD = 500  # ticks of 100 ns: 20 kHz

# The child: import, then (unless told only to import) read, and report the peak resident size.
CHILD = r"""
import resource, sys, time
import numpy, pelcorio
if sys.argv[1] != "-":
    start = time.perf_counter()
    data = pelcorio.read_log(sys.argv[1])
    seconds = time.perf_counter() - start
    arrays = sum(a.nbytes for a in (data.intervals_100ns, data.overflow, data.timer))
    print(len(data.intervals_100ns), int(data.overflow.sum()), arrays, f"{seconds:.2f}")
print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
"""


def write_csv(path, rows):
    with open(path, "w", newline="") as f:
        f.write(HEADER + "\n")
        batch = []
        for i in range(1, rows + 1):
            ticks = PERIOD * (2 if i % 100_000 == 0 else 1)
            time_ticks = (i - 1) * PERIOD
            batch.append(
                f"{i},{(i * PERIOD) % 2**32},{ticks},0.{ticks:07d},"
                f"{time_ticks // 10_000_000}.{time_ticks % 10_000_000:07d},{int(i % 100_000 == 0)}\n"
            )
            if len(batch) == 100_000:
                f.write("".join(batch))
                batch.clear()
        f.write("".join(batch))


def run(package, csv):
    env = dict(os.environ, PYTHONPATH=str(package), PYTHONDONTWRITEBYTECODE="1")
    done = subprocess.run([sys.executable, "-c", CHILD, csv], env=env, capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit(f"{package}: {done.stderr.strip().splitlines()[-1]}")
    return done.stdout.split()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=2_600_000, help="rows of the csv (2.6 million: about 119 MB)")
    parser.add_argument("--keep", help="write the csv here and keep it (default: a temporary file)")
    parser.add_argument("packages", nargs="*", default=[str(HERE.parent / "python")])
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        csv = args.keep or os.path.join(folder, "run_CH1_001.csv")
        write_csv(csv, args.rows)
        size = os.path.getsize(csv)
        print(f"{csv}: {args.rows} rows, {size / 1e6:.1f} MB")
        for package in args.packages:
            (imported,) = run(package, "-")
            count, marks, arrays, seconds, peak = run(package, csv)
            print(
                f"{package}: peak RSS {int(peak) / 1024:.1f} MiB reading ({int(imported) / 1024:.1f} MiB after the "
                f"import alone); arrays returned {int(arrays) / 2**20:.1f} MiB; {count} intervals, {marks} marked; "
                f"{seconds} s"
            )


if __name__ == "__main__":
    main()
