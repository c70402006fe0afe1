# `make test` and `make demo` do every set-up step on a fresh machine.
VENV ?= .venv
PY := $(VENV)/bin/python

.PHONY: install test demo sanitize wheels test-versions
install:
	VENV=$(VENV) scripts/bootstrap.sh

test: install
	$(PY) -m pytest -q tests

# Each speaker's strongest connections in the sample log: within a window of
# 4 lines, then with an earlier spoken line in reach for 20 s and a chat line for 60 s.
SAMPLE_STUDY := data/sample_discourse.csv --units speaker --conversation conversation --codes Question:
demo: install
	$(VENV)/bin/libquorl $(SAMPLE_STUDY) --window 4
	$(VENV)/bin/libquorl $(SAMPLE_STUDY) --time time --window modality:voice=20 --window modality:chat=60

# The test suite against a build with AddressSanitizer and UndefinedBehaviorSanitizer.
sanitize:
	scripts/sanitize.sh

# Portable wheels for CPython 3.11, 3.12 and 3.13 in wheelhouse/, repaired by
# auditwheel and each checked in a fresh environment.
wheels:
	scripts/build_wheels.sh

# A chosen part of the suite on CPython 3.12 and 3.13, against their wheels.
test-versions:
	scripts/test_versions.sh
