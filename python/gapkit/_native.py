"""Loads gapkit's native part, ``gapkit._core``, from the shared object that holds ``gapforge``.

One shared object serves ``gapforge``, ``datashim`` and ``gapkit``: one worker pool, one set of
table conversions and one internal-failure type per process.
"""
import importlib.machinery as _machinery
import importlib.util as _util
import sys as _sys

import gapforge as _gapforge

_NAME = "gapkit._core"


def _load():
    module = _sys.modules.get(_NAME)
    if module is not None:
        return module
    path = _gapforge.__file__
    loader = _machinery.ExtensionFileLoader(_NAME, path)
    spec = _util.spec_from_file_location(_NAME, path, loader=loader)
    module = _util.module_from_spec(spec)
    loader.exec_module(module)
    _sys.modules[_NAME] = module
    return module


core = _load()
