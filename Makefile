# Developer verbs; each is a thin call into scripts/.
.PHONY: demo test lint

demo:
	scripts/demo.sh

test:
	scripts/test.sh

lint:
	scripts/lint.sh
