# Developer verbs; each is a thin call into scripts/.
.PHONY: demo test lint docs wheel sanitize bench fuzz

demo:
	@scripts/demo.sh

test:
	scripts/test.sh

lint:
	scripts/lint.sh

docs:
	scripts/docs.sh

wheel:
	scripts/wheel.sh

sanitize:
	scripts/sanitize.sh

bench:
	bench/run.sh

fuzz:
	scripts/fuzz.sh
