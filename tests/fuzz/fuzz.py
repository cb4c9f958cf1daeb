"""Coverage-guided fuzzing of tavrine_ext with atheris; run by `make fuzz`. Reports, as it
goes (after 1024 executions, then at each power of two), the share of executions that
were real encodes; libFuzzer ends the process without running Python's exit handlers."""

import sys

import atheris

with atheris.instrument_imports():
    from target import REAL_ENCODE_PIXELS, run_one

executions = 0
real_encodes = 0


def report() -> None:
    share = real_encodes / executions if executions else 0.0
    print(
        f"#{executions} executions, {share:.1%} encoded at least {REAL_ENCODE_PIXELS} pixels",
        file=sys.stderr,
        flush=True,
    )


def fuzz_one(data: bytes) -> None:
    global executions, real_encodes
    executions += 1
    real_encodes += run_one(data)
    if executions & (executions - 1) == 0 and executions >= 1024:
        report()


def main() -> None:
    atheris.Setup(sys.argv, fuzz_one)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
