"""Label-encode the text columns of tables and pickle the fitted state.

This file only loads the ``datashim`` module from the shared object that also
holds ``gapforge``, so that both modules share one worker pool and one set of
process-wide objects.
"""
import importlib.machinery as _machinery
import importlib.util as _util
import sys as _sys

import gapforge as _gapforge


def _load():
    path = _gapforge.__file__
    loader = _machinery.ExtensionFileLoader(__name__, path)
    spec = _util.spec_from_file_location(__name__, path, loader=loader)
    module = _util.module_from_spec(spec)
    loader.exec_module(module)
    return module


_sys.modules[__name__] = _load()
