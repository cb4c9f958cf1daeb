"""Coverage-guided fuzzing of tavrine_ext with atheris; run by `make fuzz`."""

import sys

import atheris

with atheris.instrument_imports():
    from target import run_one


def main() -> None:
    atheris.Setup(sys.argv, run_one)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
