# Set-up, build and test. Every target builds what it needs from nothing.
PYTHON ?= python3
VENV ?= .venv
BUILD_DIR ?= build/cmake
BIN := $(VENV)/bin
DEPS_STAMP := $(VENV)/.torvel-deps
PYTEST_ARGS ?=
TEST_WORKERS ?= 4

.PHONY: all venv install test demo bench clean check-lsof

# The demo and the tests stop the gateways they start, and the stop finds the
# gateway's process with lsof: `make demo` and `make test` look for it before
# they build anything (the check runs under `make -n` too).
LSOF_MISSING := lsof was not found on PATH. The demo and the tests stop the gateways they start, and the \
	gateway's stop finds the gateway's process with it; without it those gateways keep running. Install lsof \
	first (Debian, Ubuntu: apt install lsof; Fedora, RHEL: dnf install lsof; macOS has it) and run make again.

all: install

$(DEPS_STAMP): pyproject.toml
	$(PYTHON) -m venv $(VENV)
	$(BIN)/python -m pip install -q --upgrade pip
	$(BIN)/python -m pip install -q "scikit-build-core>=0.10" "pybind11>=2.12" "cmake>=3.20" ninja
	touch $@

venv: $(DEPS_STAMP)

# Builds the extension modules (incrementally, in BUILD_DIR) and installs the
# package with its test extra into the virtual environment.
install: $(DEPS_STAMP)
	$(BIN)/python -m pip install -q --no-build-isolation -C build-dir=$(BUILD_DIR) ".[test]"

check-lsof:
	+@command -v lsof >/dev/null 2>&1 || { echo "$(LSOF_MISSING)" >&2; exit 1; }

# Nothing of theirs is built before the check, also with -j.
ifneq ($(filter test demo,$(MAKECMDGOALS)),)
$(DEPS_STAMP): | check-lsof
endif

# Tests that load the machine (floods, storms) or time a close bound under
# load run first, one at a time; the others then run in TEST_WORKERS
# processes, since most of them wait on processes, sockets and time-outs.
# The second stage runs whatever the first gave, and the target fails when
# either failed. (pytest exits with 5 where PYTEST_ARGS selects no test of a
# stage: no failure, unless it selects none at all.)
test: check-lsof install
	alone=0; others=0; \
	$(BIN)/python -m pytest -q -m alone $(PYTEST_ARGS) || alone=$$?; \
	$(BIN)/python -m pytest -q -n $(TEST_WORKERS) -m "not alone" $(PYTEST_ARGS) || others=$$?; \
	if [ $$alone -eq 5 ] && [ $$others -eq 5 ]; then echo "make test: no test was selected" >&2; exit 5; fi; \
	[ $$alone -eq 5 ] && alone=0; \
	[ $$others -eq 5 ] && others=0; \
	[ $$alone -eq 0 ] || echo "make test: the tests marked alone failed (pytest exit status $$alone)" >&2; \
	[ $$others -eq 0 ] || echo "make test: the other tests failed (pytest exit status $$others)" >&2; \
	[ $$alone -eq 0 ] && [ $$others -eq 0 ]

demo: check-lsof install
	$(BIN)/python examples/demo.py

bench: install
	@for b in benchmarks/*.py; do echo "== $$b"; $(BIN)/python $$b || exit 1; done

clean:
	rm -rf build $(VENV)
