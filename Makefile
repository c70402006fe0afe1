# `make test` and `make demo` do every set-up step on a fresh machine.
VENV ?= .venv
PY := $(VENV)/bin/python

.PHONY: install test demo sanitize
install:
	VENV=$(VENV) scripts/bootstrap.sh

test: install
	$(PY) -m pytest -q tests

demo: install
	$(PY) examples/strongest_connections.py

# The test suite against a build with AddressSanitizer and UndefinedBehaviorSanitizer.
sanitize:
	scripts/sanitize.sh
