# Set-up, build and test. Every target builds what it needs from nothing.
PYTHON ?= python3
VENV ?= .venv
BUILD_DIR ?= build/cmake
BIN := $(VENV)/bin
DEPS_STAMP := $(VENV)/.torvel-deps
PYTEST_ARGS ?=

.PHONY: all venv install test demo bench clean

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

test: install
	$(BIN)/python -m pytest -q $(PYTEST_ARGS)

demo: install
	$(BIN)/python examples/demo.py

bench: install
	@for b in benchmarks/*.py; do echo "== $$b"; $(BIN)/python $$b || exit 1; done

clean:
	rm -rf build $(VENV)
